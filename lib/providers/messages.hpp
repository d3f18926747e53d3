#pragma once

// Chat requests and their messages. Every record owns its texts, lists and held JSON values,
// so a copy is deep and shares nothing with its source. No rule ties fields together.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "json/value.hpp"
#include "json/variant.hpp"
#include "providers/tools.hpp"

namespace trevalo::providers {

enum class Role { System, User, Assistant, Tool };

// "system", "user", "assistant", "tool": the JSON text.
std::string_view json_text(Role role);
// "System", "User", "Assistant", "Tool".
std::string_view display_name(Role role);

struct ImageUrl {
    std::string url{};
    std::optional<std::string> detail{};

    friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
};

// Tagged by the key "type" in JSON ("text" or "image_url"; 0 and 1 are read as those tags).
struct ContentPart {
    // No default member initializers here: they would keep the variant below from being
    // default-constructible while ContentPart is incomplete.
    struct Text {
        std::string text;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct ImageUrl {
        providers::ImageUrl image_url;
        friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
    };

    std::variant<Text, ImageUrl> value{};

    // The tag entry first, then the variant's field.
    void serialize(json::Writer& writer) const;

    friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// Untagged in JSON: a string is Text, an array of parts is Parts.
struct MessageContent {
    using Text = std::string;
    using Parts = std::vector<ContentPart>;

    std::variant<Text, Parts> value{};

    friend bool operator==(const MessageContent&, const MessageContent&) = default;
};

struct Message {
    Role role = Role::User;
    std::optional<MessageContent> content{};
    std::optional<std::string> name{};
    std::optional<std::vector<ToolCall>> tool_calls{};
    std::optional<std::string> tool_call_id{};

    void serialize(json::Writer& writer) const;

    friend bool operator==(const Message&, const Message&) = default;
};

// A chat completion request as routing and the providers see it. Its JSON form, written by
// serialize() (or json::encode) with keys in field order and absent fields left out, is the
// upstream chat body. json::decode<ChatRequest> reads the REST chat body.
struct ChatRequest {
    std::string model{};
    std::vector<Message> messages{};
    std::optional<float> temperature{};
    std::optional<float> top_p{};
    std::optional<std::uint32_t> max_tokens{};
    std::optional<bool> stream{};
    std::optional<std::vector<Tool>> tools{};
    // Held as received. The REST reader reads null as absent, but a request built in code may
    // hold a JSON null, which is then written as null.
    std::optional<nlohmann::json> tool_choice{};
    std::optional<std::vector<std::string>> stop{};
    std::optional<float> presence_penalty{};
    std::optional<float> frequency_penalty{};
    std::optional<std::string> user{};

    ChatRequest clone() const { return *this; }
    void serialize(json::Writer& writer) const;

    friend bool operator==(const ChatRequest&, const ChatRequest&) = default;
};

// The message of an upstream chat answer choice; "name" and "tool_call_id" are never read.
struct ApiMessage {
    Role role = Role::User;
    std::optional<MessageContent> content{};
    std::optional<std::vector<ToolCall>> tool_calls{};

    Message into_message() &&;
};

}  // namespace trevalo::providers

namespace trevalo::json {

template <>
struct UnitVariants<providers::Role> {
    static constexpr std::array<std::string_view, 4> names = {"system", "user", "assistant",
                                                              "tool"};
};

template <>
struct Record<providers::ImageUrl> {
    using T = providers::ImageUrl;
    static constexpr std::string_view name = "ImageUrl";
    static constexpr auto fields = std::tuple{
        required("url", &T::url),
        optional("detail", &T::detail),
    };
};

template <>
struct Record<providers::ContentPart::Text> {
    using T = providers::ContentPart::Text;
    static constexpr std::string_view name = "ContentPart::Text";
    static constexpr auto fields = std::tuple{required("text", &T::text)};
};

template <>
struct Record<providers::ContentPart::ImageUrl> {
    using T = providers::ContentPart::ImageUrl;
    static constexpr std::string_view name = "ContentPart::ImageUrl";
    static constexpr auto fields = std::tuple{required("image_url", &T::image_url)};
};

template <>
struct Codec<providers::ContentPart> {
    static Status read(Reader& reader, providers::ContentPart& out);
    static void write(Writer& writer, const providers::ContentPart& value);
};

template <>
struct Codec<providers::MessageContent> {
    static Status read(Reader& reader, providers::MessageContent& out);
    static void write(Writer& writer, const providers::MessageContent& value);
};

template <>
struct Record<providers::Message> {
    using T = providers::Message;
    static constexpr std::string_view name = "Message";
    static constexpr auto fields = std::tuple{
        required("role", &T::role),
        optional("content", &T::content),
        optional("name", &T::name),
        optional("tool_calls", &T::tool_calls),
        optional("tool_call_id", &T::tool_call_id),
    };
};

// ChatRequest is read only from REST chat bodies, so its errors name the REST record.
template <>
struct Record<providers::ChatRequest> {
    using T = providers::ChatRequest;
    static constexpr std::string_view name = "OpenAIChatRequest";
    static constexpr auto fields = std::tuple{
        required("model", &T::model),
        required("messages", &T::messages),
        optional("temperature", &T::temperature),
        optional("top_p", &T::top_p),
        optional("max_tokens", &T::max_tokens),
        optional("stream", &T::stream),
        optional("tools", &T::tools),
        optional("tool_choice", &T::tool_choice),
        optional("stop", &T::stop),
        optional("presence_penalty", &T::presence_penalty),
        optional("frequency_penalty", &T::frequency_penalty),
        optional("user", &T::user),
    };
};

template <>
struct Record<providers::ApiMessage> {
    using T = providers::ApiMessage;
    static constexpr std::string_view name = "ApiMessage";
    static constexpr auto fields = std::tuple{
        required("role", &T::role),
        optional("content", &T::content),
        optional("tool_calls", &T::tool_calls),
    };
};

}  // namespace trevalo::json
