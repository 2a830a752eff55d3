#include <gtest/gtest.h>

#include <thread>

#include "fixtures/RunProgram.h"

// Run only by ctest's own check of the threaded-test check (tests/CMakeLists.txt): each
// starts a thread or the program without declaring it, which must fail the test.
namespace threaded_check_probe_test {

TEST(ThreadedCheckProbe, DISABLED_StartsAThread) {
  std::thread t([] {});
  t.join();
}

TEST(ThreadedCheckProbe, DISABLED_RunsTheProgram) { RunProgram(NV_BINARY, {"--no-such-option"}); }

}  // namespace threaded_check_probe_test
