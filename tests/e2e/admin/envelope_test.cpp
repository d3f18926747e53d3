// The JSON-RPC envelope of /rpc through the server binary: what is read, what is echoed, what is
// refused in plain text before any method runs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/admin/admin_gateway.hpp"

namespace trevalo::e2e::admin {
namespace {

// Posts bodies to the RPC endpoint and compares the replies: one test covers envelopes that are
// read and answered with status 200, the other covers requests refused in plain text with a 4xx
// status. Both share one gateway, started before the first test of the suite and deleted after the
// last, which saves a server start per test. That works because the calls made here are health
// calls, unknown methods and refusals, so no test depends on what another left behind.
class EnvelopeE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { gateway_ = new AdminGateway(); }
    static void TearDownTestSuite() {
        delete gateway_;
        gateway_ = nullptr;
    }
    // Static because the suite-wide set-up runs without a fixture object, while each test gets a
    // fixture object of its own.
    static AdminGateway* gateway_;
};

AdminGateway* EnvelopeE2E::gateway_ = nullptr;

TEST_F(EnvelopeE2E, AnswersEveryBodyWithTheReplyOrTheRefusalItDeserves) {
    const std::string auth = AdminGateway::bearer(kStaticToken);
    // The tail of a reply: it closes both the result and the outer object. Each case puts the head
    // before it, with or without an id.
    const std::string ok = R"("result":{"status":"ok"}})";
    const std::string not_found = R"("error":{"code":-32601,"message":"Method '{}' not found"}})";
    // Fills the method name into a copy of the template. The first "{}" in it is the placeholder,
    // as the other opening brace is followed by a quote; "nope" gives "Method 'nope' not found".
    const auto missing = [&](const std::string& name) {
        std::string text = not_found;
        text.replace(text.find("{}"), 2, name);
        return text;
    };
    struct Case {
        std::string name;
        std::string body;
        std::string reply;  // exact JSON reply with status 200
    };
    // The id comes back with the JSON type it was sent with. A null or absent id drops the key
    // from the reply, but a reply is still sent. The jsonrpc text is not checked, and the answer
    // says "2.0" even to "1.0". Method names are case-sensitive and may carry the prefix "rpc.",
    // so "rpc.health" runs health, while "rpc." alone is unknown and reported as written.
    const std::vector<Case> cases = {
        {"integer id", R"({"jsonrpc":"2.0","method":"health","id":1})",
         R"({"jsonrpc":"2.0","id":1,)" + ok},
        {"text id", R"({"jsonrpc":"2.0","method":"health","id":"abc"})",
         R"({"jsonrpc":"2.0","id":"abc",)" + ok},
        {"object id", R"({"jsonrpc":"2.0","method":"health","id":{"k":[1]}})",
         R"({"jsonrpc":"2.0","id":{"k":[1]},)" + ok},
        {"fractional id", R"({"jsonrpc":"2.0","method":"health","id":1.5})",
         R"({"jsonrpc":"2.0","id":1.5,)" + ok},
        {"negative id", R"({"id":-7,"method":"health","jsonrpc":"2.0"})",
         R"({"jsonrpc":"2.0","id":-7,)" + ok},
        {"boolean id", R"({"jsonrpc":"2.0","method":"health","id":false})",
         R"({"jsonrpc":"2.0","id":false,)" + ok},
        {"null id", R"({"jsonrpc":"2.0","method":"health","id":null})",
         R"({"jsonrpc":"2.0",)" + ok},
        {"no id", R"({"jsonrpc":"2.0","method":"health"})", R"({"jsonrpc":"2.0",)" + ok},
        {"any jsonrpc text", R"({"jsonrpc":"1.0","method":"rpc.health","id":2})",
         R"({"jsonrpc":"2.0","id":2,)" + ok},
        {"unknown keys skipped", R"({"jsonrpc":"","method":"health","id":3,"x":[{}]})",
         R"({"jsonrpc":"2.0","id":3,)" + ok},
        {"params null", R"({"jsonrpc":"2.0","method":"health","params":null,"id":4})",
         R"({"jsonrpc":"2.0","id":4,)" + ok},
        {"params array", R"({"jsonrpc":"2.0","method":"health","params":[1,2],"id":5})",
         R"({"jsonrpc":"2.0","id":5,)" + ok},
        {"params object", R"({"jsonrpc":"2.0","method":"health","params":{"a":1},"id":6})",
         R"({"jsonrpc":"2.0","id":6,)" + ok},
        {"capitals", R"({"jsonrpc":"2.0","method":"HEALTH","id":7})",
         R"({"jsonrpc":"2.0","id":7,)" + missing("HEALTH")},
        {"empty name", R"({"jsonrpc":"2.0","method":"","id":8})",
         R"({"jsonrpc":"2.0","id":8,)" + missing("")},
        {"prefix", R"({"jsonrpc":"2.0","method":"rpc.","id":9})",
         R"({"jsonrpc":"2.0","id":9,)" + missing("rpc.")},
        {"a letter added", R"({"jsonrpc":"2.0","method":"models.lists","id":10})",
         R"({"jsonrpc":"2.0","id":10,)" + missing("models.lists")},
        {"not found without id", R"({"jsonrpc":"2.0","method":"nope"})",
         R"({"jsonrpc":"2.0",)" + missing("nope")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = gateway_->post_rpc(c.body, auth);
        // An unknown method is an error inside the envelope, so its HTTP status is 200 too.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.headers.get("content-type"), "application/json");
        // Compared as text, not as parsed JSON, which also fixes the order of the keys and the
        // absence of blanks.
        EXPECT_EQ(reply.body, c.reply);
    }
}

TEST_F(EnvelopeE2E, RefusesBodiesItCannotReadInPlainText) {
    const std::string auth = AdminGateway::bearer(kStaticToken);
    struct Case {
        std::string name;
        std::string content_type;
        std::string body;
        int status;
        std::string prefix;
        std::string detail;  // found in the reason
    };
    const std::string deserialize = "Failed to deserialize the JSON body into the target type: ";
    // The status tells how far the body got: 415 for a content type that is not JSON, 400 for text
    // that does not parse, 422 for valid JSON of the wrong shape. A type ending in "+json" passes
    // the first step. Batches are not supported, and an array of the field values is refused as
    // well.
    const std::vector<Case> cases = {
        {"no JSON type", "text/plain", R"({"jsonrpc":"2.0","method":"health"})", 415,
         "Expected request with `Content-Type: application/json`", ""},
        {"not JSON", "application/json", "{nope", 400,
         "Failed to parse the request body as JSON: ", ""},
        {"cut short", "application/json", R"({"jsonrpc":"2.0","method":)", 400,
         "Failed to parse the request body as JSON: ", ""},
        {"suffix type is JSON", "application/rpc+json", R"({"jsonrpc":"2.0"})", 422, deserialize,
         "missing field `method`"},
        {"no jsonrpc", "application/json", R"({"method":"health","id":1})", 422, deserialize,
         "missing field `jsonrpc`"},
        {"method not text", "application/json", R"({"jsonrpc":"2.0","method":1})", 422, deserialize,
         "method"},
        {"key repeated", "application/json", R"({"jsonrpc":"2.0","method":"a","method":"b"})", 422,
         deserialize, "duplicate field `method`"},
        {"not an object", "application/json", "5", 422, deserialize, "struct JsonRpcRequest"},
        {"batch", "application/json", R"([{"jsonrpc":"2.0","method":"health","id":1}])", 422,
         deserialize, "struct JsonRpcRequest"},
        {"array of the fields", "application/json", R"(["2.0","health"])", 422, deserialize,
         "struct JsonRpcRequest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The head is put together here because the content type differs from case to case.
        const Reply reply = gateway_->admin(
            "POST", "/rpc", "Content-Type: " + c.content_type + "\r\n" + auth, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8");
        EXPECT_TRUE(reply.body.starts_with(c.prefix)) << reply.body;
        // An empty detail is found at position 0 of any text, so such a case checks the prefix
        // alone.
        EXPECT_NE(reply.body.find(c.detail), std::string::npos) << reply.body;
    }

    // 2,097,153 blanks, one byte more than 2 MiB. Blanks alone are no JSON either, so 413 instead
    // of 400 shows that the length is checked before parsing.
    const Reply too_big = gateway_->post_rpc(std::string(2 * 1024 * 1024 + 1, ' '), auth);
    EXPECT_EQ(too_big.status, 413);
    EXPECT_EQ(too_big.body, "Failed to buffer the request body: length limit exceeded");

    // Sent with a valid token, because without one the answer would be 401.
    const Reply get = gateway_->admin("GET", "/rpc", auth);
    EXPECT_EQ(get.status, 405) << "another method, after the credential check";
    EXPECT_EQ(get.headers.get("allow"), "POST");
}

}  // namespace
}  // namespace trevalo::e2e::admin
