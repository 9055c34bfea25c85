/*
 * Tests the process layer: finding programs and helpers, spawning with arguments, environment,
 * working folder and standard streams, reporting exit status and start errors, and reaping child
 * records that are dropped, replaced or released. Each test gets a fresh temporary folder, and the
 * fixture saves PATH and restores it afterwards. Small shell scripts written there record what the
 * child saw into files the test reads back. A process counts as ended only when its /proc stat
 * file is gone. Most cases run once plain and once as a child that ends with the application, and
 * a death test kills the application to check that such a child goes with it.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../support/temp_dir.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using platform::ProcessCommand;
using platform::Stdio;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives an empty string, because the stream fails at once.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The state letter of /proc/<pid>/stat, or 0 when there is no such process.
char process_state(int pid) {
  // Read with plain calls: the file may vanish while it is read.
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[512];
  // One read of up to 512 bytes is enough, since the state letter comes early in the stat line.
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return 0;
  std::string text(buffer, static_cast<size_t>(n));
  // The command name in parentheses may itself contain ')' or spaces, so the last ')' is used. For
  // "12 (a) b) S 1" that is the second ')', and close + 2 lands on 'S'.
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

// Polls up to 500 times at 10 ms, about five seconds. A zombie keeps its stat file, so this
// returns true only once the child has been reaped.
bool wait_until_gone(int pid) {
  for (int i = 0; i < 500; ++i) {
    if (process_state(pid) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::make_temp_dir("proc");
    const char* path = std::getenv("PATH");
    // An unset PATH is saved as an empty string, so TearDown sets it to empty rather than removing
    // it.
    saved_path_ = path ? path : "";
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // Writes a sh script with the given body and applies mode. Mode 0644 leaves it not runnable,
  // which is what the lookup and start-failure cases need. Returns the script's full path.
  fs::path script(const fs::path& folder, const std::string& name, const std::string& body, mode_t mode = 0755) {
    fs::create_directories(folder);
    fs::path path = folder / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }

  fs::path dir_;
  std::string saved_path_;
};

TEST_F(ProcessTest, ProgramSearchLooksInFirstFolderThenAlongPath) {
  fs::path first = dir_ / "first", one = dir_ / "one", two = dir_ / "two";
  script(one, "tool", "exit 1");
  script(two, "tool", "exit 2");
  std::string search = one.string() + ":" + two.string();

  // The first folder does not exist yet, so the search falls through to the PATH entries in order,
  // and "one" wins over "two".
  auto from_path = platform::find_program_in("tool", first, search);
  ASSERT_TRUE(from_path.ok());
  EXPECT_EQ(*from_path, one / "tool");

  script(first, "tool", "exit 0");
  // Once the first folder holds the tool, it wins over every PATH entry.
  auto from_first = platform::find_program_in("tool", first, search);
  ASSERT_TRUE(from_first.ok());
  EXPECT_EQ(*from_first, first / "tool");

  // Files that cannot run, and folders, are passed over.
  script(dir_ / "plain", "other", "exit 0", 0644);
  fs::create_directories(dir_ / "folder" / "other");
  script(two, "other", "exit 0");
  // Here the first folder holds only a non-runnable file, the first PATH entry holds a folder with
  // the program's name, and an empty entry sits between the two colons. The lookup must still end
  // at "two".
  auto skipped = platform::find_program_in("other", dir_ / "plain",
                                           (dir_ / "folder").string() + "::" + two.string());
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(*skipped, two / "other");

  auto missing = platform::find_program_in("absent", first, search);
  ASSERT_FALSE(missing.ok());
  // The error text has the form strerror text followed by the OS error number.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // A path with a slash is taken as it is, without search.
  auto explicit_path = platform::find_program_in("./tool", first, search);
  ASSERT_TRUE(explicit_path.ok());
  EXPECT_EQ(*explicit_path, fs::path("./tool"));
}

TEST_F(ProcessTest, HelperIsFoundInTheInstalledFolderThenBesideTheExecutableNeverOnPath) {
  const fs::path bin = dir_ / "usr" / "bin", helpers = dir_ / "usr" / "libexec" / "zorla-desktop";
  const fs::path installed = helpers / "tool", beside = bin / "tool";
  fs::create_directories(bin);
  script(dir_ / "on-path", "tool", "exit 0");
  ::setenv("PATH", (dir_ / "on-path").c_str(), 1);
  struct Case {
    const char* what;
    bool in_helpers, helpers_runnable, beside_bin;
    fs::path expected;
  };
  const Case cases[] = {
      {"installed only", true, true, false, installed},
      {"both", true, true, true, installed},
      {"beside only, as in the build tree", false, false, true, beside},
      {"installed file not runnable", true, false, true, beside},
      {"neither: the installed place", false, false, false, installed},
  };
  for (const Case& c : cases) {
    // Each case starts from a state where neither file exists.
    fs::remove_all(helpers);
    fs::remove(beside);
    if (c.in_helpers) script(helpers, "tool", "exit 0", c.helpers_runnable ? 0755 : 0644);
    if (c.beside_bin) script(bin, "tool", "exit 0");
    // The helper folder is relative, and the expected paths contain no "..", so the result must be
    // resolved against bin. When neither file exists, the installed place is still returned.
    EXPECT_EQ(platform::find_helper_in("tool", bin, "../libexec/zorla-desktop"), c.expected) << c.what;
  }
  // An absolute helper folder is taken as it is.
  EXPECT_EQ(platform::find_helper_in("tool", bin, helpers), installed);
}

TEST_F(ProcessTest, ExecutableFolderIsTheTestBinarysFolder) {
  // The expected folder is canonical, so executable_folder must return it with links resolved.
  EXPECT_EQ(platform::executable_folder(), fs::canonical(TEST_BINARY_DIR "/bin"));
}

TEST_F(ProcessTest, SpawnPassesArgumentsAndInheritsEnvironmentAndFolder) {
  fs::path out = dir_ / "out.txt";
  // Each argument is printed in brackets, so an empty one shows as [] and spaces and quotes stay
  // visible. The inherited variable and the working folder follow.
  script(dir_ / "bin", "zorla-probe-tool",
         "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; echo \"$ZORLA_PROBE_VALUE\"; pwd; } > " +
             out.string());
  ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  ::setenv("ZORLA_PROBE_VALUE", "from parent", 1);
  fs::path saved_cwd = fs::current_path();
  // The working folder is changed only around the run and restored before any assertion, so a
  // failing check cannot leave it changed.
  fs::current_path(dir_);

  auto command = platform::make_process_command("zorla-probe-tool");
  platform::add_process_arg(command, "/F");
  platform::add_process_arg(command, "two words");
  platform::add_process_arg(command, "");
  // Quotes, $ and a variable name must arrive literally, which shows the arguments never pass
  // through a shell.
  platform::add_process_arg(command, "quote\"and'$HOME");
  auto status = platform::run_process_and_wait(command);
  fs::current_path(saved_cwd);
  ::unsetenv("ZORLA_PROBE_VALUE");

  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(read_file(out), "[/F][two words][][quote\"and'$HOME]\nfrom parent\n" + dir_.string() + "\n");
}

TEST_F(ProcessTest, AddedVariablesGoOnTopOfTheInheritedEnvironment) {
  fs::path out = dir_ / "env.txt";
  fs::path tool = script(dir_, "env-dump", "env > " + out.string());
  ::setenv("ZORLA_PROBE_KEEP", "kept", 1);
  ::setenv("ZORLA_PROBE_SET", "old", 1);
  auto command = platform::make_process_command(tool);
  // One added variable overrides an inherited value. The other's value contains '=', and it must
  // be kept whole after the first '='.
  command.added_env = {{"ZORLA_PROBE_SET", "new value"}, {"ZORLA_PROBE_ADDED", "a=b"}};
  auto status = platform::run_process_and_wait(command);
  ::unsetenv("ZORLA_PROBE_KEEP");
  ::unsetenv("ZORLA_PROBE_SET");
  ASSERT_TRUE(status.ok()) << status.error();

  std::istringstream lines(read_file(out));
  std::vector<std::string> ours;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("ZORLA_PROBE")) ours.push_back(line);
  }
  // env prints in no fixed order, so only these variables are kept and then sorted.
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"ZORLA_PROBE_ADDED=a=b", "ZORLA_PROBE_KEEP=kept",
                                            "ZORLA_PROBE_SET=new value"}));
  EXPECT_EQ(std::getenv("ZORLA_PROBE_ADDED"), nullptr) << "the parent's environment is not changed";
}

TEST_F(ProcessTest, NullStreamsDiscardOutputAndGiveEmptyInput) {
  fs::path tool = script(dir_, "talker", "echo out-text; echo err-text >&2; cat > " + (dir_ / "in.txt").string());
  fs::path captured = dir_ / "captured.txt";

  // Points the test process's own stdin at a pipe holding "in-text", and its stdout and stderr at
  // the capture file, so Inherit hands these to the child while Null must replace them. The saved
  // copies restore the real streams afterwards.
  auto run_with = [&](Stdio mode, bool bound) {
    int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ::write(pipe_fds[1], "in-text", 7);
    ::close(pipe_fds[1]);
    int saved_in = ::dup(0), saved_out = ::dup(1), saved_err = ::dup(2);
    ::dup2(pipe_fds[0], 0);
    ::dup2(file, 1);
    ::dup2(file, 2);
    // The same mode is used for all three streams, and bound selects a child that ends with the
    // application.
    ProcessCommand command{tool, {}, mode, mode, mode, bound};
    auto status = platform::run_process_and_wait(command);
    ::dup2(saved_in, 0);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    for (int fd : {saved_in, saved_out, saved_err, file, pipe_fds[0]}) ::close(fd);
    EXPECT_TRUE(status.ok());
  };

  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "ends with the application" : "plain");
    run_with(Stdio::Null, bound);
    // With Null nothing reaches the capture file, and cat reads empty input, so in.txt is written
    // empty.
    EXPECT_EQ(read_file(captured), "");
    EXPECT_EQ(read_file(dir_ / "in.txt"), "");

    run_with(Stdio::Inherit, bound);
    // Both streams share one file, so the output and error lines appear in the order written.
    EXPECT_EQ(read_file(captured), "out-text\nerr-text\n");
    EXPECT_EQ(read_file(dir_ / "in.txt"), "in-text");
  }
}

TEST_F(ProcessTest, ChildGetsOnlyTheStandardStreams) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);  // deliberately inheritable
  fs::path out = dir_ / "fds.txt";
  std::string check;
  for (int fd : pipe_fds) {
    // $$ is the script shell's own pid, so the check looks at the child's descriptor table.
    check += "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo open; else echo closed; fi; ";
  }
  fs::path tool = script(dir_, "fds", "{ " + check + "} > " + out.string());
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "ends with the application" : "plain");
    auto status = platform::run_process_and_wait(
        ProcessCommand{tool, {}, Stdio::Inherit, Stdio::Inherit, Stdio::Inherit, bound});
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(read_file(out), "closed\nclosed\n");
    fs::remove(out);
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(ProcessTest, RunAndWaitReportsExitStatusAndStartFailure) {
  // Built from a path alone, the other fields keep their defaults.
  auto exits = platform::run_process_and_wait(ProcessCommand{script(dir_, "seven", "exit 7")});
  ASSERT_TRUE(exits.ok());
  EXPECT_EQ(*exits, 7);

  auto killed = platform::run_process_and_wait(ProcessCommand{script(dir_, "killed", "kill -9 $$")});
  ASSERT_TRUE(killed.ok());
  // The shell kills itself, and a death by signal is reported as 128 plus the signal number, so
  // 137 here.
  EXPECT_EQ(*killed, 128 + SIGKILL);

  fs::path not_runnable = script(dir_, "plain", "exit 0", 0644);
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "ends with the application" : "plain");
    auto missing = platform::run_process_and_wait(
        ProcessCommand{dir_ / "no-such-program", {}, Stdio::Inherit, Stdio::Inherit, Stdio::Inherit, bound});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    // spawn_process must report the start failure itself, not only the combined run-and-wait.
    auto refused = platform::spawn_process(
        ProcessCommand{not_runnable, {}, Stdio::Inherit, Stdio::Inherit, Stdio::Inherit, bound});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Permission denied (os error 13)");
  }
}

TEST_F(ProcessTest, ReleaseLeavesProcessRunningAndReapsItLater) {
  // exec makes sleep replace the shell, so the pid is the sleeper's own.
  auto child = platform::spawn_process(ProcessCommand{script(dir_, "sleeper", "exec sleep 30")});
  ASSERT_TRUE(child.ok());
  int pid = static_cast<int>(platform::child_process_id(*child));
  EXPECT_EQ(pid, child->pid());
  EXPECT_GE(child->handle(), 0);

  // The record is moved into the release, and the moved-from record then reports handle -1.
  platform::release_process_handles(std::move(*child));
  EXPECT_EQ(child->handle(), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  char state = process_state(pid);
  // After 100 ms the child must still be sleeping or running, neither killed nor reaped by the
  // release.
  EXPECT_TRUE(state == 'S' || state == 'R') << "state " << state;

  ::kill(pid, SIGKILL);
  // Once killed, it must disappear, so something still reaps it after the release.
  EXPECT_TRUE(wait_until_gone(pid)) << "left as state " << process_state(pid);
}

TEST_F(ProcessTest, DroppedRecordIsReapedToo) {
  int pid = 0;
  {
    // The record is destroyed at the end of this block, whether the child has exited by then or
    // not.
    auto child = platform::spawn_process(ProcessCommand{script(dir_, "quick", "exit 0")});
    ASSERT_TRUE(child.ok());
    pid = child->pid();
  }
  EXPECT_TRUE(wait_until_gone(pid)) << "left as state " << process_state(pid);

  // A record replaced by another is handed over the same way.
  auto first = platform::spawn_process(ProcessCommand{script(dir_, "quick", "exit 0")});
  auto second = platform::spawn_process(ProcessCommand{script(dir_, "quick", "exit 0")});
  ASSERT_TRUE(first.ok() && second.ok());
  int first_pid = first->pid();
  *first = std::move(*second);
  EXPECT_TRUE(wait_until_gone(first_pid));
  int second_pid = first->pid();
  platform::release_process_handles(std::move(*first));
  EXPECT_TRUE(wait_until_gone(second_pid));
}

TEST_F(ProcessTest, ChildStartsWithoutBlockedSignals) {
  // Worker threads of the run time block every signal; a child started from
  // one must still be able to receive them.
  fs::path out = dir_ / "mask.txt";
  // grep reads its own status, which carries the blocked mask and ignored set passed down through
  // the shell.
  fs::path tool = script(dir_, "mask", "grep -E '^Sig(Blk|Ign):' /proc/self/status > " + out.string());
  std::thread worker([&] {
    sigset_t all;
    sigfillset(&all);
    // Blocking everything and ignoring SIGTERM on this thread reproduces what a worker thread
    // would pass to a child.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous{};
    sigaction(SIGTERM, &ignore, &previous);
    for (bool bound : {false, true}) {
      SCOPED_TRACE(bound ? "ends with the application" : "plain");
      auto status = platform::run_process_and_wait(
          ProcessCommand{tool, {}, Stdio::Inherit, Stdio::Inherit, Stdio::Inherit, bound});
      EXPECT_TRUE(status.ok());
      std::istringstream lines(read_file(out));
      std::string label, blocked, ignored;
      // SigBlk comes before SigIgn in the status file, and the label word is read into the same
      // variable and discarded.
      lines >> label >> blocked >> label >> ignored;
      EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u);
      // Only the classic signals: the C library keeps two real-time ones of its own.
      EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffu, 0u) << ignored;
    }
    // Signal dispositions are process-wide, so SIGTERM is restored before the thread ends.
    sigaction(SIGTERM, &previous, nullptr);
  });
  worker.join();
}

// A sleeper that ends with the application, started from a thread that ends
// at once, as the start-up thread does; its record is held.
platform::ChildProcess start_bound_sleeper_from_short_thread(const fs::path& tool) {
  platform::ChildProcess held;
  // held is captured by reference, and the join makes sure the assignment has finished before it
  // is returned.
  std::thread([&] {
    auto child = platform::spawn_process(
        ProcessCommand{tool, {}, Stdio::Inherit, Stdio::Null, Stdio::Null, /*ends_with_app=*/true});
    if (child.ok()) held = std::move(*child);
  }).join();
  return held;
}

