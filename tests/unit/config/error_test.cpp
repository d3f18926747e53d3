/*
 * Checks how an error with a chain of causes is built and turned into report text. One test
 * renders ready-made errors and compares the whole report; the other grows a chain by wrapping and
 * reads its parts back.
 */
#include "config/error.hpp"

#include <gtest/gtest.h>

namespace trevalo::config {
namespace {

TEST(ErrorReport, RendersTheCauseChain) {
    struct Case {
        ContextError error;
        std::string text;
    };
    // A single cause is printed bare, two or more are numbered from 0, and the further lines of a
    // cause are indented to stand under its first.
    const std::vector<Case> cases = {
        {ContextError("Invalid routing strategy: x"), "Error: Invalid routing strategy: x\n"},
        {ContextError("Invalid PORT", {"invalid digit found in string"}),
         "Error: Invalid PORT\n\nCaused by:\n    invalid digit found in string\n"},
        {ContextError("outer", {"middle", "inner"}),
         "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n"},
        // A cause that spans lines stays one entry of the list.
        {ContextError("outer", {"line one\nline two"}),
         "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
        {ContextError("outer", {"a\nb", "c"}),
         "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_error_report(c.error), c.text);

    // Eleven causes give a last index of 10. Numbers are right-aligned, so two digits have three
    // spaces before them where one digit has four.
    std::vector<std::string> eleven(11, "x");
    const auto numbered = render_error_report(ContextError("m", eleven));
    EXPECT_NE(numbered.find("\n   10: x\n"), std::string::npos) << numbered;
}

TEST(ErrorReport, WrapPutsTheOldMessageFirstAmongTheCauses) {
    // Each wrap moves the current message to the front of the causes, so they read from newest to
    // oldest.
    const auto error = ContextError("No such file or directory")
                           .wrap("Failed to read config file: m.yml")
                           .wrap("Failed to load registry");
    EXPECT_EQ(error.message(), "Failed to load registry");
    EXPECT_EQ(error.causes(), (std::vector<std::string>{"Failed to read config file: m.yml",
                                                        "No such file or directory"}));
}

}  // namespace
}  // namespace trevalo::config
