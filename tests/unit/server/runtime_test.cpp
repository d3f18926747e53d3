#include "runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "diag/capture.hpp"
#include "diag/unexpected.hpp"

namespace trevalo::server {
namespace {

// A handler that throws ends only itself: the worker reports it (a cancellation excepted) and
// goes on running the loop.
TEST(Runtime, AThrowingHandlerIsReportedAndTheLoopGoesOn) {
    struct Case {
        std::string name;
        std::function<void()> handler;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"a fault",
         [] { throw std::runtime_error("handler broke"); },
         {"Unexpected exception in worker loop: handler broke"}},
        {"a cancellation",
         [] { throw boost::system::system_error(boost::asio::error::operation_aborted); },
         {}},
    };
    auto runtime = Runtime::start(1);
    ASSERT_TRUE(runtime) << runtime.error();
    diag::ScopedCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        const std::uint64_t before = diag::unexpected_exception_count();
        std::promise<void> ran_after;
        // One worker runs the two in order: the second shows the loop survived the first.
        boost::asio::post((*runtime)->executor(), c.handler);
        boost::asio::post((*runtime)->executor(), [&] { ran_after.set_value(); });
        ran_after.get_future().wait();
        std::vector<std::string> messages;
        for (const auto& event : capture.events()) {
            EXPECT_EQ(event.level, diag::Level::Error);
            EXPECT_EQ(event.target, "nimbra_trevalo_server::runtime");
            messages.push_back(event.message);
        }
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(diag::unexpected_exception_count(), before + c.messages.size());
    }
    (*runtime)->shutdown();
}

}  // namespace
}  // namespace trevalo::server
