/*
 * Pins down the embedded API description: its bytes, its formatting, the order of its members and
 * its internal references. The text is parsed into JSON that keeps members in source order, and
 * small helpers list keys or walk the whole tree collecting paths. The tests compare those
 * collected lists with expected ones, so a failure shows which entries differ, not just that
 * something does.
 */
#include "api/admin/openrpc.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace trevalo::api::admin {
namespace {

using Json = nlohmann::ordered_json;
using Names = std::vector<std::string>;

// The ordered JSON type matters here: the default one sorts keys, and the order checks below would
// then say nothing about the text.
Json parsed_document() {
    return Json::parse(openrpc_document_text());
}

Names keys_of(const Json& object) {
    Names keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Calls visit(path, value) for the value and everything inside it, paths as JSON pointers.
template <typename Visit>
void walk(const Json& value, const std::string& path, const Visit& visit) {
    // A value is visited before its members, so collected paths come out in document order. The
    // root has the empty path, and a nested one looks like "/methods/0/name".
    visit(path, value);
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) walk(member, path + "/" + key, visit);
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            walk(value[i], path + "/" + std::to_string(i), visit);
        }
    }
}

// The size check must come first: the sizes are unsigned, so with a tail longer than the text the
// subtraction would wrap to a huge position.
bool ends_with(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(OpenRpcDocumentTest, EmbeddedTextIsTheSourceFileByteForByte) {
    // Binary mode keeps the bytes free of line-ending translation, which an exact comparison
    // needs.
    std::ifstream file(TREVALO_OPENRPC_FILE, std::ios::binary);
    ASSERT_TRUE(file) << TREVALO_OPENRPC_FILE;
    const std::string stored{std::istreambuf_iterator<char>(file),
                             std::istreambuf_iterator<char>()};
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(openrpc_document_text(), stored);
}

TEST(OpenRpcDocumentTest, TextIsAsciiJsonEndingInALineFeedWithoutNumbers) {
    const std::string_view text = openrpc_document_text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.substr(0, 4), "{\n  ");  // pretty-printed, two spaces a level
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the comparison
        // without the cast.
        return static_cast<unsigned char>(c) < 0x80 && c != '\t' && c != '\r';
    }));
    Json document;
    ASSERT_NO_THROW(document = parsed_document());
    Names numbers;
    // Gathers the paths of all numbers instead of stopping at the first, so a failure names each
    // offender. Version values such as "1.3.2" are strings and do not count.
    walk(document, "", [&](const std::string& path, const Json& value) {
        if (value.is_number()) numbers.push_back(path);
    });
    EXPECT_EQ(numbers, Names{});
    EXPECT_EQ(keys_of(document), (Names{"openrpc", "info", "servers", "methods", "components"}));
    EXPECT_EQ(document["openrpc"], "1.3.2");
    EXPECT_EQ(document["info"]["version"], "0.1.0");
    // The text parsed into sorted keys (what rpc.discover answers) begins with "components".
    EXPECT_EQ(nlohmann::json::parse(text).begin().key(), "components");
}

