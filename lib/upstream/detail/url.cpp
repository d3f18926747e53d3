#include "upstream/detail/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace trevalo::upstream::detail {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string copy = text;
    curl_free(text);
    return copy;
}

}  // namespace

std::optional<UrlParts> inspect_url(const std::string& url) {
    if (url.find('\0') != std::string::npos) return std::nullopt;
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = part(parsed.get(), CURLUPART_SCHEME);
    auto host = part(parsed.get(), CURLUPART_HOST);
    if (!scheme || !host) return std::nullopt;

    UrlParts parts{*scheme, *scheme + "://" + *host};
    if (auto port = part(parsed.get(), CURLUPART_PORT)) parts.redacted += ":" + *port;
    parts.redacted += part(parsed.get(), CURLUPART_PATH).value_or("/");
    return parts;
}

}  // namespace trevalo::upstream::detail
