/*
 * Turns configuration text into McpServerConfig values. Decoding first fills private types, a File
 * of Entry items with their Variables, guided by the Record and Codec specialisations below;
 * parse_config_file then moves the result into the public type. The specialisations must stay
 * ahead of the decode call, since a template may not be specialised after it was implicitly
 * instantiated. No state outlives a call.
 */
#include "mcp/config_file.hpp"

#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "json/codec.hpp"

namespace trevalo::mcp {

namespace {

// "env": an object whose values are texts; a name given twice keeps its last value.
struct Variables {
    std::map<std::string, std::string> values;
};

struct Entry {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    Variables env;
};

struct File {
    std::vector<Entry> servers;
};

}  // namespace

}  // namespace trevalo::mcp

namespace trevalo::json {

template <>
struct Codec<mcp::Variables> {
    static Status read(Reader& reader, mcp::Variables& out) {
        auto token = reader.next();
        if (!token) return std::unexpected(std::move(token.error()));
        if (token->kind != Kind::Object) {
            return std::unexpected(reader.invalid_type(*token, "a map"));
        }
        for (;;) {
            auto key = reader.next_key();
            if (!key) return std::unexpected(std::move(key.error()));
            // A read that succeeds without a key is the end of the object, so an object with no
            // members leaves the map empty.
            if (!*key) return {};
            std::string name(**key);
            std::string value;
            if (auto status = read_string(reader, value); !status) {
                // Adds the variable's name to the error's path, so the error tells which value was
                // wrong.
                status.error().prepend_key(name);
                return status;
            }
            // A plain insert would keep the first value; here A=1 followed by A=2 ends as 2.
            out.values.insert_or_assign(std::move(name), std::move(value));
        }
    }
};

template <>
struct Record<mcp::Entry> {
    static constexpr std::string_view name = "McpServerConfig";
    static constexpr auto fields = std::tuple{
        required("name", &mcp::Entry::name),
        required("command", &mcp::Entry::command),
        defaulted("args", &mcp::Entry::args),
        defaulted("env", &mcp::Entry::env),
    };
};

template <>
struct Record<mcp::File> {
    static constexpr std::string_view name = "McpConfig";
    static constexpr auto fields = std::tuple{
        required("mcpServers", &mcp::File::servers),
    };
};

}  // namespace trevalo::json

namespace trevalo::mcp {

std::expected<std::vector<McpServerConfig>, json::Error> parse_config_file(std::string_view text) {
    auto file = json::decode<File>(text);
    if (!file) return std::unexpected(std::move(file.error()));
    std::vector<McpServerConfig> servers;
    servers.reserve(file->servers.size());
    // Taken by non-const reference: through a const one the moves below would copy.
    for (Entry& entry : file->servers) {
        servers.push_back(McpServerConfig{
            .name = std::move(entry.name),
            .command = std::move(entry.command),
            .args = std::move(entry.args),
            .env = std::move(entry.env.values),
        });
    }
    return servers;
}

}  // namespace trevalo::mcp
