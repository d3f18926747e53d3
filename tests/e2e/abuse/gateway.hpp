#pragma once

// The server binary with one chat model behind the fake upstream and one client key, for tests
// that push it past its limits. Helpers for raw requests, descriptor limits and memory.

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "e2e/server/server_process.hpp"
#include "fake_upstream/server.hpp"
#include "middleware/apikey.hpp"

namespace trevalo::e2e {

constexpr const char* kChatModels = R"(models:
  chat-m:
    display_name: Chat
    backends:
      - {provider: openai, model_id: "gpt-up", priority: 1, input_cost: 1, output_cost: 1}
)";

class Gateway {
  public:
    // `extra` is added to the server's environment; `options` to how it starts.
    explicit Gateway(const std::map<std::string, std::string>& extra = {},
                     const SpawnOptions& options = {}) {
        fake_upstream::Options upstream_options;
        upstream_options.proxy = true;
        auto started = fake_upstream::FakeUpstream::start(upstream_options);
        if (!started) throw std::runtime_error(started.error());
        upstream_ = std::move(*started);
        std::ofstream(sandbox_.models()) << kChatModels;
        auto store = middleware::ApiKeyManager::open((sandbox_.work() / "apikeys.db").string());
        if (!store) throw std::runtime_error("no key store");
        auto key = store->create("abuse", std::nullopt);
        if (!key) throw std::runtime_error("no client key");
        key_ = *key;

        auto environment = sandbox_.environment();
        // The library's warnings too: the accept loop reports its retries there.
        environment["TREVALO_LOG"] = "nimbra_trevalo_server=info,nimbra_trevalo_lib=info";
        environment["OPENAI_API_KEY"] = "sk-abuse-upstream";
        environment["HTTPS_PROXY"] = upstream_->url();
        for (const auto& [name, value] : extra) environment[name] = value;
        server_ = std::make_unique<ServerProcess>(sandbox_, environment, options);
        if (!server_->wait_until_serving()) {
            throw std::runtime_error("server did not start: " + server_->error_output());
        }
    }
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;
    ~Gateway() {
        server_->signal(SIGTERM);
        const int status = server_->wait_exit();
        EXPECT_EQ(status, 0) << server_->error_output();
        if (status != 0 || ::testing::Test::HasFailure()) {
            for (const auto& line : server_->lines()) std::printf("server: %s\n", line.c_str());
        }
    }

    ServerProcess& server() { return *server_; }
    fake_upstream::FakeUpstream& upstream() { return *upstream_; }
    const std::string& rest() const { return rest_socket_; }
    const std::string& rpc() const { return rpc_socket_; }

    // A POST with the client key, the body framed by its length.
    std::string post(const std::string& path, const std::string& body,
                     const std::string& headers = "Content-Type: application/json\r\n") const {
        return "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key_ + "\r\n" +
               headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    std::string chat(const std::string& body) const { return post("/v1/chat/completions", body); }

    // One request on a connection of its own.
    Reply send(const std::string& raw) const {
        auto reply = request(rest_socket_, raw);
        EXPECT_TRUE(reply.has_value()) << "no reply";
        return reply.value_or(Reply{});
    }

    std::string metrics() const { return send(get("/metrics")).body; }

  private:
    Sandbox sandbox_;
    std::string rest_socket_ = sandbox_.rest_socket();
    std::string rpc_socket_ = sandbox_.rpc_socket();
    std::unique_ptr<fake_upstream::FakeUpstream> upstream_;
    std::unique_ptr<ServerProcess> server_;
    std::string key_;
};

// Raises this process's soft RLIMIT_NOFILE towards `wanted`, as far as the hard limit allows;
// the limit now in force.
inline rlim_t raise_open_files(rlim_t wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

}  // namespace trevalo::e2e
