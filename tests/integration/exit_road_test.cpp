// The close and exit handlers, and the start-up thread beside them, in a
// headless application. This binary lies in a folder of its own, where
// program search finds a taskkill that records each call in $TASKKILL_LOG
// and hands it on to the stand-in.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <thread>

#include "shell/boot_sidecar.h"
#include "shell/window_handlers.h"
#include "platform/debug_text.h"
#include "platform/exit.h"
#include "sidecar_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;
using Lines = std::vector<std::string>;

namespace {

// A death-test child runs the test again: values it must share with its
// parent travel in the environment, set once by the parent.
std::string shared_path(const char* variable, const fs::path& fresh) {
  if (std::getenv(variable) == nullptr) ::setenv(variable, fresh.c_str(), 1);
  return std::getenv(variable);
}

std::string file_text(const std::string& path) { return read_proc_file(path); }

class ExitRoad : public SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    taskkill_log_ = shared_path("TASKKILL_LOG", root_ / "taskkill.log");
    stored_file_ = shared_path("ZORLA_STORED_PID_FILE", root_ / "stored.pid");
  }
  void TearDown() override {
    // Only the parent gets here: the files are its own.
    fs::remove(taskkill_log_);
    fs::remove(stored_file_);
    ::unsetenv("TASKKILL_LOG");
    ::unsetenv("ZORLA_STORED_PID_FILE");
    SidecarFixture::TearDown();
  }

  // A sidecar stand-in with two sleeping descendants; it does not end with
  // the application, so that whatever no handler ends stays visible.
  platform::ChildProcess start_tree() {
    fs::path script = root_ / "tree";
    std::ofstream(script) << "#!/bin/sh\nsleep 300 &\nsleep 300 &\nwait\n";
    ::chmod(script.c_str(), 0755);
    auto child = platform::spawn_process(
        platform::ProcessCommand{script, {}, platform::Stdio::Inherit, platform::Stdio::Null, platform::Stdio::Null});
    EXPECT_TRUE(child.ok());
    // A death-test child carries the mark itself.
    EXPECT_TRUE(eventually([&] { return marked_processes(mark_).size() == 3u + (is_marked(::getpid()) ? 1 : 0); }));
    return std::move(child).value();
  }

  void store(platform::ChildProcess child) {
    std::ofstream(stored_file_) << child.pid();
    auto guard = platform::acquire_lock(state_->sidecar_process);
    *guard = std::move(child);
  }

  bool is_marked(int pid) {
    auto marked = marked_processes(mark_);
    return std::find(marked.begin(), marked.end(), pid) != marked.end();
  }

  platform::WindowHandle main_window() { return platform::WindowHandle{app_, "main"}; }

  void close_window() {
    main_window_event_handler(main_window(), app_, platform::WindowEvent{platform::WindowEvent::Kind::CloseRequested});
  }
  // The tray's Quit ends in the application-exit event; the loop then ends
  // the process with the requested code.
  void quit() {
    run_event_handler(app_, platform::RunEvent{platform::RunEvent::Kind::ExitRequested, 0});
    run_event_handler(app_, platform::RunEvent{platform::RunEvent::Kind::Exit, 0});
    platform::exit_process(0);
  }

  std::string stored_pid_text() { return file_text(stored_file_); }
  std::string taskkill_calls() { return file_text(taskkill_log_); }

  std::string taskkill_log_;
  std::string stored_file_;
};

enum class Road { Close, Quit };
enum class Stored { Nothing, Running, EndedByItself };

struct ExitCase {
  const char* name;
  Road road;
  Stored stored;
  bool poisoned;
};

const ExitCase kExitCases[] = {
    {"CloseWithNothingStored", Road::Close, Stored::Nothing, false},
    {"QuitWithNothingStored", Road::Quit, Stored::Nothing, false},
    {"CloseWithARunningTree", Road::Close, Stored::Running, false},
    {"QuitWithARunningTree", Road::Quit, Stored::Running, false},
    {"CloseAfterTheSidecarEndedByItself", Road::Close, Stored::EndedByItself, false},
    {"QuitAfterTheSidecarEndedByItself", Road::Quit, Stored::EndedByItself, false},
    {"CloseWithAPoisonedLock", Road::Close, Stored::Running, true},
    {"QuitWithAPoisonedLock", Road::Quit, Stored::Running, true},
};

void PrintTo(const ExitCase& test, std::ostream* out) { *out << test.name; }

class ExitRoads : public ExitRoad, public ::testing::WithParamInterface<ExitCase> {};

