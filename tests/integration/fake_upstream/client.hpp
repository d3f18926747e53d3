#pragma once

#include <memory>
#include <string>
#include <vector>

namespace trevalo::fake_upstream::testing {

struct Reply {
    std::string error;  // empty when the whole answer arrived; otherwise what failed, and where
    bool cut = false;   // the answer's head arrived but its body ended early
    long status = 0;
    long connect_status = 0;  // the proxy's answer to CONNECT
    std::string content_type;
    std::string body;  // as much of it as arrived
};

struct FormField {
    std::string name;
    std::string data;
    std::string filename;  // empty: a plain field
};

// A blocking HTTP/1.1 client. It keeps its connection, with its tunnel and TLS session, from one
// call to the next while the server keeps it open and the calls go to the same origin. Every call
// ends within a generous deadline, so a misbehaving server fails a test instead of hanging it.
class Client {
  public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Tunnels https URLs through CONNECT to this http proxy.
    void use_proxy(const std::string& proxy_url);
    // Verifies servers against the test root alone instead of the system's roots.
    void trust_test_root();

    // `headers` are "Name: value" lines; with "Expect: 100-continue" among them the body waits
    // for the server's interim answer.
    Reply post(const std::string& url, const std::string& body,
               const std::vector<std::string>& headers = {"Content-Type: application/json"});
    // A multipart/form-data body; fields with a filename go as file parts.
    Reply post_form(const std::string& url, const std::vector<FormField>& fields,
                    const std::vector<std::string>& headers = {});
    Reply get(const std::string& url);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The data of each event of a server-sent-event body, in order.
std::vector<std::string> sse_data(const std::string& body);

}  // namespace trevalo::fake_upstream::testing
