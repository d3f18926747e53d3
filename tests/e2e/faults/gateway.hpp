#pragma once

// The server binary in a sandbox, its upstream the fake behind HTTPS_PROXY, its models written
// from the scenarios' own table, and the few readings a fault scenario makes: replies, event
// streams, log lines, metrics and the gateway's resident memory.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/server/server_process.hpp"
#include "fake_upstream/server.hpp"
#include "middleware/apikey.hpp"

namespace trevalo::e2e::faults {

// One upstream backend of a configured model.
struct BackendSpec {
    std::string provider;  // "openai" or "openrouter"
    std::string model_id;  // the fake's directives
    double price = 1;      // input and output cost each
    unsigned priority = 1;
};

struct ModelSpec {
    std::string name;
    std::vector<std::string> capabilities;
    std::vector<BackendSpec> backends;
};

// A chat model served by OpenRouter with one upstream model id.
inline ModelSpec chat_model(std::string name, std::string model_id) {
    return {std::move(name), {}, {{"openrouter", std::move(model_id)}}};
}

struct GatewayOptions {
    // Hosts the fake opens tunnels to. api.openai.com is left out, so the "openai" instance is
    // refused at CONNECT while "openrouter" is served.
    std::vector<std::string> tunnel_hosts = {"openrouter.ai", "api.groq.com", "api.sambanova.ai"};
    // HTTPS_PROXY instead of the fake.
    std::optional<std::string> proxy{};
    // The upstream client's total time limit, honoured by the test variant only.
    std::optional<int> upstream_timeout_ms{};
    std::map<std::string, std::string> extra_environment{};
};

// A data event of a server-sent event stream.
struct Event {
    std::string data;
    bool done() const { return data == "[DONE]"; }
    // The delta's content of a chunk event; empty for [DONE], content-less chunks and the error.
    std::string content() const {
        if (done()) return {};
        const auto value = nlohmann::json::parse(data);
        if (!value.contains("choices")) return {};
        const auto& delta = value.at("choices").at(0).at("delta");
        return delta.contains("content") ? delta["content"].get<std::string>() : std::string();
    }
    // The message of the event that ends a failed stream, the REST error body of type
    // "server_error"; nothing for any other event.
    std::optional<std::string> error() const {
        if (done()) return std::nullopt;
        const auto value = nlohmann::json::parse(data);
        if (!value.contains("error") || value["error"].value("type", "") != "server_error") {
            return std::nullopt;
        }
        return value["error"].value("message", "");
    }
};

inline std::vector<Event> events_of(std::string_view body) {
    std::vector<Event> out;
    for (std::size_t end; (end = body.find("\n\n")) != std::string_view::npos;) {
        std::string_view event = body.substr(0, end);
        body.remove_prefix(end + 2);
        if (event.starts_with("data: ")) out.push_back({std::string(event.substr(6))});
    }
    return out;
}

inline std::string contents_of(const std::vector<Event>& events) {
    std::string out;
    for (const auto& event : events) out += event.content();
    return out;
}

// The fake's chat content for N chunks: "chunk1 chunk2 ... ".
inline std::string chunk_words(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += "chunk" + std::to_string(i) + " ";
    return out;
}

// The fake's audio: byte k of the body is k % 251.
inline bool is_fake_audio(std::string_view audio) {
    for (std::size_t k = 0; k < audio.size(); ++k) {
        if (static_cast<unsigned char>(audio[k]) != k % 251) return false;
    }
    return true;
}

// The REST error body's message, or nothing when the body is not one.
inline std::optional<std::string> error_message(const Reply& reply, std::string_view type) {
    const auto value = nlohmann::json::parse(reply.body, nullptr, false);
    if (!value.is_object() || !value.contains("error")) return std::nullopt;
    const auto& error = value["error"];
    if (error.value("type", "") != type || !error.contains("message")) return std::nullopt;
    return error["message"].get<std::string>();
}

class Gateway : public ::testing::Test {
  protected:
    void TearDown() override {
        // The gateway's own account of a failed scenario.
        if (server_ && (HasFailure() || std::getenv("FAULTS_SHOW_LOG"))) {
            for (const auto& line : server_->lines()) std::cerr << line << "\n";
        }
        if (server_) {
            server_->signal(SIGTERM);
            EXPECT_EQ(server_->wait_exit(), 0) << server_->error_output();
        }
    }