// Each road kills what is stored, or nothing, and the process ends with code 0.
TEST_P(ExitRoads, KillWhatIsStoredOrNothing) {
  const ExitCase& test = GetParam();
  const bool kills = test.stored != Stored::Nothing && !test.poisoned;
  const std::string line = test.road == Road::Close ? "Killing sidecar on close \\(PID [0-9]+\\)\n"
                                                    : "Killing sidecar \\(PID [0-9]+\\)\n";
  EXPECT_EXIT(
      {
        if (test.stored != Stored::Nothing) {
          platform::ChildProcess tree = start_tree();
          if (test.stored == Stored::EndedByItself) {
            ::kill(tree.pid(), SIGKILL);
            eventually([&] { return !is_running(tree.pid()); });
          }
          store(std::move(tree));
        }
        if (test.poisoned) poison(state_->sidecar_process);
        test.road == Road::Close ? close_window() : quit();
      },
      ::testing::ExitedWithCode(0), kills ? "^\\[zorla-desktop\\] " + line + "$" : "^$");

  if (kills) {
    EXPECT_EQ(taskkill_calls(), "/F /T /PID " + stored_pid_text() + "\n");
  } else {
    EXPECT_EQ(taskkill_calls(), "") << "taskkill ran";
  }
  if (test.stored == Stored::Running) {
    // Killed: nothing of the tree is left. Not killed: all of it runs on.
    EXPECT_TRUE(eventually([&] { return marked_processes(mark_).size() == (kills ? 0u : 3u); }))
        << marked_processes(mark_).size() << " processes left";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitRoads, ::testing::ValuesIn(kExitCases),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

// A sidecar that sleeps and never listens: no port is taken.
void install_sleeping_sidecar(const fs::path& executable) {
  std::ofstream(executable) << "#!/bin/sh\nsleep 300 &\nexec sleep 300\n";
  ::chmod(executable.c_str(), 0755);
}

TEST_F(ExitRoad, NoSidecarStartsOnceTheExitHandlerHasRun) {
  install_sleeping_sidecar(executable_);
  EXPECT_EXIT(
      {
        run_event_handler(app_, platform::RunEvent{platform::RunEvent::Kind::Exit, 0});
        // The loop's clean-up runs now; a start-up thread reaching its
        // start at this moment must not start a sidecar.
        std::thread([&] { boot_sidecar(app_, data_dir_, BootTimings{50ms, 50ms, 1}); }).detach();
        // This child carries the mark itself: only another process is a sidecar.
        eventually([&] {
          auto marked = marked_processes(mark_);
          std::erase(marked, ::getpid());
          return !marked.empty();
        }, 1000ms);
        platform::exit_process(0);
      },
      ::testing::ExitedWithCode(0), "^\\[zorla-desktop\\] Starting sidecar: [^\n]*\n$");
  EXPECT_TRUE(marked_processes(mark_).empty()) << "a sidecar started after the exit handler";
}

// Standard error as a pipe of one page, filled so that exactly `room` bytes
// fit: the next write that does not fit waits until the pipe is read.
class StalledStderr {
 public:
  explicit StalledStderr(size_t room) {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    EXPECT_EQ(::fcntl(fds_[1], F_SETPIPE_SZ, 4096), 4096);
    std::string filler(4096 - room, '.');
    EXPECT_EQ(::write(fds_[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
    ::dup2(fds_[1], 2);
  }
  ~StalledStderr() {
    ::dup2(saved_, 2);
    for (int fd : {saved_, fds_[0], fds_[1]}) ::close(fd);
  }
  size_t queued() const {
    int bytes = 0;
    ::ioctl(fds_[0], FIONREAD, &bytes);
    return static_cast<size_t>(bytes);
  }
  // Reads everything that arrives until `done` holds.
  void drain_until(const std::function<bool()>& done) {
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    char buffer[4096];
    eventually([&] {
      while (::read(fds_[0], buffer, sizeof buffer) > 0) {
      }
      return done();
    });
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(ExitRoad, StartedSidecarIsStoredBeforeTheStartUpThreadWritesAnotherLine) {
  // Standard error that stops taking lines after "Starting sidecar" holds
  // the thread at its next line, just after the start: a close handled then
  // must find the sidecar stored.
  install_sleeping_sidecar(executable_);
  const std::string starting = "[zorla-desktop] Starting sidecar: " + platform::path_debug_text(executable_) + "\n";
  std::optional<uint32_t> stored_while_held;
  size_t started = 0;
  std::atomic<bool> finished{false};
  {
    StalledStderr stalled(starting.size());
    std::thread boot([&] {
      boot_sidecar(app_, data_dir_, BootTimings{50ms, 50ms, 1});
      finished = true;
    });
    EXPECT_TRUE(eventually([&] { return stalled.queued() == 4096 && marked_processes(mark_).size() == 2; }))
        << "the sidecar and its descendant did not start";
    started = marked_processes(mark_).size();
    stored_while_held = stored_pid();
    stalled.drain_until([&] { return finished.load(); });
    boot.join();
  }
  ASSERT_EQ(started, 2u);
  ASSERT_TRUE(stored_while_held.has_value()) << "a close at this moment would leave the sidecar running";
  EXPECT_EQ(stored_while_held, stored_pid());
}

}  // namespace
