// The gateway ignores SIGPIPE for its whole life, so a write to a child that has gone fails with
// EPIPE instead of ending the process; so does this test program.

#include <signal.h>

#include <gtest/gtest.h>

namespace {

class IgnoreSigpipe : public ::testing::Environment {
  public:
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

[[maybe_unused]] ::testing::Environment* const kIgnoreSigpipe =
    ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

}  // namespace
