#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

namespace trevalo::fake_upstream::testing {

struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    long connect_status = 0;  // the proxy's answer to CONNECT
    std::string content_type;
    std::string body;
};

struct FormField {
    std::string name;
    std::string data;
    std::string filename;  // empty: a plain field
};

// One curl easy handle; it keeps its connections (and tunnels) between calls.
class Client {
  public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void use_proxy(const std::string& proxy_url);
    void trust_test_root();

    Reply post(const std::string& url, const std::string& body,
               const std::vector<std::string>& headers = {"Content-Type: application/json"});
    Reply post_form(const std::string& url, const std::vector<FormField>& fields);
    Reply get(const std::string& url);

  private:
    Reply perform(const std::string& url, curl_slist* headers);
    CURL* easy_;
};

// The data of each event of a server-sent-event body, in order.
std::vector<std::string> sse_data(const std::string& body);

}  // namespace trevalo::fake_upstream::testing
