// The start-up thread's body against the substitute sidecar and real files.
#include <gtest/gtest.h>

#include "shell/boot_sidecar.h"
#include "platform/debug_text.h"
#include "platform/stop.h"
#include "sidecar_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;
using Lines = std::vector<std::string>;

namespace {

// Shortened waits for the tests that do not watch the loop itself; the failure line still reads
// "after 30s", since its text does not follow these values.
const BootTimings kQuick{300ms, 1000ms, 10};

class SidecarBootPort9379 : public SidecarFixture {
 protected:
  // Only the lines written during boot_sidecar are kept. The capture is restored before returning,
  // so failure messages from the test body reach the real standard error again.
  Lines boot(const fs::path& data_dir, BootTimings timings = kQuick) {
    StderrCapture capture;
    boot_sidecar(app_, data_dir, timings);
    capture.restore();
    return capture.lines();
  }

  // Dereferences stored_pid(), so a test calls it only once a stored pid has been asserted; the
  // failure tests never call it.
  std::string started_line() { return "[zorla-desktop] Sidecar started (PID " + std::to_string(*stored_pid()) + ")"; }
  // The path goes through path_debug_text, which quotes it and escapes tabs, line ends, quotes and
  // backslashes, as the escaping test spells out.
  std::string starting_line() { return "[zorla-desktop] Starting sidecar: " + platform::path_debug_text(executable_); }
  // The pending update sits beside the executable, under the same name with ".new" appended.
  fs::path pending() const { return fs::path(executable_.string() + ".new"); }

  // read_proc_file reads any file, not only ones under /proc; a file that cannot be opened reads
  // as an empty string.
  static std::string contents(const fs::path& path) { return read_proc_file(path.string()); }
};

TEST_F(SidecarBootPort9379, ReadyAtOnceAnswersAttemptOneAndStoresTheSidecar) {
  install_sidecar(executable_);
  Lines lines = boot(data_dir_);
  ASSERT_TRUE(stored_pid().has_value());
  // A headless application has no window "main": no navigation line.
  EXPECT_EQ(lines, (Lines{starting_line(), started_line(), "[zorla-desktop] Sidecar health: OK (attempt 1)"}));
  // Checks that the stored pid runs the installed file itself, and that it is the only process
  // carrying this test's marker.
  int pid = static_cast<int>(*stored_pid());
  EXPECT_TRUE(is_running(pid));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), executable_);
  EXPECT_EQ(marked_processes(mark_), std::vector<int>{pid});
  // Output and error discarded, input shared with the application.
  auto stream = [pid](int fd) {
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).string();
  };
  EXPECT_EQ(stream(1), "/dev/null");
  EXPECT_EQ(stream(2), "/dev/null");
  EXPECT_EQ(stream(0), fs::read_symlink("/proc/self/fd/0").string());
}

TEST_F(SidecarBootPort9379, PendingUpdateReplacesExecutableOrBecomesIt) {
  // The same boot runs twice: once with a stale executable to be replaced, and once with none, so
  // the pending file becomes the executable.
  for (bool with_executable : {true, false}) {
    SCOPED_TRACE(with_executable ? "executable present" : "executable absent");
    if (with_executable) std::ofstream(executable_) << "old build";
    install_sidecar(pending());

    Lines lines = boot(data_dir_);
    ASSERT_TRUE(stored_pid().has_value());
    EXPECT_EQ(lines, (Lines{"[zorla-desktop] Found pending update: " + platform::path_debug_text(pending()),
                            "[zorla-desktop] Applied sidecar update", starting_line(), started_line(),
                            "[zorla-desktop] Sidecar health: OK (attempt 1)"}));
    EXPECT_FALSE(fs::exists(pending()));
    EXPECT_EQ(contents(executable_), contents(kSubstituteSidecar));

    // Ends this round's sidecar and waits until the port stops answering. Without this, the next
    // round's first probe would find the old copy ready. Removing the executable makes the second
    // round start with none present.
    kill_marked(mark_);
    ASSERT_TRUE(eventually([] { return !probe_sidecar(200ms); }));
    fs::remove(executable_);
  }
}

