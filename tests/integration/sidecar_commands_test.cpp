// start_sidecar, delete_sidecar and restart_app against the substitute
// sidecar, the taskkill stand-in and real files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>

#include "commands/settings.h"
#include "commands/sidecar.h"
#include "shell/boot_sidecar.h"
#include "shell/kill_process_tree.h"
#include "platform/exit.h"
#include "platform/debug_text.h"
#include "sidecar_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;
using Lines = std::vector<std::string>;

namespace {

const SidecarCommandTimings kQuick{500ms, 400ms, 500ms, 100ms};
const BootTimings kQuickBoot{300ms, 1000ms, 10};

platform::Task<void> deliver(platform::Task<CommandResult> task, std::promise<CommandResult>* done) {
  done->set_value(co_await std::move(task));
}

// Runs a command on the shared run time and waits for its answer.
CommandResult run_command(platform::Task<CommandResult> task) {
  std::promise<CommandResult> done;
  auto answer = done.get_future();
  platform::start_task(deliver(std::move(task), &done));
  return answer.get();
}

// A listener on the sidecar's port that never accepts, its backlog filled, so
// that every further connect to the port hangs until it times out.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = open_socket();
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address = sidecar_address();
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1:9379";
      return;
    }
    // A backlog of one holds two connections that are never accepted.
    for (int i = 0; i < 2; ++i) {
      int filler = open_socket();
      if (::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "filler";
      fillers_.push_back(filler);
    }
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  ~FullBacklog() { close(); }

  // Hanging connects are then refused at their next attempt.
  void close() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

 private:
  static int open_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
  static sockaddr_in sidecar_address() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kSidecarPort);
    ::inet_pton(AF_INET, kSidecarHost, &address.sin_addr);
    return address;
  }
  int listener_ = -1;
  std::vector<int> fillers_;
};

class SidecarCommandsPort9379 : public SidecarFixture {
 protected:
  struct Outcome {
    CommandResult result;
    Lines lines;
  };
  Outcome run(platform::Task<CommandResult> task) {
    StderrCapture capture;
    CommandResult result = run_command(std::move(task));
    capture.restore();
    return {std::move(result), capture.lines()};
  }

  // A sidecar started from outside the application, from another file.
  platform::ChildProcess start_foreign_sidecar() {
    fs::path other = root_ / "elsewhere";
    install_sidecar(other);
    auto child = platform::spawn_process(sidecar_command(other));
    EXPECT_TRUE(child.ok());
    EXPECT_TRUE(eventually([] { return probe_sidecar(200ms); }));
    return std::move(child).value();
  }

  // The process and its descendants, the process first.
  static std::vector<int> tree_of(int root) {
    std::vector<int> tree{root};
    for (size_t next = 0; next < tree.size(); ++next) {
      for (int pid : all_pids()) {
        if (is_running(pid) && parent_of(pid) == tree[next]) tree.push_back(pid);
      }
    }
    return tree;
  }

  // Whether a watcher other than this process's own runs: until the
  // death-test child's has ended, it may still end what it watches. Other
  // tests' watchers only make this wait.
  static bool watcher_running() {
    for (int pid : all_pids()) {
      if (parent_of(pid) == ::getpid()) continue;
      std::error_code error;
      auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
      if (!error && exe == fs::path(TOOLS_BIN_DIR) / "zorla-desktop-watcher" && is_running(pid)) return true;
    }
    return false;
  }

  // The tree of the sidecar that a death-test child (with a data folder of
  // its own) left, found from the process table once its watcher has ended:
  // the root is the sidecar whose parent is none.
  std::vector<int> sidecar_tree_left() {
    EXPECT_TRUE(eventually([&] { return !watcher_running(); }, 30s)) << "the watcher outlived its application";
    auto is_sidecar = [](int pid) {
      std::error_code error;
      return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename() == kSidecarFileName;
    };
    for (int pid : marked_processes(mark_)) {
      if (is_sidecar(pid) && !is_sidecar(parent_of(pid))) return tree_of(pid);
    }
    return {};
  }