TEST_F(ProcessTest, BoundChildLeadsItsOwnGroupAndOutlivesTheThreadThatStartedIt) {
  fs::path sleeper = script(dir_, "sleeper", "exec sleep 30");
  auto plain = platform::spawn_process(ProcessCommand{sleeper});
  ASSERT_TRUE(plain.ok());
  platform::ChildProcess record = start_bound_sleeper_from_short_thread(sleeper);
  int bound = record.pid();
  // A positive pid shows the spawn in the short thread succeeded and the record was handed out.
  ASSERT_GT(bound, 0);

  EXPECT_EQ(::getpgid(plain->pid()), ::getpgrp());
  // The plain child stays in the test's process group, while the bound one leads its own group, so
  // its group id equals its pid.
  EXPECT_EQ(::getpgid(bound), bound);
  // Long enough for a parent-death signal of the ended thread to land.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  char state = process_state(bound);
  EXPECT_TRUE(state == 'S' || state == 'R') << "state " << state;

  ::kill(plain->pid(), SIGKILL);
  ::kill(bound, SIGKILL);
  // The plain record is reaped when it is destroyed at the end of the test, and the bound one
  // through the release.
  platform::release_process_handles(std::move(record));
  EXPECT_TRUE(wait_until_gone(bound));
}

TEST_F(ProcessTest, BoundChildIsKilledWhenTheApplicationIsKilled) {
  // The threadsafe style runs the test binary again for the death test, so the child starts this
  // test from the beginning.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child of the death test plays the application: it starts the
  // sleeper, says where it is, and is killed without running any handler.
  // It runs this test again: it keeps the file name of its parent.
  if (std::getenv("ZORLA_BOUND_PID_FILE") == nullptr) {
    ::setenv("ZORLA_BOUND_PID_FILE", (dir_ / "bound.pid").c_str(), 1);
  }
  // The variable is set only when absent, so the re-run child inherits the parent's file name
  // instead of using its own, different temporary folder.
  fs::path pid_file = std::getenv("ZORLA_BOUND_PID_FILE");
  fs::path sleeper = script(dir_, "sleeper", "exec sleep 30");
  EXPECT_EXIT(
      {
        platform::ChildProcess record = start_bound_sleeper_from_short_thread(sleeper);
        std::ofstream(std::getenv("ZORLA_BOUND_PID_FILE")) << record.pid();
        ::kill(::getpid(), SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv("ZORLA_BOUND_PID_FILE");
  // atoi gives 0 for an empty or missing file, and the assertion catches that case.
  int pid = std::atoi(read_file(pid_file).c_str());
  ASSERT_GT(pid, 0);
  bool gone = wait_until_gone(pid);
  // A sleeper that survived is killed here so it does not run on for 30 s after the test.
  if (!gone) ::kill(pid, SIGKILL);
  EXPECT_TRUE(gone) << "the sleeper outlived the application";
}

}  // namespace
