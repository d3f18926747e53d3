#include "integration/fake_upstream/client.hpp"

#include <memory>

#include "fake_upstream/server.hpp"

namespace trevalo::fake_upstream::testing {
namespace {

size_t append(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

Slist make_slist(const std::vector<std::string>& lines) {
    curl_slist* list = nullptr;
    for (const auto& line : lines) list = curl_slist_append(list, line.c_str());
    return Slist(list);
}

}  // namespace

Client::Client() : easy_(curl_easy_init()) {}

Client::~Client() {
    curl_easy_cleanup(easy_);
}

void Client::use_proxy(const std::string& proxy_url) {
    curl_easy_setopt(easy_, CURLOPT_PROXY, proxy_url.c_str());
}

void Client::trust_test_root() {
    const auto root = (test_tls_directory() / "root_ca.pem").string();
    curl_easy_setopt(easy_, CURLOPT_CAINFO, root.c_str());
    curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
}

Reply Client::post(const std::string& url, const std::string& body,
                   const std::vector<std::string>& headers) {
    auto list = make_slist(headers);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    return perform(url, list.get());
}

Reply Client::post_form(const std::string& url, const std::vector<FormField>& fields) {
    curl_mime* mime = curl_mime_init(easy_);
    for (const auto& field : fields) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, field.name.c_str());
        curl_mime_data(part, field.data.data(), field.data.size());
        if (!field.filename.empty()) {
            curl_mime_filename(part, field.filename.c_str());
            curl_mime_type(part, "audio/mpeg");
        }
    }
    curl_easy_setopt(easy_, CURLOPT_MIMEPOST, mime);
    auto reply = perform(url, nullptr);
    curl_easy_setopt(easy_, CURLOPT_MIMEPOST, nullptr);
    curl_mime_free(mime);
    return reply;
}

Reply Client::get(const std::string& url) {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    return perform(url, nullptr);
}

Reply Client::perform(const std::string& url, curl_slist* headers) {
    Reply reply;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    reply.code = curl_easy_perform(easy_);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &reply.connect_status);
    const char* type = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_TYPE, &type);
    if (type) reply.content_type = type;
    return reply;
}

std::vector<std::string> sse_data(const std::string& body) {
    std::vector<std::string> events;
    std::size_t pos = 0;
    while (pos < body.size()) {
        auto end = body.find("\n\n", pos);
        if (end == std::string::npos) end = body.size();
        const std::string_view event(body.data() + pos, end - pos);
        if (event.starts_with("data: ")) events.emplace_back(event.substr(6));
        pos = end + 2;
    }
    return events;
}

}  // namespace trevalo::fake_upstream::testing
