// The start-up probe loop with the shipped counts and waits: every pause and
// every probe in order, for a sidecar ready at each attempt and for none.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "../support/headless_app.h"
#include "../support/stderr_capture.h"
#include "shell/boot_sidecar.h"
#include "platform/debug_text.h"

using Lines = std::vector<std::string>;

namespace {

TEST(BootSidecar, ShippedLoopPausesThenProbesUntilReadyOrTenTimes) {
  test_support::HeadlessApp headless("boot");
  std::filesystem::create_directories(headless.data_dir);
  // An executable that starts and ends at once: the probes are the test's own.
  const std::filesystem::path executable = headless.data_dir / "litert-sidecar.exe";
  std::ofstream(executable) << "#!/bin/sh\nexit 0\n";
  ::chmod(executable.c_str(), 0755);

  for (int ready_at = 0; ready_at <= 10; ++ready_at) {  // 0: never ready
    SCOPED_TRACE(ready_at == 0 ? "never ready" : "ready at attempt " + std::to_string(ready_at));
    StderrCapture captured;
    // Each step with the number of diagnostic lines written before it.
    Lines steps;
    int probes = 0;
    BootTimings shipped;
    shipped.pause_thread = [&](std::chrono::milliseconds wait) {
      steps.push_back("pause " + std::to_string(wait.count()) + " after " + std::to_string(captured.lines().size()));
    };
    shipped.probe = [&](std::chrono::milliseconds timeout) {
      steps.push_back("probe " + std::to_string(timeout.count()) + " after " + std::to_string(captured.lines().size()));
      return ++probes == ready_at;
    };
    boot_sidecar(headless.app, headless.data_dir, shipped);
    Lines lines = captured.lines();
    captured.restore();

    Lines expected_steps;
    for (int attempt = 1; attempt <= (ready_at == 0 ? 10 : ready_at); ++attempt) {
      expected_steps.insert(expected_steps.end(), {"pause 3000 after 2", "probe 3000 after 2"});
    }
    EXPECT_EQ(steps, expected_steps);
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "[zorla-desktop] Starting sidecar: " + platform::path_debug_text(executable));
    EXPECT_EQ(lines[1].rfind("[zorla-desktop] Sidecar started (PID ", 0), 0u) << lines[1];
    // A headless application has no window "main": nothing is navigated.
    EXPECT_EQ(lines[2], ready_at == 0 ? "[zorla-desktop] Sidecar health: FAILED after 30s"
                                      : "[zorla-desktop] Sidecar health: OK (attempt " + std::to_string(ready_at) + ")");
  }
}

}  // namespace
