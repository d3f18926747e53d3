#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "upstream/detail/url.hpp"
#include "upstream/request.hpp"

namespace trevalo::upstream::detail {

struct HeadOptions {
    // Plain http through a proxy: the request-target is the absolute URL and
    // "Proxy-Connection: Keep-Alive" is sent.
    bool absolute_form = false;
    // False after a redirect to another origin: the request's Authorization and Cookie headers,
    // and its own Host, are left out.
    bool send_authorization = true;
    // The Proxy-Authorization value sent in absolute form; empty for none.
    std::string_view proxy_authorization = {};
    // The boundary of a MultipartForm body.
    std::string_view multipart_boundary = {};
    // The Content-Length announced for a POST.
    std::size_t body_size = 0;
    // Bytes the caller appends after the head (a small body sent with it): room is made for them.
    std::size_t room_after = 0;
};

// The request line and header block of `request` for `url` (which validate() accepted), ending
// with the blank line, as libcurl 7.88 wrote them for this client: Host, the proxy's fields, the
// request's headers in order, "Accept: */*" unless the request has its own Accept, the body's
// Content-Type unless the request has its own, Content-Length for every POST, and a multipart
// body's Content-Type after it. Never Expect,
// Accept-Encoding, User-Agent or Transfer-Encoding. The body's framing is the encoder's alone, so
// the request's own Content-Length and Transfer-Encoding (and its Content-Type with a multipart
// body, whose boundary must match) are left out.
std::string encode_request_head(const Request& request, const UrlParts& url,
                                const HeadOptions& options);

// A multipart/form-data body, part by part as curl lays it out. Quotes and line breaks in names
// and file names become %22, %0D and %0A.
std::string encode_multipart(const MultipartForm& form, std::string_view boundary);

// 24 dashes and 16 random lower-case hex digits; empty when the random generator fails.
std::string random_boundary();

}  // namespace trevalo::upstream::detail
