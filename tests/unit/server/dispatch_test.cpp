/*
 * Holds the method table and the embedded API document against each other. Every table name must
 * be unique and found by lookup, and every documented name must be known to the table. The three
 * names left over are listed explicitly, so a new method fails the test until the counts and lists
 * are updated.
 */
#include "api/admin/dispatch.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/admin/openrpc.hpp"
#include "json/value.hpp"

namespace trevalo::api::admin {
namespace {

TEST(DispatchTableTest, HoldsEveryNameOnceAndKnowsEveryDocumentedMethod) {
    std::set<std::string_view> names;
    for (const MethodEntry& entry : method_table()) {
        EXPECT_TRUE(names.insert(entry.name).second) << "twice: " << entry.name;
        EXPECT_EQ(find_method(entry.name), &entry);
    }
    EXPECT_EQ(names.size(), 36u);

    auto document = trevalo::json::parse(openrpc_document_text());
    ASSERT_TRUE(document.has_value());
    std::set<std::string_view> documented;
    for (const auto& method : document->at("methods")) {
        // The set stores views into the parsed document, so the name must be taken by reference; a
        // copied string would leave them dangling.
        const auto& name = method.at("name").get_ref<const std::string&>();
        documented.insert(name);
        EXPECT_NE(find_method(name), nullptr) << "documented but unknown: " << name;
    }
    EXPECT_EQ(documented.size(), 33u);
    // Served all the same, though the document leaves them out.
    std::vector<std::string_view> undocumented;
    for (const std::string_view name : names) {
        if (!documented.contains(name)) undocumented.push_back(name);
    }
    EXPECT_EQ(undocumented, (std::vector<std::string_view>{"providers.add_key",
                                                           "providers.remove_key", "rpc.health"}));
}

TEST(DispatchTableTest, MatchesNamesByteForByte) {
    for (const char* name :
         {"Health", "health ", " health", "rpc.", "rpc", "", "models.list.x", "logs.get "}) {
        EXPECT_EQ(find_method(name), nullptr) << name;
    }
    // The explicit length keeps the trailing NUL in the name. As a plain C string it would end
    // early and match the known method "health".
    EXPECT_EQ(find_method(std::string_view("health\0", 7)), nullptr);
    ASSERT_NE(find_method("rpc.health"), nullptr);
    EXPECT_TRUE(std::holds_alternative<SyncMethod>(find_method("rpc.health")->method));
}

}  // namespace
}  // namespace trevalo::api::admin