TEST_F(SidecarBootPort9379, PendingUpdateWhileTheOldSidecarRunsStaysAndTheOldOneIsUndisturbed) {
  install_sidecar(executable_);
  // A sidecar is already running from the executable when the pending file appears.
  auto old = platform::spawn_process(sidecar_command(executable_));
  ASSERT_TRUE(old.ok());
  // Waits until the old copy listens, so the boot's first probe is answered at once.
  ASSERT_TRUE(eventually([] { return probe_sidecar(200ms); }));
  std::ofstream(pending()) << "new build";

  Lines lines = boot(data_dir_);
  ASSERT_TRUE(stored_pid().has_value());
  EXPECT_EQ(lines, (Lines{"[zorla-desktop] Found pending update: " + platform::path_debug_text(pending()),
                          "[zorla-desktop] Failed to apply sidecar update",
                          starting_line(), started_line(), "[zorla-desktop] Sidecar health: OK (attempt 1)"}));
  // The update stays pending and the executable is unchanged, yet boot still starts a second copy
  // from it. The old copy keeps running from the same file.
  EXPECT_EQ(contents(pending()), "new build");
  EXPECT_EQ(contents(executable_), contents(kSubstituteSidecar));
  EXPECT_TRUE(is_running(old->pid()));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(old->pid()) + "/exe"), executable_);
}

TEST_F(SidecarBootPort9379, PendingUpdateOntoAFolderFailsAndTheFolderCannotStart) {
  // A folder stands where the executable should be: the update cannot replace it, and starting it
  // fails with EACCES (13).
  fs::create_directories(executable_ / "inside");
  std::ofstream(pending()) << "new build";
  Lines lines = boot(data_dir_);
  EXPECT_EQ(lines, (Lines{"[zorla-desktop] Found pending update: " + platform::path_debug_text(pending()),
                          "[zorla-desktop] Failed to apply sidecar update", starting_line(),
                          "[zorla-desktop] Failed to start sidecar: Permission denied (os error 13)"}));
  EXPECT_EQ(contents(pending()), "new build");
  EXPECT_TRUE(fs::is_directory(executable_ / "inside"));
  EXPECT_FALSE(stored_pid().has_value());
}

TEST_F(SidecarBootPort9379, MissingSidecarOrDataFolderWritesOneLineAndStartsNothing) {
  const Lines skipped{"[zorla-desktop] Sidecar not found, skipping auto-start"};
  // A missing executable and a missing data folder give the same single line.
  EXPECT_EQ(boot(data_dir_), skipped);
  EXPECT_EQ(boot(root_ / "no-such-folder"), skipped);

  // An empty data folder looks at no file, even with a sidecar installed.
  install_sidecar(executable_);
  install_sidecar(pending());
  // An empty path skips everything: the pending file is not applied and no process is started.
  EXPECT_EQ(boot(fs::path()), skipped);
  EXPECT_TRUE(fs::exists(pending()));
  EXPECT_FALSE(stored_pid().has_value());
  EXPECT_TRUE(marked_processes(mark_).empty());
}

TEST_F(SidecarBootPort9379, ExecutableThatCannotRunReportsTheSystemError) {
  std::ofstream(executable_) << "not a program";
  ::chmod(executable_.c_str(), 0644);
  EXPECT_EQ(boot(data_dir_), (Lines{starting_line(), "[zorla-desktop] Failed to start sidecar: Permission denied (os error 13)"}));
  EXPECT_FALSE(stored_pid().has_value());
}

TEST_F(SidecarBootPort9379, PathInTheLineEscapesWhatCannotBePrinted) {
  // A tab and a line end in the data folder's path are written as \t and \n.
  const fs::path folder = root_ / "tab\there \"q\" \\\nnext";
  fs::create_directories(folder);
  std::ofstream(folder / kSidecarFileName) << "not a program";
  EXPECT_EQ(boot(folder),
            (Lines{"[zorla-desktop] Starting sidecar: \"" + root_.string() +
                       R"(/tab\there \"q\" \\\nnext/litert-sidecar.exe")",
                   "[zorla-desktop] Failed to start sidecar: Permission denied (os error 13)"}));
}

TEST_F(SidecarBootPort9379, NeverReadyGivesUpAfterTheLastProbeAndKeepsTheSidecar) {
  install_sidecar(executable_);
  ::setenv("SIDECAR_LISTEN_DELAY_MS", "600000", 1);
  Lines lines = boot(data_dir_, BootTimings{40ms, 100ms, 10});

  ASSERT_TRUE(stored_pid().has_value());
  // The sidecar is stored once spawned; health failing does not end or release it.
  EXPECT_EQ(lines, (Lines{starting_line(), started_line(), "[zorla-desktop] Sidecar health: FAILED after 30s"}));
  EXPECT_TRUE(is_running(static_cast<int>(*stored_pid())));
}

