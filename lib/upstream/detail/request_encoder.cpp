/*
 * Builds the text of an HTTP/1.1 request head and of a multipart form body, as strings and without
 * I/O. What the head writes of the request's own headers, and which defaults it adds, both rest on
 * one filter, so a header that is dropped never suppresses a default. For a form, the boundary
 * given to encode_multipart must also be the one in the head's options, and the body's length must
 * be known before the head is encoded, since Content-Length is written there.
 */
#include "upstream/detail/request_encoder.hpp"

#include <openssl/rand.h>

#include <array>
#include <variant>

#include "text/ascii.hpp"
#include "text/concat.hpp"
#include "text/hex.hpp"

namespace trevalo::upstream::detail {
namespace {

// Every method but Get goes out as POST, so a new Method value needs its own case here.
std::string_view method_name(Method method) {
    return method == Method::Get ? "GET" : "POST";
}

// Field names compare without regard to case: "content-length" is caught just like
// "Content-Length".
bool named(const Header& header, std::string_view name) {
    return text::iequals(header.name, name);
}

// Whether one of the request's own headers goes out as given.
bool sends_header(const Header& header, bool multipart, const HeadOptions& options) {
    if (named(header, "Content-Length") || named(header, "Transfer-Encoding")) return false;
    if (multipart && named(header, "Content-Type")) return false;
    // With Host filtered out too, encode_request_head falls back to the host of `url`, the
    // redirect's target.
    if (!options.send_authorization &&
        (named(header, "Authorization") || named(header, "Cookie") || named(header, "Host"))) {
        return false;
    }
    return true;
}

void add_field(std::string& head, std::string_view name, std::string_view value) {
    // An empty value gives "Name:" with no space after the colon.
    if (value.empty()) {
        text::append_all(head, {name, ":\r\n"});
    } else {
        text::append_all(head, {name, ": ", value, "\r\n"});
    }
}

// A form name or file name inside its quotes, escaped as curl does by default.
void add_quoted(std::string& out, std::string_view text) {
    out += '"';
    // A raw quote would end the quoted name early, and a raw line break would end the part's
    // header line. For example, a"b becomes "a%22b".
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "%22";
                break;
            case '\r':
                out += "%0D";
                break;
            case '\n':
                out += "%0A";
                break;
            default:
                out += c;
        }
    }
    out += '"';
}

}  // namespace

std::string encode_request_head(const Request& request, const UrlParts& url,
                                const HeadOptions& options) {
    const bool multipart = std::holds_alternative<MultipartForm>(request.body);
    bool own_accept = false;
    bool own_content_type = false;
    for (const Header& header : request.headers) {
        // Only headers that go out count: with a multipart body the request's own Content-Type is
        // skipped here.
        if (!sends_header(header, multipart, options)) continue;
        own_accept = own_accept || named(header, "Accept");
        own_content_type = own_content_type || named(header, "Content-Type");
    }

    std::string head;
    // Sized once: the fixed text and curl's fields, the request's own fields, what follows.
    std::size_t size = 160 + url.target.size() + 2 * url.host.size() + options.room_after +
                       options.proxy_authorization.size() + options.multipart_boundary.size();
    // The 4 is for ": " and the line end. Skipped headers are counted as well, which only reserves
    // a little more; a head that outgrows the estimate still works, at the cost of a reallocation.
    for (const Header& header : request.headers)
        size += header.name.size() + header.value.size() + 4;
    head.reserve(size);
    head += method_name(request.method);
    head += ' ';
    if (options.absolute_form) {
        head += url.scheme;
        head += "://";
        head += url.host_header();
    }
    head += url.target;
    head += " HTTP/1.1\r\n";

    // curl's own fields first, then the request's list (to which the Accept default and the
    // body's type were appended), then the body's framing.
    // A Host of the request's own takes the place of the default, as curl does.
    const Header* host = nullptr;
    for (const Header& header : request.headers) {
        // The last Host that may be sent wins. The loop below leaves out all of them, so the head
        // carries exactly one Host line.
        if (named(header, "Host") && sends_header(header, multipart, options)) host = &header;
    }
    add_field(head, "Host", host != nullptr ? std::string_view(host->value) : url.host_header());
    if (options.absolute_form) {
        if (!options.proxy_authorization.empty()) {
            add_field(head, "Proxy-Authorization", options.proxy_authorization);
        }
        add_field(head, "Proxy-Connection", "Keep-Alive");
    }
    for (const Header& header : request.headers) {
        if (sends_header(header, multipart, options) && !named(header, "Host")) {
            add_field(head, header.name, header.value);
        }
    }
    if (!own_accept) add_field(head, "Accept", "*/*");
    if (const auto* body = std::get_if<Body>(&request.body)) {
        if (!own_content_type && !body->content_type.empty()) {
            add_field(head, "Content-Type", body->content_type);
        }
    }
    // A POST without a body still announces its length, as "Content-Length: 0".
    if (request.method == Method::Post) {
        add_field(head, "Content-Length", std::to_string(options.body_size));
    }
    if (multipart) {
        head += "Content-Type: multipart/form-data; boundary=";
        head += options.multipart_boundary;
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

std::string encode_multipart(const MultipartForm& form, std::string_view boundary) {
    // The closing line is the boundary plus 6 bytes: two dashes before it, two after it and the
    // line end.
    std::size_t size = boundary.size() + 6;
    for (const FormPart& part : form.parts) size += boundary.size() + part.data.size() + 128;
    std::string body;
    body.reserve(size);

    for (const FormPart& part : form.parts) {
        body += "--";
        body += boundary;
        body += "\r\nContent-Disposition: form-data; name=";
        add_quoted(body, part.name);
        if (part.file_name) {
            body += "; filename=";
            add_quoted(body, *part.file_name);
        }
        // The line break before this part's data ends its headers only together with the blank
        // line below, which is written whether or not there is a Content-Type.
        body += "\r\n";
        if (part.content_type) {
            body += "Content-Type: ";
            body += *part.content_type;
            body += "\r\n";
        }
        body += "\r\n";
        body += part.data;
        body += "\r\n";
    }
    // A form without parts consists of this closing line alone.
    body += "--";
    body += boundary;
    body += "--\r\n";
    return body;
}

std::string random_boundary() {
    std::array<unsigned char, 8> random{};
    // RAND_bytes returns 1 on success only. The empty result is the sole sign of failure, so
    // callers must test for it before using the boundary.
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return {};
    std::string boundary(24, '-');
    // 8 bytes give 16 digits, so the boundary is 40 characters long.
    text::append_hex(boundary, random);
    return boundary;
}

}  // namespace trevalo::upstream::detail