    void start(const std::vector<ModelSpec>& models, GatewayOptions options = {}) {
        fake_upstream::Options fake;
        fake.proxy = true;
        fake.tunnel_hosts = options.tunnel_hosts;
        auto started = fake_upstream::FakeUpstream::start(fake);
        ASSERT_TRUE(started) << started.error();
        upstream_ = std::move(*started);
        write_models(models);

        auto store = middleware::ApiKeyManager::open((sandbox_.work() / "apikeys.db").string());
        ASSERT_TRUE(store);
        auto key = store->create("faults", std::nullopt);
        ASSERT_TRUE(key);
        key_ = *key;

        auto environment = sandbox_.environment();
        environment["OPENAI_API_KEY"] = "sk-faults-openai";
        environment["OPENROUTER_API_KEY"] = "sk-faults-openrouter";
        environment["HTTPS_PROXY"] = options.proxy.value_or(upstream_->url());
        // The services' failover lines come from the library, the handlers' error lines from the
        // server program.
        environment["TREVALO_LOG"] = "nimbra_trevalo_lib=info,nimbra_trevalo_server=info";
        if (options.upstream_timeout_ms) {
            environment["TREVALO_TEST_UPSTREAM_TIMEOUT_MS"] =
                std::to_string(*options.upstream_timeout_ms);
        }
        for (const auto& [name, value] : options.extra_environment) environment[name] = value;
        server_ = std::make_unique<ServerProcess>(sandbox_, environment);
        ASSERT_TRUE(server_->wait_until_serving()) << server_->error_output();
    }

    std::string post(const std::string& path, const std::string& content_type,
                     const std::string& body) const {
        return "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key_ +
               "\r\nContent-Type: " + content_type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    std::string chat(const std::string& model, bool stream) const {
        return post("/v1/chat/completions", "application/json",
                    R"({"model":")" + model + R"(","messages":[{"role":"user","content":"hi"}])" +
                        (stream ? R"(,"stream":true})" : "}"));
    }

    std::string speech(const std::string& model) const {
        return post("/v1/audio/speech", "application/json",
                    R"({"model":")" + model + R"(","input":"hello","voice":"alloy"})");
    }

    std::string transcription(const std::string& model) const {
        const std::string boundary = "faults-boundary";
        const std::string form =
            "--" + boundary + "\r\ncontent-disposition: form-data; name=\"model\"\r\n\r\n" + model +
            "\r\n--" + boundary +
            "\r\ncontent-disposition: form-data; name=\"file\"; filename=\"clip.mp3\"\r\n\r\n"
            "12345\r\n--" +
            boundary + "--\r\n";
        return post("/v1/audio/transcriptions", "multipart/form-data; boundary=" + boundary, form);
    }

    std::string embeddings(const std::string& model) const {
        return post("/v1/embeddings", "application/json",
                    R"({"model":")" + model + R"(","input":"abc"})");
    }

    Reply send(const std::string& raw) const {
        auto reply = request(sandbox_.rest_socket(), raw);
        EXPECT_TRUE(reply) << "no reply";
        return reply.value_or(Reply{});
    }

    std::string metrics() const { return send(get("/metrics")).body; }

    static std::string counters(int requests, int errors) {
        return R"({"errors_total":)" + std::to_string(errors) + R"(,"requests_total":)" +
               std::to_string(requests) + R"(,"unique_ips":0})";
    }

    // Waits for a log line holding `text` and returns it.
    std::string line_with(std::string_view text) {
        if (!server_->wait_for_line(text)) return "(no line with: " + std::string(text) + ")";
        for (const auto& line : server_->lines()) {
            if (line.find(text) != std::string::npos) return line;
        }
        return {};
    }

    // Reads the log up to now: every line written before the call is among `lines()` after it.
    // It sends a chat request for an unknown model and awaits its error line, so it counts one
    // request and one error in the metrics: read them before.
    void sync_log() {
        const std::string model = "log-sync-" + std::to_string(++syncs_);
        send(chat(model, false));
        EXPECT_TRUE(server_->wait_for_line("Model '" + model + "' is not configured"));
    }

    std::size_t lines_with(std::string_view text) const {
        std::size_t count = 0;
        for (const auto& line : server_->lines()) count += line.find(text) != std::string::npos;
        return count;
    }

    Sandbox sandbox_;
    std::unique_ptr<fake_upstream::FakeUpstream> upstream_;
    std::unique_ptr<ServerProcess> server_;
    std::string key_;

  private:
    int syncs_ = 0;

    void write_models(const std::vector<ModelSpec>& models) {
        std::ofstream out(sandbox_.models());
        out << "models:\n";
        for (const auto& model : models) {
            out << "  " << model.name << ":\n    display_name: " << model.name << "\n";
            if (!model.capabilities.empty()) {
                out << "    capabilities: [";
                for (std::size_t i = 0; i < model.capabilities.size(); ++i) {
                    out << (i ? ", " : "") << model.capabilities[i];
                }
                out << "]\n";
            }
            out << "    backends:\n";
            for (const auto& b : model.backends) {
                out << "      - {provider: " << b.provider << ", model_id: \"" << b.model_id
                    << "\", priority: " << b.priority << ", input_cost: " << b.price
                    << ", output_cost: " << b.price << "}\n";
            }
        }
    }
};

}  // namespace trevalo::e2e::faults
