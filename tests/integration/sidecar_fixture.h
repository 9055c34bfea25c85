#pragma once
// A headless application with its AppState and a data folder of its own
// (tests/support/headless_app.h), the substitute sidecar to install there, and
// clean-up of every process a test started (found by an environment mark).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "../support/headless_app.h"
#include "static_config.h"
#include "shell/sidecar.h"
#include "platform/framework/app.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "process_support.h"
#include "types/app_state.h"

namespace test_support {

inline const std::filesystem::path kSubstituteSidecar = TOOLS_BIN_DIR "/litert-sidecar-substitute";

class SidecarFixture : public ::testing::Test {
 protected:
  void SetUp() override {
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
  }

  // The data folder goes after this, with `headless_`.
  void TearDown() override {
    ::unsetenv("ZORLA_TEST_MARK");
    kill_marked(mark_);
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
    poison(state_->sidecar_process);
    auto guard = platform::acquire_lock(state_->sidecar_process);
    ASSERT_TRUE(guard.poisoned());
  }

  HeadlessApp headless_{"sidecar"};
  const std::filesystem::path& root_ = headless_.root;
  const std::filesystem::path& data_dir_ = headless_.data_dir;
  std::filesystem::path executable_;
  std::string mark_;
  std::shared_ptr<AppState>& state_ = headless_.state;
  platform::AppHandle& app_ = headless_.app;
};

}  // namespace test_support