// The shipped loop, its waits watched: a pause of 3 s, then a probe of 3 s,
// at most ten times; the first ready probe ends it.
TEST_F(SidecarBootPort9379, ShippedLoopPausesThenProbesAtMostTenTimes) {
  install_sidecar(executable_);
  ::setenv("SIDECAR_LISTEN_DELAY_MS", "600000", 1);
  struct Case {
    // With ready_at 4, probes one to three return false and the fourth returns true, so four
    // pause-and-probe pairs are expected and the line reads "OK (attempt 4)". With ready_at 11, no
    // probe returns true within the ten allowed, so this case expects ten pairs and "FAILED after
    // 30s".
    int ready_at;  // the probe that first finds it ready; 0 for none
    int probes;
    std::string last_line;
  } cases[] = {
      {0, 10, "[zorla-desktop] Sidecar health: FAILED after 30s"},
      {1, 1, "[zorla-desktop] Sidecar health: OK (attempt 1)"},
      {4, 4, "[zorla-desktop] Sidecar health: OK (attempt 4)"},
      {10, 10, "[zorla-desktop] Sidecar health: OK (attempt 10)"},
      {11, 10, "[zorla-desktop] Sidecar health: FAILED after 30s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ready at probe " + std::to_string(c.ready_at));
    Lines steps;
    int probes = 0;
    BootTimings shipped;
    // Only the two hooks are replaced. The durations they receive are still the shipped defaults,
    // which the expected "3000" steps check.
    shipped.pause_thread = [&](std::chrono::milliseconds d) { steps.push_back("pause " + std::to_string(d.count())); };
    shipped.probe = [&](std::chrono::milliseconds d) {
      steps.push_back("probe " + std::to_string(d.count()));
      return ++probes == c.ready_at;
    };
    Lines lines = boot(data_dir_, shipped);

    Lines expected;
    for (int i = 0; i < c.probes; ++i) expected.insert(expected.end(), {"pause 3000", "probe 3000"});
    EXPECT_EQ(steps, expected);
    // The three lines are the starting line, the started line and the health line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], c.last_line);
    // Each case spawns its own copy; ending it keeps copies from piling up across the five cases.
    kill_marked(mark_);
  }
}

TEST_F(SidecarBootPort9379, LateSidecarIsFoundByALaterAttempt) {
  install_sidecar(executable_);
  ::setenv("SIDECAR_LISTEN_DELAY_MS", "700", 1);
  Lines lines = boot(data_dir_, BootTimings{200ms, 100ms, 10});
  ASSERT_EQ(lines.size(), 3u);
  int attempt = 0;
  ASSERT_EQ(std::sscanf(lines[2].c_str(), "[zorla-desktop] Sidecar health: OK (attempt %d)", &attempt), 1) << lines[2];
  EXPECT_GT(attempt, 1);
  EXPECT_LE(attempt, 10);
}

TEST_F(SidecarBootPort9379, EarlierSidecarOnThePortAnswersAndANewCopyIsStoredAnyway) {
  install_sidecar(executable_);
  auto earlier = platform::spawn_process(sidecar_command(executable_));
  ASSERT_TRUE(earlier.ok());
  ASSERT_TRUE(eventually([] { return probe_sidecar(200ms); }));

  // An older record is released, not ended.
  auto older = platform::spawn_process(platform::ProcessCommand{"sleep", {"300"}});
  ASSERT_TRUE(older.ok());
  int older_pid = older->pid();
  {
    auto guard = platform::acquire_lock(state_->sidecar_process);
    *guard = std::move(*older);
  }

  Lines lines = boot(data_dir_);
  ASSERT_TRUE(stored_pid().has_value());
  // The port already answers, yet boot still spawns and stores a third process. It neither ends
  // the earlier sidecar nor the replaced record.
  EXPECT_NE(static_cast<int>(*stored_pid()), earlier->pid());
  EXPECT_NE(static_cast<int>(*stored_pid()), older_pid);
  EXPECT_EQ(lines, (Lines{starting_line(), started_line(), "[zorla-desktop] Sidecar health: OK (attempt 1)"}));
  EXPECT_TRUE(is_running(earlier->pid()));
  EXPECT_TRUE(is_running(older_pid));
}

TEST_F(SidecarBootPort9379, PoisonedLockStopsTheThreadAndLeavesTheSidecarUntracked) {
  install_sidecar(executable_);
  poison_sidecar_lock();
  StderrCapture capture;
  // run_guarded_on_thread returns false when the body fails; here that failure is the poisoned
  // lock met after the spawn.
  bool finished = platform::run_guarded_on_thread([&] { boot_sidecar(app_, data_dir_, kQuick); });
  capture.restore();
  Lines lines = capture.lines();

  EXPECT_FALSE(finished);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], starting_line());
  int pid = 0;
  ASSERT_EQ(std::sscanf(lines[1].c_str(), "[zorla-desktop] Sidecar started (PID %d)", &pid), 1);
  // The third line carries the lock's failure text, written after the started line.
  EXPECT_NE(lines[2].find("poisoned lock: another task failed inside"), std::string::npos) << lines[2];
  EXPECT_FALSE(stored_pid().has_value());
  // The sidecar spawned before the lock failed is neither stored nor ended.
  EXPECT_TRUE(is_running(pid)) << "the started sidecar keeps running";
}

}  // namespace
