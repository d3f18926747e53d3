// Issuing, listing and disabling client keys through the admin API, and what the REST key check
// makes of each change at once.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/admin/admin_gateway.hpp"
#include "middleware/sqlite.hpp"

namespace trevalo::e2e::admin {
namespace {

using nlohmann::json;

// Drives the key methods over the admin API of a running gateway and checks their effect from the
// client's side, by calling a REST route with the key just issued or disabled. The first test
// follows keys through creation, listing, disabling and refused parameters, and relies on rows
// being listed in the order of creation. The other two take the key store away, once by making it
// impossible to open and once by locking it from a second connection, and check the error replies.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The status stands for what the key check decided: 200 for an accepted key, 401 for a disabled
// one.
int models_status(const AdminGateway& gateway, const std::string& key) {
    return gateway.rest("GET", "/v1/models", "", key).status;
}

TEST(AdminApiKeysE2E, IssuedKeysWorkAtOnceAndDisabledOnesStopAtOnce) {
    // No client key is set up, so the list starts empty and the row counts and positions below
    // belong to this test's own keys.
    AdminGateway gateway({.client_key = false});
    EXPECT_EQ(gateway.result("apikeys.list"), json::parse(R"({"keys":[]})"));

    // Read before the first creation and cut to whole seconds, so a key created within the same
    // second has an equal created_at; hence the check for "not below" instead of "above".
    const std::int64_t before = unix_now();
    const json first = gateway.result("apikeys.create", json{{"name", "ci"}, {"metadata", "m"}});
    // The name is repeated on purpose, since names need not be unique, and the metadata is a
    // number, which is accepted here but listed as null.
    const json second = gateway.result("apikeys.create", json{{"name", "ci"}, {"metadata", 5}});
    const json unnamed =
        gateway.result("apikeys.create", json{{"name", ""}, {"metadata", nullptr}});
    for (const json& created : {first, second, unnamed}) {
        const std::string key = created.at("key");
        // The prefix, then a version-4 UUID's hex digits: version 4, variant 10xx.
        EXPECT_TRUE(
            std::regex_match(key, std::regex("sk-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
            << key;
        EXPECT_EQ(models_status(gateway, key), 200) << "accepted at once";
    }
    EXPECT_EQ(first.at("name"), "ci");
    EXPECT_NE(first.at("key"), second.at("key"));

    const json listed = gateway.result("apikeys.list", json{{"ignored", true}}).at("keys");
    ASSERT_EQ(listed.size(), 3u);
    std::vector<std::string> names;
    for (const json& row : listed) {
        names.push_back(row.at("name"));
        EXPECT_TRUE(row.at("enabled").get<bool>());
        EXPECT_GE(row.at("created_at").get<std::int64_t>(), before);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ci", "ci", ""}));
    const std::string first_key = first.at("key");
    // A key has 35 characters, 3 for "sk-" and 32 hex digits. The mask shows the first 7 and, from
    // index 31 on, the last 4.
    EXPECT_EQ(listed[0].at("masked_key"), first_key.substr(0, 7) + "..." + first_key.substr(31));
    EXPECT_EQ(listed[0].at("metadata"), "m");
    EXPECT_TRUE(listed[1].at("metadata").is_null()) << "only text is kept";
    EXPECT_TRUE(listed[2].at("metadata").is_null());
    // Searches the reply as raw text, so a full key would be found in whichever field it turned
    // up.
    const std::string text = gateway.call("apikeys.list").dump();
    for (const json& created : {first, second, unnamed}) {
        EXPECT_EQ(text.find(created.at("key").get<std::string>()), std::string::npos);
    }

    // Disabling: at once, idempotent, exact text only.
    const std::string second_key = second.at("key");
    // Success is reported even where no row matched, so the reply alone proves nothing; the REST
    // calls and the listing below show what changed.
    for (const std::string& key :
         {second_key, second_key, std::string("sk-never-issued"), " " + first_key + " "}) {
        EXPECT_EQ(gateway.result("apikeys.disable", json{{"key", key}}), (json{{"success", true}}));
    }
    EXPECT_EQ(models_status(gateway, second_key), 401);
    EXPECT_EQ(models_status(gateway, first_key), 200) << "blanks around a key match no row";
    const json after = gateway.result("apikeys.list").at("keys");
    ASSERT_EQ(after.size(), 3u);
    EXPECT_FALSE(after[1].at("enabled").get<bool>()) << "a disabled key stays listed";
    EXPECT_TRUE(after[0].at("enabled").get<bool>());

    struct Case {
        std::string method;
        json params;
        std::string message;
    };
    const std::vector<Case> refused = {
        {"apikeys.create", json::object(), "'name' parameter required"},
        {"apikeys.create", json{{"name", 5}}, "'name' parameter required"},
        {"apikeys.create", json::array({"ci"}), "'name' parameter required"},
        {"apikeys.disable", json::object(), "'key' parameter required"},
        {"apikeys.disable", json{{"key", nullptr}}, "'key' parameter required"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.method + " " + c.params.dump());
        EXPECT_EQ(error_of(gateway.call(c.method, c.params)),
                  (json{{"code", -32602}, {"message", c.message}}));
    }
    // None of the refused creations added a row.
    EXPECT_EQ(gateway.result("apikeys.list").at("keys").size(), 3u);
}

TEST(AdminApiKeysE2E, WithoutAStoreEveryMethodSaysSoFirst) {
    AdminGateway gateway({.client_key = false, .prepare = [](const Sandbox& sandbox) {
                              // A directory where the database file should be: the store
                              // cannot open.
                              std::filesystem::create_directory(sandbox.work() / "apikeys.db");
                          }});
    // The calls carry no parameters, which would give -32602 with a working store; -32603 shows
    // that the store is checked first.
    for (const char* method : {"apikeys.create", "apikeys.list", "apikeys.disable"}) {
        EXPECT_EQ(error_of(gateway.call(method)),
                  json::parse(R"({"code":-32603,"message":"API key manager not available"})"))
            << method;
    }
}

TEST(AdminApiKeysE2E, ALockedDatabaseRefusesACreationAndStoresNothing) {
    // This gateway starts with one key of its own, so "nothing stored" means a count that stays at
    // 1.
    AdminGateway gateway;
    EXPECT_EQ(gateway.result("apikeys.list").at("keys").size(), 1u);
    {
        // A second connection to the server's own database file takes the exclusive lock. The
        // rollback frees it before the last listing reads the table.
        auto holder = middleware::SqliteConnection::open(gateway.key_store_path());
        ASSERT_TRUE(holder);
        ASSERT_TRUE(holder->execute("BEGIN EXCLUSIVE"));
        // The server waits out its busy time-out, then reports the database's own message.
        const json error = error_of(gateway.call("apikeys.create", json{{"name", "late"}}));
        EXPECT_EQ(error.at("code"), -32603);
        EXPECT_EQ(error.at("message"), "database is locked");
        ASSERT_TRUE(holder->execute("ROLLBACK"));
    }
    EXPECT_EQ(gateway.result("apikeys.list").at("keys").size(), 1u);
}

}  // namespace
}  // namespace trevalo::e2e::admin
