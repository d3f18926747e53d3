/*
 * Covers both ends of a JSON-RPC exchange: decoding a request body, reading named parameters from
 * its `params`, and encoding the result or error that answers it. Decoding is strict about shape
 * but leaves the meaning of the members to later steps. Parameter reading is lenient instead: a
 * value of another type counts as absent and raises no error. The tests share no state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "rpc/params.hpp"
#include "rpc/types.hpp"

namespace trevalo::rpc {
namespace {

TEST(JsonRpcRequestTest, ReadsObjectsAndRefusesEveryOtherShape) {
    // Version "1.0" passes, since decoding checks only that `jsonrpc` is a string. The id may be
    // any JSON value, even an object, and the unknown member `extra` is ignored.
    auto ok = json::decode<JsonRpcRequest>(
        R"({"jsonrpc":"1.0","method":"info","params":[1],"id":{"k":[1]},"extra":{}})");
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_EQ(ok->jsonrpc, "1.0");
    EXPECT_EQ(ok->method, "info");
    EXPECT_EQ(ok->params, nlohmann::json::parse("[1]"));
    EXPECT_EQ(ok->id, nlohmann::json::parse(R"({"k":[1]})"));

    // An explicit null reads like a missing member, so after decoding a null id can't be told from
    // no id.
    auto nulls = json::decode<JsonRpcRequest>(
        R"({"jsonrpc":"2.0","method":"health","params":null,"id":null})");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_FALSE(nulls->params.has_value());
    EXPECT_FALSE(nulls->id.has_value());

    struct Case {
        std::string body;
        std::string message;
        // True only for text that is not complete JSON; the other rows are valid JSON of the wrong
        // shape.
        bool syntax = false;
    };
    // An array is refused whether it holds a batch of requests or the members by position. A
    // repeated member is an error too, so neither `method` silently wins. The last body lacks its
    // closing brace.
    const std::vector<Case> refused = {
        {R"([{"jsonrpc":"2.0","method":"health"}])",
         "invalid type: sequence, expected struct JsonRpcRequest"},
        {R"(["2.0","health"])", "invalid type: sequence, expected struct JsonRpcRequest"},
        {R"("health")", "invalid type: string \"health\", expected struct JsonRpcRequest"},
        {R"({"method":"health"})", "missing field `jsonrpc`"},
        {R"({"jsonrpc":2,"method":"health"})", "invalid type: integer `2`, expected a string"},
        {R"({"jsonrpc":"2.0","method":"a","method":"b"})", "duplicate field `method`"},
        {R"({"jsonrpc":"2.0","method":"health")", "EOF while parsing an object", true},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.body);
        auto result = json::decode<JsonRpcRequest>(c.body);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().is_syntax(), c.syntax);
        // Searches for the text instead of comparing the whole message, so the decoder may put
        // more around it.
        EXPECT_NE(result.error().message.find(c.message), std::string::npos)
            << result.error().message;
    }
}

TEST(JsonRpcResponseTest, WritesItsMembersInOrderAndLeavesAbsentOnesOut) {
    EXPECT_EQ(json::encode(make_response(nlohmann::json(1), nlohmann::json{{"status", "ok"}})),
              R"({"jsonrpc":"2.0","id":1,"result":{"status":"ok"}})");
    // Without an id the key is left out entirely, not written as null.
    EXPECT_EQ(json::encode(make_response(std::nullopt, nlohmann::json::array())),
              R"({"jsonrpc":"2.0","result":[]})");
    // A null result is still a result.
    EXPECT_EQ(json::encode(make_response(nlohmann::json(1.5), nlohmann::json())),
              R"({"jsonrpc":"2.0","id":1.5,"result":null})");
    // An error response has `error` in place of `result` and still repeats the id of the request.
    // The codes are the ones JSON-RPC reserves for these three failures.
    const struct {
        RpcError error;
        std::string text;
    } failures[] = {
        {RpcError::method_not_found("Method 'x' not found"),
         R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method 'x' not found"}})"},
        {RpcError::invalid_params("bad"),
         R"({"jsonrpc":"2.0","id":"a","error":{"code":-32602,"message":"bad"}})"},
        {RpcError::internal_error("broke"),
         R"({"jsonrpc":"2.0","id":"a","error":{"code":-32603,"message":"broke"}})"},
    };
    for (const auto& f : failures) {
        // Wrapping the error in std::unexpected selects the error side of the same make_response
        // that took plain results above.
        EXPECT_EQ(json::encode(make_response(nlohmann::json("a"), std::unexpected(f.error))),
                  f.text);
    }
}

TEST(ParamsTest, ReadsEachKindByNameAndTakesOtherTypesAsAbsent) {
    const auto params = nlohmann::json::parse(
        R"({"s":"x","empty":"","n":2.5,"neg":-3,"big":18446744073709551615,"huge":1e30,
            "whole":4,"fraction":4.0,"b":true,"null":null,"list":[1]})");
    const Params p(params);
    EXPECT_EQ(p.text("s"), "x");
    EXPECT_EQ(p.text("empty"), "");
    // The parameter exists but is a number, and text() does not convert it.
    EXPECT_EQ(p.text("n"), std::nullopt);
    EXPECT_EQ(p.text("S"), std::nullopt) << "names are case-sensitive";
    EXPECT_EQ(p.number("n"), 2.5);
    EXPECT_EQ(p.number("neg"), -3.0);
    EXPECT_EQ(p.number("s"), std::nullopt);
    // A count must be written as a non-negative integer. `4` is taken, but `4.0` is not, although
    // the two are equal in value; 18446744073709551615 is the largest that fits 64 bits.
    EXPECT_EQ(p.count("whole"), 4u);
    EXPECT_EQ(p.count("big"), 18446744073709551615u);
    for (const char* not_a_count : {"neg", "fraction", "n", "huge", "s", "null", "missing"}) {
        EXPECT_EQ(p.count(not_a_count), std::nullopt) << not_a_count;
    }
    EXPECT_EQ(p.boolean("b"), true);
    EXPECT_EQ(p.boolean("whole"), std::nullopt);
    // get() tells a null parameter from a missing one: the first gives a pointer to a null value,
    // the second a null pointer. The typed readers give nullopt for both.
    ASSERT_NE(p.get("null"), nullptr);
    EXPECT_TRUE(p.get("null")->is_null());
    EXPECT_EQ(p.get("missing"), nullptr);

    // Params that are not an object lack every parameter.
    const auto array = nlohmann::json::parse(R"([{"s":"x"}])");
    // The lookup does not descend into the array, even though its only element is an object that
    // has `s`.
    EXPECT_EQ(Params(array).get("s"), nullptr);
    EXPECT_EQ(Params(nlohmann::json(5)).count("s"), std::nullopt);
}

}  // namespace
}  // namespace trevalo::rpc
