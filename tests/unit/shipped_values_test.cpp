// The waits and counts that the shipped binary runs with: the defaults that
// its own call sites take (the tests elsewhere pass shorter ones).
#include <gtest/gtest.h>

#include "commands/sidecar.h"
#include "shell/boot_sidecar.h"

using namespace std::chrono_literals;

TEST(ShippedValues, StartUpProbeLoop) {
  const BootTimings shipped;
  EXPECT_EQ(shipped.attempts, 10);
  EXPECT_EQ(shipped.pause, 3s);
  EXPECT_EQ(shipped.probe_timeout, 3s);
}

TEST(ShippedValues, SidecarCommandWaits) {
  const SidecarCommandTimings shipped;
  EXPECT_EQ(shipped.running_probe_timeout, 2s);
  EXPECT_EQ(shipped.start_wait, 3s);
  EXPECT_EQ(shipped.health_probe_timeout, 3s);
  EXPECT_EQ(shipped.delete_wait, 500ms);
}
