/*
 * Gives roles their texts, turns an upstream message into a chat message, and reads and writes the
 * JSON forms that a plain field list cannot describe. A content part is chosen by its tag, while
 * message content is chosen by trying its forms. The serialize methods hand over to the JSON
 * layer.
 */
#include "providers/messages.hpp"

namespace trevalo::providers {

// The enum value is the index into names, so both must keep the same order: Role::Tool is 3 and
// gives "tool".
std::string_view json_text(Role role) {
    return json::UnitVariants<Role>::names[static_cast<std::size_t>(role)];
}

std::string_view display_name(Role role) {
    switch (role) {
        case Role::System:
            return "System";
        case Role::User:
            return "User";
        case Role::Assistant:
            return "Assistant";
        case Role::Tool:
            return "Tool";
    }
    // Reached only by a value outside the four enumerators.
    return "Unknown";
}

void ContentPart::serialize(json::Writer& writer) const {
    json::write(writer, *this);
}

void Message::serialize(json::Writer& writer) const {
    json::write(writer, *this);
}

void ChatRequest::serialize(json::Writer& writer) const {
    json::write(writer, *this);
}

// Moves the content and tool calls out, so the source is spent afterwards. The name and
// tool_call_id stay absent.
Message ApiMessage::into_message() && {
    Message message;
    message.role = role;
    message.content = std::move(content);
    message.tool_calls = std::move(tool_calls);
    return message;
}

}  // namespace trevalo::providers

namespace trevalo::json {

namespace {

// The position here is the index that the reader below tests: 0 is Text, anything else ImageUrl. A
// new tag needs its own branch there.
constexpr std::array<std::string_view, 2> kContentPartTags = {"text", "image_url"};

template <class Variant>
Status read_variant(Reader& reader, const Tag& tag, providers::ContentPart& out) {
    Variant variant;
    // In the array form the tag is the first element, so the fields count from 1.
    auto status = tag.array_form ? read_record_elements(reader, variant, 1) : read(reader, variant);
    if (status) out.value = std::move(variant);
    return status;
}

}  // namespace

Status Codec<providers::ContentPart>::read(Reader& reader, providers::ContentPart& out) {
    auto tag = read_tag(reader, "type", kContentPartTags, "ContentPart");
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (tag->index == 0) return read_variant<providers::ContentPart::Text>(reader, *tag, out);
    return read_variant<providers::ContentPart::ImageUrl>(reader, *tag, out);
}

// The tags written here must match kContentPartTags for a part to be readable again. A text part
// "hi" becomes {"type":"text","text":"hi"}.
void Codec<providers::ContentPart>::write(Writer& writer, const providers::ContentPart& value) {
    writer.begin_object();
    writer.key("type");
    if (const auto* text = std::get_if<providers::ContentPart::Text>(&value.value)) {
        writer.string("text");
        writer.key("text");
        writer.string(text->text);
    } else {
        const auto& image = std::get<providers::ContentPart::ImageUrl>(value.value);
        writer.string("image_url");
        writer.key("image_url");
        json::write(writer, image.image_url);
    }
    writer.end_object();
}

Status Codec<providers::MessageContent>::read(Reader& reader, providers::MessageContent& out) {
    return read_untagged(
        reader, "MessageContent",
        [&](Reader& r) {
            providers::MessageContent::Text text;
            auto status = json::read(r, text);
            if (status) out.value = std::move(text);
            return status;
        },
        [&](Reader& r) {
            providers::MessageContent::Parts parts;
            auto status = json::read(r, parts);
            // Like the text form, the list is stored only once it has been read whole.
            if (status) out.value = std::move(parts);
            return status;
        });
}

void Codec<providers::MessageContent>::write(Writer& writer,
                                             const providers::MessageContent& value) {
    std::visit([&](const auto& form) { json::write(writer, form); }, value.value);
}

}  // namespace trevalo::json