TEST(OpenRpcDocumentTest, MethodsStandInTableOrderWithTheirMembersInOrder) {
    const Json document = parsed_document();
    const Names expected = {
        "rpc.discover",     "info",
        "health",           "config.get",
        "models.list",      "models.config",
        "models.get",       "models.add",
        "models.update",    "models.delete",
        "models.save",      "apikeys.list",
        "apikeys.create",   "apikeys.disable",
        "mcp.list_servers", "mcp.list_tools",
        "mcp.refresh",      "mcp.health",
        "metrics.get",      "metrics.detailed",
        "logs.get",         "logs.clear",
        "logs.stream",      "logs.set_level",
        "logs.get_level",   "providers.list",
        "mcp.add_server",   "mcp.remove_server",
        "ai.chat",          "ai.models",
        "ai.tts",           "ai.transcribe",
        "ai.embed",
    };
    const Json& methods = document["methods"];
    ASSERT_TRUE(methods.is_array());
    // Has to be an assertion that ends the test, because front() and back() on an empty array are
    // undefined.
    ASSERT_EQ(methods.size(), 33u);
    EXPECT_EQ(methods.front()["name"], "rpc.discover");
    EXPECT_EQ(methods.back()["name"], "ai.embed");

    Names names;
    Names described;  // method/param of every param that carries a description, with its key order
    for (const Json& method : methods) {
        const std::string name = method.value("name", "");
        names.push_back(name);
        ASSERT_EQ(keys_of(method), (Names{"name", "summary", "description", "params", "result"}))
            << name;
        EXPECT_TRUE(method["summary"].is_string()) << name;
        EXPECT_TRUE(method["description"].is_string()) << name;
        ASSERT_EQ(keys_of(method["result"]), (Names{"name", "schema"})) << name;
        ASSERT_TRUE(method["params"].is_array()) << name;
        for (const Json& param : method["params"]) {
            const std::string where = name + "/" + param.value("name", "");
            ASSERT_TRUE(param.contains("required")) << where;
            EXPECT_TRUE(param["required"].is_boolean()) << where;
            const Names keys = keys_of(param);
            // Params without a description must have one fixed key order. Those with one are
            // recorded together with their order, for example "ai.embed/input: name required
            // description schema", and compared as a list after the loop. That also catches a
            // description that appears or disappears.
            if (param.contains("description")) {
                std::string order;
                for (const auto& key : keys) order += " " + key;
                described.push_back(where + ":" + order);
            } else {
                EXPECT_EQ(keys, (Names{"name", "required", "schema"})) << where;
            }
        }
    }
    EXPECT_EQ(names, expected);
    // The first entry has its description before "required", the others after it. The order is
    // part of what is checked, so tidying the document breaks this list.
    EXPECT_EQ(described, (Names{
                             "models.get/id: name description required schema",
                             "ai.chat/model: name required description schema",
                             "ai.chat/messages: name required description schema",
                             "ai.chat/system: name required description schema",
                             "ai.embed/input: name required description schema",
                         }));
}

TEST(OpenRpcDocumentTest, ComponentsHoldTheFiveSchemasAndOnlyMessageIsRequired) {
    const Json document = parsed_document();
    EXPECT_EQ(keys_of(document["components"]), Names{"schemas"});
    const Json& schemas = document["components"]["schemas"];
    EXPECT_EQ(keys_of(schemas),
              (Names{"ModelInfo", "Backend", "Message", "ChatResponse", "LogEntry"}));
    for (const auto& [name, schema] : schemas.items()) {
        EXPECT_EQ(schema.value("type", ""), "object") << name;
        EXPECT_EQ(schema.contains("required"), name == "Message") << name;
    }
    // Two plain strings in braces make a JSON array, not a key and value, so this compares with
    // the list ["role", "content"].
    EXPECT_EQ(schemas["Message"]["required"], (Json{"role", "content"}));
    // No other object of the document carries a "required" list, and every "$ref" names one of
    // the five schemas.
    Names lists;
    Names refs;
    walk(document, "", [&](const std::string& path, const Json& value) {
        // Method params also have a member called "required", but there it is a boolean; the array
        // test keeps those out.
        if (ends_with(path, "/required") && value.is_array()) lists.push_back(path);
        if (ends_with(path, "/$ref")) refs.push_back(value.get<std::string>());
    });
    EXPECT_EQ(lists, Names{"/components/schemas/Message/required"});
    // Without this the loop below would pass on a document with no references at all.
    ASSERT_FALSE(refs.empty());
    for (const auto& ref : refs) {
        const std::string prefix = "#/components/schemas/";
        // Stops the test before the prefix is cut off, since substr throws when the start lies
        // past the end. "#/components/schemas/Message" leaves "Message", which must be a key of
        // the schemas.
        ASSERT_EQ(ref.substr(0, prefix.size()), prefix);
        EXPECT_TRUE(schemas.contains(ref.substr(prefix.size()))) << ref;
    }
}

}  // namespace
}  // namespace trevalo::api::admin
