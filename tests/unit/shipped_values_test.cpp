// The waits and counts that the shipped binary runs with: the defaults that
// its own call sites take (the tests elsewhere pass shorter ones).
#include <gtest/gtest.h>

#include <vector>

#include "commands/download_task.h"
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

TEST(ShippedValues, DownloadRetries) {
  const DownloadSettings shipped;
  EXPECT_EQ(shipped.retries, 5);
  std::vector<std::chrono::milliseconds> pauses;
  for (int retry = 1; retry <= shipped.retries; ++retry) pauses.push_back(retry_pause(shipped.first_retry_pause, retry));
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s}));
  EXPECT_EQ(shipped.http.connect_timeout, 30s);
  EXPECT_EQ(shipped.http.read_timeout, 300s);
}
