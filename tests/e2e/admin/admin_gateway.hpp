#pragma once

// The server binary with admin credentials in a sandbox, and the calls an admin test makes: raw
// POSTs to /rpc, JSON-RPC calls with the static token, REST requests with a client key, and the
// log lines the server writes meanwhile.

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/server/server_process.hpp"
#include "fake_upstream/server.hpp"
#include "middleware/apikey.hpp"

namespace trevalo::e2e::admin {

inline constexpr const char* kStaticToken = "static-admin-token-7f3a9c";
inline constexpr const char* kSecret = "jwt-secret-for-the-admin-tests";

struct GatewayOptions {
    // Added to (or replacing) the sandbox's variables; ADMIN_TOKEN and NIMBRA_SECRET are set to
    // the constants above unless named here (an empty value leaves the variable out).
    std::map<std::string, std::string> environment{};
    std::string models = "models: {}\n";
    // The fake upstream behind HTTPS_PROXY, as the provider hosts.
    bool upstream = false;
    // One client key issued in the key store before the server starts.
    bool client_key = true;
    // Runs on the sandbox last, just before the server starts.
    std::function<void(const Sandbox&)> prepare{};
};

// The error member of a reply that must have failed.
inline nlohmann::json error_of(const nlohmann::json& reply) {
    EXPECT_FALSE(reply.contains("result")) << reply.dump();
    return reply.value("error", nlohmann::json());
}

// A JSON-RPC error object as the admin API answers it.
inline nlohmann::json rpc_error(int code, const std::string& message) {
    return nlohmann::json{{"code", code}, {"message", message}};
}

// The error of a call whose parameters were refused.
inline nlohmann::json invalid_params(const std::string& message) {
    return rpc_error(-32602, message);
}

class AdminGateway {
  public:
    explicit AdminGateway(GatewayOptions options = {}) {
        std::ofstream(sandbox_.models()) << options.models;
        if (options.client_key) {
            auto store = middleware::ApiKeyManager::open(key_store_path());
            if (!store) throw std::runtime_error("key store");
            client_key_ = store->create("admin-e2e", std::nullopt).value();
        }

        auto environment = sandbox_.environment();
        environment["TREVALO_LOG"] =
            "nimbra_trevalo_server=info,nimbra_trevalo_lib=info,http_trace=debug";
        environment["ADMIN_TOKEN"] = kStaticToken;
        environment["NIMBRA_SECRET"] = kSecret;
        if (options.upstream) {
            fake_upstream::Options upstream_options;
            upstream_options.proxy = true;
            auto started = fake_upstream::FakeUpstream::start(upstream_options);
            if (!started) throw std::runtime_error(started.error());
            upstream_ = std::move(*started);
            environment["HTTPS_PROXY"] = upstream_->url();
        }
        for (const auto& [name, value] : options.environment) environment[name] = value;
        std::erase_if(environment, [](const auto& entry) { return entry.second.empty(); });
        if (options.prepare) options.prepare(sandbox_);
        server_ = std::make_unique<ServerProcess>(sandbox_, environment);
        if (!server_->wait_until_serving()) {
            throw std::runtime_error("server did not start: " + server_->error_output());
        }
    }
    AdminGateway(const AdminGateway&) = delete;
    AdminGateway& operator=(const AdminGateway&) = delete;
    ~AdminGateway() {
        if (stopped_) return;
        server_->signal(SIGTERM);
        EXPECT_EQ(server_->wait_exit(), 0);
    }

    // Sends the server `number` and returns its exit status; the destructor then leaves it be.
    int stop(int number) {
        stopped_ = true;
        server_->signal(number);
        return server_->wait_exit();
    }

    // One request to the admin socket: `head` holds extra header lines, each ending in CRLF.
    Reply admin(const std::string& method, const std::string& target, const std::string& head,
                const std::string& body = "") const {
        return send(sandbox_.rpc_socket(), method, target, head, body);
    }

    // POST /rpc with a JSON body and the given extra header lines.
    Reply post_rpc(const std::string& body, const std::string& head) const {
        return admin("POST", "/rpc", "Content-Type: application/json\r\n" + head, body);
    }

    // The whole reply of a JSON-RPC call made with the static token.
    nlohmann::json call(const std::string& method,
                        const std::optional<nlohmann::json>& params = std::nullopt) const {
        nlohmann::json request = {{"jsonrpc", "2.0"}, {"method", method}, {"id", 1}};
        if (params) request["params"] = *params;
        const Reply reply = post_rpc(request.dump(), bearer(kStaticToken));
        EXPECT_EQ(reply.status, 200) << method << ": " << reply.body;
        return nlohmann::json::parse(reply.body);
    }

    // The result of a call that must succeed.
    nlohmann::json result(const std::string& method,
                          const std::optional<nlohmann::json>& params = std::nullopt) const {
        const nlohmann::json reply = call(method, params);
        EXPECT_TRUE(reply.contains("result")) << method << ": " << reply.dump();
        return reply.value("result", nlohmann::json());
    }

    // A REST request with the client key, or with `key` when given.
    Reply rest(const std::string& method, const std::string& target, const std::string& body = "",
               const std::optional<std::string>& key = std::nullopt) const {
        return send(sandbox_.rest_socket(), method, target,
                    bearer(key.value_or(client_key_)) + "Content-Type: application/json\r\n", body);
    }

    static std::string bearer(const std::string& token) {
        return "Authorization: Bearer " + token + "\r\n";
    }

    // Where the server keeps its client keys.
    std::string key_store_path() const { return (sandbox_.work() / "apikeys.db").string(); }
    const std::string& client_key() const noexcept { return client_key_; }

    ServerProcess& server() const { return *server_; }
    const Sandbox& sandbox() const { return sandbox_; }
    fake_upstream::FakeUpstream* upstream() const { return upstream_.get(); }

  private:
    static Reply send(const std::string& socket, const std::string& method,
                      const std::string& target, const std::string& head, const std::string& body) {
        const std::string raw = method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + head +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body;
        auto reply = request(socket, raw);
        EXPECT_TRUE(reply) << method << " " << target;
        return reply.value_or(Reply{});
    }

    Sandbox sandbox_;
    std::unique_ptr<fake_upstream::FakeUpstream> upstream_;
    std::unique_ptr<ServerProcess> server_;
    std::string client_key_;
    bool stopped_ = false;
};

}  // namespace trevalo::e2e::admin
