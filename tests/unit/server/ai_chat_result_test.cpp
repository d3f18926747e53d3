// The ai.chat result for answers the fake upstream never gives: no choices, content as parts, a
// price that is not finite.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api/admin/ai.hpp"

namespace trevalo::api::admin {
namespace {

using nlohmann::json;
using providers::ContentPart;
using providers::MessageContent;

// Builds a routed answer with everything fixed except the choices, the usage and the two prices.
// The defaults of 2.0 and 8.0 are prices per million tokens, as the 6.0 expected further down
// shows. The route's provider pointer is null, so a result can take its provider name only from
// the backend entry, here "openai-1".
service::ChatAnswer answer(std::vector<providers::ChatChoice> choices,
                           std::optional<providers::Usage> usage, double input_cost = 2.0,
                           double output_cost = 8.0) {
    return service::ChatAnswer{
        .response = {.id = "id-1",
                     .object = "chat.completion",
                     .created = 1,
                     .model = "up-model",
                     .choices = std::move(choices),
                     .usage = usage},
        .route = {.provider = nullptr,
                  .backend = {.provider = "openai-1",
                              .model_id = "up-model",
                              .priority = 1,
                              .input_cost = input_cost,
                              .output_cost = output_cost},
                  .original_model = "auto"},
    };
}

providers::ChatChoice choice(std::uint32_t index, providers::Role role,
                             std::optional<MessageContent> content,
                             std::optional<std::string> finish_reason) {
    return {.index = index,
            .message = {.role = role, .content = std::move(content)},
            .finish_reason = std::move(finish_reason)};
}

MessageContent parts(std::vector<ContentPart> list) {
    return MessageContent{std::move(list)};
}

ContentPart text(std::string value) {
    return ContentPart{ContentPart::Text{std::move(value)}};
}

ContentPart image() {
    return ContentPart{ContentPart::ImageUrl{{.url = "https://img.example/a.png"}}};
}

// Compares the whole object, so a member added to or dropped from the result fails here too. An
// empty choice list still gives an empty array, while the top-level text and finish reason become
// null. Missing usage costs 0.0, not null.
TEST(AiChatResult, NoChoicesLeavesTheAnswerTextNull) {
    EXPECT_EQ(chat_result(answer({}, std::nullopt)), json::parse(R"({
        "choices": [], "content": null, "finish_reason": null, "id": "id-1",
        "model": "up-model", "usage": null,
        "x_trevalo": {"cost": 0.0, "original_model": "auto", "provider": "openai-1"}})"));
}

TEST(AiChatResult, PartsAreJoinedWithoutTheirImages) {
    // The four choices cover the ways content can hold text or lack it. Text parts are joined with
    // no separator, so image, "a", image, "b" gives "ab". Content made of images alone, absent
    // content and an empty part list all give null, not an empty string.
    const service::ChatAnswer routed = answer(
        {
            choice(0, providers::Role::Tool, parts({image(), text("a"), image(), text("b")}),
                   std::nullopt),
            choice(1, providers::Role::System, parts({image()}), "length"),
            choice(2, providers::Role::User, std::nullopt, "stop"),
            choice(3, providers::Role::Assistant, parts({}), "stop"),
        },
        providers::Usage{
            .prompt_tokens = 1'000'000, .completion_tokens = 500'000, .total_tokens = 1'500'000});
    const json result = chat_result(routed);
    EXPECT_EQ(result.at("choices"), json::parse(R"([
        {"finish_reason": null, "index": 0, "message": {"content": "ab", "role": "tool"}},
        {"finish_reason": "length", "index": 1, "message": {"content": null, "role": "system"}},
        {"finish_reason": "stop", "index": 2, "message": {"content": null, "role": "user"}},
        {"finish_reason": "stop", "index": 3, "message": {"content": null, "role": "assistant"}}
    ])"));
    // The top-level text and finish reason are those of the first choice, whatever its role. Its
    // missing finish reason stays null although later choices say "length" and "stop".
    EXPECT_EQ(result.at("content"), "ab");
    EXPECT_EQ(result.at("finish_reason"), nullptr);
    EXPECT_EQ(result.at("usage"), json::parse(R"({"completion_tokens": 500000,
        "prompt_tokens": 1000000, "total_tokens": 1500000})"));
    // One million prompt tokens at 2.0 plus half a million completion tokens at 8.0, both per
    // million: 2.0 + 4.0 = 6.0.
    EXPECT_EQ(result.at("x_trevalo").at("cost"), 6.0);
}

TEST(AiChatResult, ACostThatIsNotFiniteIsNull) {
    const providers::Usage usage{.prompt_tokens = 1, .completion_tokens = 1, .total_tokens = 2};
    const double infinity = std::numeric_limits<double>::infinity();
    EXPECT_EQ(chat_result(answer({}, usage, infinity, 1.0)).at("x_trevalo").at("cost"), nullptr);
    // Opposite infinities add up to NaN, the other kind of value that JSON numbers cannot express;
    // the line above covers plain infinity.
    EXPECT_EQ(chat_result(answer({}, usage, infinity, -infinity)).at("x_trevalo").at("cost"),
              nullptr);
    // Without usage nothing is priced, whatever the prices.
    EXPECT_EQ(chat_result(answer({}, std::nullopt, infinity, 1.0)).at("x_trevalo").at("cost"), 0.0);
}

}  // namespace
}  // namespace trevalo::api::admin