  // A death-test child starts the sidecar with `start` and restarts; its
  // sidecar's tree runs on, and the next start starts a second copy.
  void expect_restart_leaves_the_tree(const std::function<void()>& start) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    install_sidecar(executable_);
    ::setenv("SIDECAR_CHILDREN", "2", 1);
    EXPECT_EXIT(
        {
          start();
          eventually([&] { return marked_processes(mark_).size() >= 4; });  // itself and the tree of three
          run_command(restart_app(app_));
        },
        ::testing::ExitedWithCode(0), "\\[zorla-desktop\\] Force-quitting app for restart\n$");
    std::vector<int> tree = sidecar_tree_left();
    ASSERT_EQ(tree.size(), 3u) << "the restart ended the sidecar or its descendants";
    EXPECT_TRUE(probe_sidecar(1000ms));

    StderrCapture capture;
    boot_sidecar(app_, data_dir_, kQuickBoot);
    capture.restore();
    ASSERT_TRUE(stored_pid().has_value());
    int second = static_cast<int>(*stored_pid());
    EXPECT_EQ(std::count(tree.begin(), tree.end(), second), 0);
    EXPECT_EQ(capture.lines().at(1), "[zorla-desktop] Sidecar started (PID " + std::to_string(second) + ")");
    for (int pid : tree) EXPECT_TRUE(is_running(pid)) << pid;
  }

  int store_sleeper() {
    // No inherited output: a death test waits for its child's output to close.
    auto sleeper = platform::spawn_process(
        platform::ProcessCommand{"sleep", {"300"}, platform::Stdio::Inherit, platform::Stdio::Null, platform::Stdio::Null});
    EXPECT_TRUE(sleeper.ok());
    int pid = sleeper->pid();
    auto guard = platform::acquire_lock(state_->sidecar_process);
    *guard = std::move(*sleeper);
    return pid;
  }
};

TEST_F(SidecarCommandsPort9379, StartWithoutExecutableIsRejectedEvenWhenThePortAnswers) {
  const std::string missing = "Sidecar executable not found. Please download it from settings.";
  auto alone = run(start_sidecar(app_, state_, kQuick));
  ASSERT_FALSE(alone.result.ok());
  EXPECT_EQ(alone.result.error(), missing);

  auto foreign = start_foreign_sidecar();
  auto answering = run(start_sidecar(app_, state_, kQuick));
  ASSERT_FALSE(answering.result.ok());
  EXPECT_EQ(answering.result.error(), missing);
  EXPECT_TRUE(answering.lines.empty());
  EXPECT_FALSE(stored_pid().has_value());
}

TEST_F(SidecarCommandsPort9379, StartWhileOneAnswersReportsAlreadyRunningAndStartsNothing) {
  install_sidecar(executable_);
  auto foreign = start_foreign_sidecar();
  int older = store_sleeper();
  auto outcome = run(start_sidecar(app_, state_, kQuick));
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  EXPECT_EQ(outcome.result->dump(), R"({"already_running":true,"started":true})");
  EXPECT_TRUE(outcome.lines.empty());
  EXPECT_EQ(stored_pid(), static_cast<uint32_t>(older));
  EXPECT_EQ(marked_processes(mark_).size(), 2u) << "a new process was started";
}

