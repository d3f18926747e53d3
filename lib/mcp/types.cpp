/*
 * Turns a server's status into the text shown to admins, adding the stored failure only in the
 * Error state.
 */
#include "mcp/types.hpp"

namespace trevalo::mcp {

std::string status_text(const ServerStatus& status) {
    switch (status.state) {
        case ServerState::Starting:
            return "starting";
        case ServerState::Running:
            return "running";
        case ServerState::Error:
            return "error: " + status.failure;
    }
    // Reached only by a value outside the enumerators.
    return {};
}

}  // namespace trevalo::mcp
