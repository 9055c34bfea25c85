#pragma once
// A headless application with its AppState, a private data folder under a
// temporary XDG_DATA_HOME, the substitute sidecar to install there, and
// clean-up of every process a test started (found by an environment mark).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "static_config.h"
#include "lib/sidecar.h"
#include "platform/app.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "process_support.h"
#include "types/app_state.h"

namespace test_support {

inline const std::filesystem::path kSubstituteSidecar = TOOLS_BIN_DIR "/litert-sidecar-substitute";

class SidecarFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zorla-sidecar-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    data_dir_ = root_ / kAppIdentifier;
    std::filesystem::create_directories(data_dir_);
    executable_ = data_dir_ / kSidecarFileName;
    // A death-test child runs the test again with its parent's environment:
    // it keeps the parent's mark, so that the parent finds its processes.
    const char* inherited = std::getenv("ZORLA_TEST_MARK");
    mark_ = inherited ? inherited : unique_mark();
    ::setenv("ZORLA_TEST_MARK", mark_.c_str(), 1);
    for (const char* name : {"SIDECAR_LISTEN_DELAY_MS", "SIDECAR_REQUEST_LOG", "SIDECAR_CHILDREN"}) {
      ::unsetenv(name);
    }
    // A sidecar of an earlier test may still be letting go of the port.
    ASSERT_TRUE(eventually([] { return !probe_sidecar(std::chrono::milliseconds(200)); }))
        << "something else serves 127.0.0.1:9379";

    state_ = std::make_shared<AppState>("");
    platform::AppBuilder builder = platform::create_app_builder();
    platform::register_managed_state(builder, state_);
    platform::AppContext context;
    context.config.identifier = kAppIdentifier;
    app_ = platform::create_headless_app(std::move(builder), std::move(context));
  }

  void TearDown() override {
    ::unsetenv("ZORLA_TEST_MARK");
    kill_marked(mark_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  void install_sidecar(const std::filesystem::path& path) {
    std::filesystem::copy_file(kSubstituteSidecar, path, std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
  }

  // The process id of the record in sidecar_process, if any.
  std::optional<uint32_t> stored_pid() {
    auto guard = platform::acquire_lock(state_->sidecar_process);
    if (!guard->has_value()) return std::nullopt;
    return platform::child_process_id(**guard);
  }

  // Marks the sidecar_process lock as poisoned, as a stop inside it would.
  void poison_sidecar_lock() {
    try {
      auto guard = platform::acquire_lock(state_->sidecar_process);
      throw std::runtime_error("failure inside the lock");
    } catch (const std::runtime_error&) {
    }
    auto guard = platform::acquire_lock(state_->sidecar_process);
    ASSERT_TRUE(guard.poisoned());
  }

  std::filesystem::path root_;
  std::filesystem::path data_dir_;
  std::filesystem::path executable_;
  std::string mark_;
  std::shared_ptr<AppState> state_;
  platform::AppHandle app_;
};

}  // namespace test_support
