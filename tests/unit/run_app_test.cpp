// run_app's own failure roads, each in a child process of its own: the exit
// code and the lines on standard error. No display: the build is the last
// step these reach.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "../support/sanitizer.h"
#include "run_app.h"
#include "platform/stop.h"

namespace {

// Runs run_app as the program's entry does.
void run_as_main(AppPieces pieces = {}) {
  platform::run_guarded_on_main([&] { run_app(std::move(pieces)); });
}

void without_display() {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
}

// Leaves the process a few MiB of address space more than it uses: less than
// an 8 MiB thread stack needs.
void leave_too_little_address_space() {
  std::ifstream status("/proc/self/status");
  std::string line;
  unsigned long used_kib = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) used_kib = std::stoul(line.substr(7));
  }
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = (used_kib + 3 * 1024) * 1024;
  ::setrlimit(RLIMIT_AS, &limit);
}

class RunApp : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

TEST_F(RunApp, ConfigurationThreadThatCannotStartStopsWith101) {
  if (test_support::kUnderSanitizer) GTEST_SKIP() << "a sanitizer's shadow memory leaves no address-space limit to set";
  EXPECT_EXIT(
      {
        without_display();
        leave_too_little_address_space();
        run_as_main();
      },
      ::testing::ExitedWithCode(101),
      "^unable to create thread with 8MiB stack: Resource temporarily unavailable \\(os error 11\\)\n$");
}

TEST_F(RunApp, ConfigurationThreadThatEndsAbnormallyExitsWith101) {
  AppPieces failing;
  failing.context_thread_main = [](std::unique_ptr<platform::AssetTable>) -> platform::AppContext {
    platform::stop("configuration failed");
  };
  EXPECT_EXIT(run_as_main(std::move(failing)), ::testing::ExitedWithCode(101),
              "^configuration failed\n"
              "failed to create the application context: the configuration thread ended abnormally\n$");
}

TEST_F(RunApp, BuildWithoutDisplayStopsWith101) {
  EXPECT_EXIT(
      {
        without_display();
        run_as_main();
      },
      ::testing::ExitedWithCode(101), "^error while building the application: cannot open the display\n$");
}
