/*
 * Builds the display text of a provider error. The alternative held in the variant selects an
 * overload of the visitor, which puts that kind's prefix before the held text.
 */
#include "providers/errors.hpp"

namespace trevalo::providers {

namespace {

// Needs an overload for each alternative of ProviderError::Value, or the std::visit below does not
// compile. Serialization holds a structured error, so it is rendered first.
struct Display {
    std::string operator()(const ProviderError::Api& e) const { return "API error: " + e.text; }
    std::string operator()(const ProviderError::RateLimited& e) const {
        return "Rate limited: " + e.text;
    }
    std::string operator()(const ProviderError::Authentication& e) const {
        return "Authentication error: " + e.text;
    }
    std::string operator()(const ProviderError::ModelNotFound& e) const {
        return "Model not found: " + e.text;
    }
    std::string operator()(const ProviderError::Request& e) const {
        return "Request error: " + e.text;
    }
    std::string operator()(const ProviderError::Serialization& e) const {
        return "Serialization error: " + e.error.to_string();
    }
    std::string operator()(const ProviderError::Other& e) const {
        return "Other error: " + e.message;
    }
};

}  // namespace

std::string ProviderError::to_string() const {
    return std::visit(Display{}, value);
}

}  // namespace trevalo::providers