TEST_F(SidecarCommandsPort9379, StartStoresTheNewSidecarAndReportsItHealthy) {
  install_sidecar(executable_);
  int older = store_sleeper();
  // The wait after the start lasts until the new sidecar listens, however
  // slowly it starts on a loaded machine.
  SidecarCommandTimings until_listening = kQuick;
  until_listening.delay = [](std::chrono::milliseconds) -> platform::Task<void> {
    for (int i = 0; i < 400 && !probe_sidecar(100ms); ++i) co_await platform::async_delay(50ms);
  };
  auto outcome = run(start_sidecar(app_, state_, until_listening));
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  ASSERT_TRUE(stored_pid().has_value());
  uint32_t pid = *stored_pid();
  EXPECT_EQ(outcome.result->dump(), R"({"healthy":true,"pid":)" + std::to_string(pid) + R"(,"started":true})");
  EXPECT_TRUE(outcome.lines.empty());
  EXPECT_NE(pid, static_cast<uint32_t>(older));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), executable_);
  EXPECT_TRUE(is_running(older)) << "the replaced record's process was ended";
}

TEST_F(SidecarCommandsPort9379, SlowSidecarIsStartedButNotHealthyAndStaysStored) {
  install_sidecar(executable_);
  ::setenv("SIDECAR_LISTEN_DELAY_MS", "600000", 1);
  auto outcome = run(start_sidecar(app_, state_, kQuick));
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  EXPECT_EQ((*outcome.result)["healthy"], false);
  EXPECT_EQ((*outcome.result)["started"], true);
  ASSERT_TRUE(stored_pid().has_value());
  EXPECT_EQ((*outcome.result)["pid"], *stored_pid());
  EXPECT_TRUE(is_running(static_cast<int>(*stored_pid())));
}

