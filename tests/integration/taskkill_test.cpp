// The taskkill stand-in, run through program search as the application runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "../support/temp_dir.h"
#include "platform/process.h"
#include "process_support.h"

namespace fs = std::filesystem;
using namespace test_support;

namespace {

// Each test gets a temporary folder for its scripts and a fresh mark that every spawned process
// inherits. TearDown kills whatever still carries the mark, then removes the folder.
class TaskkillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::make_temp_dir("taskkill");
    mark_ = unique_mark();
    ::setenv("ZORLA_TEST_MARK", mark_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZORLA_TEST_MARK");
    kill_marked(mark_);
    fs::remove_all(dir_);
  }

  fs::path script(const std::string& name, const std::string& body) {
    fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Runs "taskkill" by bare name, so program search finds it. Its output is discarded. It returns
  // the exit status, or -1 (with a failed expectation) when the program cannot be run.
  static int taskkill(std::vector<std::string> args) {
    platform::ProcessCommand command{"taskkill", std::move(args), platform::Stdio::Inherit,
                                     platform::Stdio::Null, platform::Stdio::Null};
    auto status = platform::run_process_and_wait(command);
    EXPECT_TRUE(status.ok()) << status.error();
    return status.ok() ? *status : -1;
  }

  fs::path dir_;
  std::string mark_;
};

// The forker keeps starting sleepers, so the tree is still growing while taskkill runs. The
// bystander carries the mark but is outside the tree, so exactly one marked process should remain.
TEST_F(TaskkillTest, EndsThreeLevelTreeWithForkingDescendantAndNothingElse) {
  // root -> middle -> { forker (keeps starting sleepers), sleeper }
  fs::path forker = script("forker", "i=0; while [ $i -lt 3000 ]; do sleep 300 & i=$((i+1)); done; wait");
  fs::path middle = script("middle", forker.string() + " & sleep 300 & wait");
  fs::path root = script("root", middle.string() + " & wait");
  fs::path bystander = script("bystander", "exec sleep 300");

  auto other = platform::spawn_process(platform::ProcessCommand{bystander});
  auto tree = platform::spawn_process(platform::ProcessCommand{root});
  ASSERT_TRUE(other.ok() && tree.ok());
  int root_pid = tree->pid();

  // Wait until the forker is busy: well over the three scripts and the sleeper.
  ASSERT_TRUE(eventually([&] { return marked_processes(mark_).size() > 20; }));

  EXPECT_EQ(taskkill({"/F", "/T", "/PID", std::to_string(root_pid)}), 0);

  // This is checked as soon as taskkill returns, with no waiting, so every descendant, including
  // any forked during the kill, must already be gone.
  auto left = marked_processes(mark_);
  ASSERT_EQ(left.size(), 1u) << "survivors of the tree";
  EXPECT_EQ(left.front(), other->pid());
  EXPECT_FALSE(is_running(root_pid));

  // A tree that is gone: the same call now reports failure.
  int status = 0;
  ::waitpid(root_pid, &status, 0);
  // Reaping the root here means its pid names no process when the second call runs.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  platform::release_process_handles(std::move(*tree));
  EXPECT_NE(taskkill({"/F", "/T", "/PID", std::to_string(root_pid)}), 0);

  ::kill(other->pid(), SIGKILL);
}

TEST_F(TaskkillTest, SingleProcessAndMissingProcess) {
  auto lone = platform::spawn_process(platform::ProcessCommand{script("lone", "exec sleep 300")});
  ASSERT_TRUE(lone.ok());
  int pid = lone->pid();
  EXPECT_EQ(taskkill({"/F", "/T", "/PID", std::to_string(pid)}), 0);
  EXPECT_TRUE(eventually([&] { return !is_running(pid); }));
  platform::release_process_handles(std::move(*lone));

  // A process that ended and was reaped.
  auto quick = platform::run_process_and_wait(platform::ProcessCommand{script("quick", "echo $$ > " + (dir_ / "pid").string())});
  ASSERT_TRUE(quick.ok());
  std::string gone = read_proc_file((dir_ / "pid").string());
  // Strips the newline that echo adds, so the argument is bare digits. A pid with trailing
  // characters would be refused for its form and prove nothing about a missing process.
  gone.erase(gone.find_last_not_of("\n") + 1);
  EXPECT_NE(taskkill({"/F", "/T", "/PID", gone}), 0);
}

TEST_F(TaskkillTest, RefusesAnyOtherArguments) {
  auto lone = platform::spawn_process(platform::ProcessCommand{script("lone", "exec sleep 300")});
  ASSERT_TRUE(lone.ok());
  std::string pid = std::to_string(lone->pid());
  // Only the exact form "/F /T /PID <decimal pid>" is accepted. Each entry breaks it: no
  // arguments, a missing pid, wrong order, lower case, no /T, an extra argument, a sign, trailing
  // characters, an empty pid, or /IM.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"/F", "/T", "/PID"},
      {"/T", "/F", "/PID", pid},
      {"/f", "/t", "/pid", pid},
      {"/F", "/PID", pid},
      {"/F", "/T", "/PID", pid, "extra"},
      {"/F", "/T", "/PID", "-" + pid},
      {"/F", "/T", "/PID", pid + "x"},
      {"/F", "/T", "/PID", ""},
      {"/F", "/T", "/IM", pid},
  };
  for (const auto& args : refused) {
    std::string shown;
    // Brackets make an empty argument visible as "[]" in the trace.
    for (const auto& arg : args) shown += "[" + arg + "]";
    SCOPED_TRACE(shown);
    EXPECT_NE(taskkill(args), 0);
  }
  // No refused call may have ended the target.
  EXPECT_TRUE(is_running(lone->pid())) << "a refused call ended the process";
  ::kill(lone->pid(), SIGKILL);
}

}  // namespace