TEST_F(SidecarCommandsPort9379, StartFailuresAreRejectedWithTheirTexts) {
  // An executable that cannot run.
  std::ofstream(executable_) << "not a program";
  ::chmod(executable_.c_str(), 0644);
  auto refused = run(start_sidecar(app_, state_, kQuick));
  ASSERT_FALSE(refused.result.ok());
  EXPECT_EQ(refused.result.error(), "Failed to start sidecar: Permission denied (os error 13)");
  EXPECT_FALSE(stored_pid().has_value());

  // A poisoned lock: the started sidecar runs on, untracked.
  install_sidecar(executable_);
  poison_sidecar_lock();
  auto poisoned = run(start_sidecar(app_, state_, kQuick));
  ASSERT_FALSE(poisoned.result.ok());
  EXPECT_EQ(poisoned.result.error(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(stored_pid().has_value());
  EXPECT_EQ(marked_processes(mark_).size(), 1u);
}

TEST_F(SidecarCommandsPort9379, UnresolvableDataFolderIsRejectedByBoth) {
  ::unsetenv("XDG_DATA_HOME");
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  auto started = run(start_sidecar(app_, state_, kQuick));
  auto deleted = run(delete_sidecar(app_, state_, kQuick));
  ::setenv("HOME", home.c_str(), 1);
  ASSERT_FALSE(started.result.ok());
  ASSERT_FALSE(deleted.result.ok());
  EXPECT_EQ(started.result.error().rfind("Failed to get app data dir: ", 0), 0u) << started.result.error();
  EXPECT_GT(started.result.error().size(), std::string("Failed to get app data dir: ").size());
  EXPECT_EQ(deleted.result.error(), started.result.error());
}

// The shipped values, watched where the commands use them: start probes for
// 2 s, waits 3 s after starting and probes for 3 s; delete waits 500 ms.
TEST_F(SidecarCommandsPort9379, ShippedProbesAndWaitsInTheirOrder) {
  install_sidecar(executable_);
  ::setenv("SIDECAR_LISTEN_DELAY_MS", "600000", 1);
  Lines steps;
  SidecarCommandTimings shipped;
  shipped.probe = [&](std::chrono::milliseconds d) -> platform::Task<bool> {
    steps.push_back("probe " + std::to_string(d.count()));
    co_return false;
  };
  shipped.delay = [&](std::chrono::milliseconds d) -> platform::Task<void> {
    steps.push_back("wait " + std::to_string(d.count()));
    co_return;
  };
  auto started = run(start_sidecar(app_, state_, shipped));
  ASSERT_TRUE(started.result.ok()) << started.result.error();
  EXPECT_EQ((*started.result)["healthy"], false);
  EXPECT_EQ(steps, (Lines{"probe 2000", "wait 3000", "probe 3000"}));

  steps.clear();
  auto deleted = run(delete_sidecar(app_, state_, shipped));
  ASSERT_TRUE(deleted.result.ok()) << deleted.result.error();
  EXPECT_EQ(steps, (Lines{"wait 500"}));
}

// Probes that hang and kills that hold the sidecar_process lock take no task
// thread: a call made meanwhile is answered while they still wait.
TEST_F(SidecarCommandsPort9379, CallsAreAnsweredWhileProbesHangAndAKillHoldsTheLock) {
  install_sidecar(executable_);
  FullBacklog backlog;
  std::atomic<int> probing = 0;
  std::atomic<int> probed = 0;
  SidecarCommandTimings hanging = kQuick;
  hanging.running_probe_timeout = 60s;
  // The real probe, watched; whatever it finds, the command then starts nothing.
  hanging.probe = [&](std::chrono::milliseconds timeout) -> platform::Task<bool> {
    ++probing;
    co_await async_probe_sidecar(timeout);
    ++probed;
    co_return true;
  };

  StderrCapture capture;
  std::vector<std::promise<CommandResult>> done(5);
  {
    // As a kill does until taskkill has ended.
    auto held = platform::acquire_lock(state_->sidecar_process);
    platform::start_task(deliver(delete_sidecar(app_, state_, kQuick), &done[0]));
    platform::start_task(deliver(delete_sidecar(app_, state_, kQuick), &done[1]));
    platform::start_task(deliver(start_sidecar(app_, state_, hanging), &done[2]));
    platform::start_task(deliver(start_sidecar(app_, state_, hanging), &done[3]));
    ASSERT_TRUE(eventually([&] { return probing == 2; }, 30s)) << "the probes never started";
    platform::start_task(deliver(get_settings(state_), &done[4]));
    auto settings = done[4].get_future();
    ASSERT_EQ(settings.wait_for(30s), std::future_status::ready) << "get_settings waited";
    EXPECT_EQ(settings.get()->dump(), R"({"has_key":false})");
    EXPECT_EQ(probed, 0) << "get_settings was answered only after a probe had ended";
  }
  backlog.close();
  std::vector<CommandResult> answers;
  for (int i = 0; i < 4; ++i) {
    auto answer = done[i].get_future();
    ASSERT_EQ(answer.wait_for(120s), std::future_status::ready) << "call " << i;
    answers.push_back(answer.get());
  }
  // The two deletes race for the one file: the later may find it gone.
  EXPECT_TRUE(answers[0].ok() || answers[1].ok());
  EXPECT_FALSE(fs::exists(executable_));
  EXPECT_EQ(answers[2]->dump(), R"({"already_running":true,"started":true})");
  EXPECT_EQ(answers[3]->dump(), R"({"already_running":true,"started":true})");
  EXPECT_EQ(probed, 2);
}

TEST_F(SidecarCommandsPort9379, DeleteWithNothingStoredOrInstalledJustAnswers) {
  auto outcome = run(delete_sidecar(app_, state_, kQuick));
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  EXPECT_EQ(outcome.result->dump(), R"({"deleted":true})");
  EXPECT_TRUE(outcome.lines.empty());
}

TEST_F(SidecarCommandsPort9379, DeleteEndsTheStoredTreeThenDeletesTheExecutable) {
  install_sidecar(executable_);
  fs::path pending = executable_.string() + ".new";
  std::ofstream(pending) << "update";
  ::setenv("SIDECAR_CHILDREN", "3", 1);
  auto started = run(start_sidecar(app_, state_, kQuick));
  ASSERT_TRUE(started.result.ok()) << started.result.error();
  uint32_t pid = *stored_pid();
  ASSERT_TRUE(eventually([&] { return marked_processes(mark_).size() == 4; })) << "sidecar and three descendants";

  auto outcome = run(delete_sidecar(app_, state_, kQuick));
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  EXPECT_EQ(outcome.result->dump(), R"({"deleted":true})");
  EXPECT_EQ(outcome.lines, (Lines{"[zorla-desktop] Killing sidecar for update (PID " + std::to_string(pid) + ")",
                                  "[zorla-desktop] Deleted sidecar: " + platform::path_debug_text(executable_)}));
  EXPECT_TRUE(marked_processes(mark_).empty()) << "part of the tree survived";
  EXPECT_FALSE(stored_pid().has_value());
  EXPECT_FALSE(fs::exists(executable_));
  EXPECT_TRUE(fs::exists(pending));
  EXPECT_FALSE(probe_sidecar(200ms));
}

TEST_F(SidecarCommandsPort9379, DeleteWithPoisonedLockSkipsTheKillAndCannotDeleteTheRunningFile) {
  install_sidecar(executable_);
  ASSERT_TRUE(run(start_sidecar(app_, state_, kQuick)).result.ok());
  int pid = static_cast<int>(*stored_pid());
  poison_sidecar_lock();
  auto outcome = run(delete_sidecar(app_, state_, kQuick));
  ASSERT_FALSE(outcome.result.ok());
  EXPECT_EQ(outcome.result.error(), "Failed to delete sidecar: Text file busy (os error 26)");
  EXPECT_TRUE(outcome.lines.empty());
  EXPECT_TRUE(fs::exists(executable_));
  EXPECT_TRUE(is_running(pid));
  EXPECT_EQ(stored_pid(), static_cast<uint32_t>(pid)) << "the field changed";
}

TEST_F(SidecarCommandsPort9379, DeleteThatCannotRemoveTheFileIsRejected) {
  fs::create_directories(executable_ / "inside");
  auto outcome = run(delete_sidecar(app_, state_, kQuick));
  ASSERT_FALSE(outcome.result.ok());
  EXPECT_EQ(outcome.result.error(), "Failed to delete sidecar: Is a directory (os error 21)");
  EXPECT_TRUE(outcome.lines.empty());
}

TEST_F(SidecarCommandsPort9379, DeleteHoldsTheLockUntilTheKillHasEnded) {
  // Whoever asks for the lock once the kill line is out gets it only when
  // the tree is gone and the field is empty.
  install_sidecar(executable_);
  ::setenv("SIDECAR_CHILDREN", "2", 1);
  ASSERT_TRUE(run(start_sidecar(app_, state_, kQuick)).result.ok());
  ASSERT_TRUE(eventually([&] { return marked_processes(mark_).size() == 3; }));

  std::promise<CommandResult> done;
  auto answer = done.get_future();
  StderrCapture capture;
  platform::start_task(deliver(delete_sidecar(app_, state_, kQuick), &done));
  ASSERT_TRUE(eventually([&] { return !capture.lines().empty(); }));
  size_t alive_when_taken;
  bool was_empty;
  {
    auto guard = platform::acquire_lock(state_->sidecar_process);
    alive_when_taken = marked_processes(mark_).size();
    was_empty = !guard->has_value();
  }
  ASSERT_TRUE(answer.get().ok());
  capture.restore();
  EXPECT_EQ(alive_when_taken, 0u);
  EXPECT_TRUE(was_empty);
}

TEST_F(SidecarCommandsPort9379, RestartWritesItsLineAndExitsWithZeroLeavingTheSidecar) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int sleeper = store_sleeper();
  EXPECT_EXIT(run_command(restart_app(app_)), ::testing::ExitedWithCode(0),
              "^\\[zorla-desktop\\] Force-quitting app for restart\n$");
  // The child ran this test again with its own stored process, which must
  // still be running beside ours.
  EXPECT_TRUE(is_running(sleeper));
  EXPECT_EQ(stored_pid(), static_cast<uint32_t>(sleeper));
  EXPECT_EQ(marked_processes(mark_).size(), 2u);
}

TEST_F(SidecarCommandsPort9379, RestartLeavesTheTreeOfASidecarFromStartSidecarRunning) {
  expect_restart_leaves_the_tree([&] { ASSERT_TRUE(run_command(start_sidecar(app_, state_, kQuick)).ok()); });
}

TEST_F(SidecarCommandsPort9379, RestartLeavesTheTreeOfASidecarFromTheStartUpThreadRunning) {
  expect_restart_leaves_the_tree([&] { boot_sidecar(app_, data_dir_, kQuickBoot); });
}

// A death-test child starts two sidecars, the second replacing the first,
// writes both ids to a file, and ends with `end`. The released first tree
// runs on; the stored second one does not.
class ReleasedAndStoredPort9379 : public SidecarCommandsPort9379 {
 protected:
  void expect_only_the_released_tree_left(const std::function<void()>& end, std::function<bool(int)> exited) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (std::getenv("ZORLA_SIDECAR_PIDS") == nullptr) {
      ::setenv("ZORLA_SIDECAR_PIDS", (root_ / "pids").c_str(), 1);
    }
    fs::path pid_file = std::getenv("ZORLA_SIDECAR_PIDS");
    install_sidecar(executable_);
    ::setenv("SIDECAR_CHILDREN", "2", 1);
    EXPECT_EXIT(
        {
          // The second start probes a port that it is told nobody serves;
          // its copy finds the port taken and waits to listen.
          SidecarCommandTimings unanswered = kQuick;
          unanswered.probe = [](std::chrono::milliseconds) -> platform::Task<bool> { co_return false; };
          std::ofstream pids(std::getenv("ZORLA_SIDECAR_PIDS"));
          auto first = run_command(start_sidecar(app_, state_, kQuick));
          int released = first.ok() ? (*first)["pid"].get<int>() : 0;
          eventually([&] { return tree_of(released).size() == 3; });
          ::setenv("SIDECAR_LISTEN_DELAY_MS", "600000", 1);
          auto second = run_command(start_sidecar(app_, state_, unanswered));
          pids << released << "\n" << (second.ok() ? (*second)["pid"].get<int>() : 0) << "\n";
          pids.close();
          end();
        },
        exited, "");
    ::unsetenv("ZORLA_SIDECAR_PIDS");
    std::ifstream pids(pid_file);
    int released = 0;
    int stored = 0;
    pids >> released >> stored;
    ASSERT_GT(released, 0);
    ASSERT_GT(stored, 0);
    EXPECT_TRUE(eventually([&] { return !watcher_running(); }, 30s)) << "the watcher outlived its application";
    std::vector<int> left = marked_processes(mark_);
    std::vector<int> released_tree = tree_of(released);
    EXPECT_EQ(released_tree.size(), 3u) << "the released sidecar or its descendants were ended";
    std::sort(left.begin(), left.end());
    std::sort(released_tree.begin(), released_tree.end());
    EXPECT_EQ(left, released_tree) << "a process of the stored tree was left";
  }
};

TEST_F(ReleasedAndStoredPort9379, AfterTheExitHandlersKillTheReleasedTreeRunsOn) {
  expect_only_the_released_tree_left(
      [&] {
        kill_stored_sidecar(*state_, "[zorla-desktop] Killing sidecar (PID ");
        platform::exit_process(0);
      },
      ::testing::ExitedWithCode(0));
}

TEST_F(ReleasedAndStoredPort9379, AKilledApplicationTakesTheStoredTreeAlongAndLeavesTheReleasedOne) {
  expect_only_the_released_tree_left([] { ::kill(::getpid(), SIGKILL); }, ::testing::KilledBySignal(SIGKILL));
}

}  // namespace
