#pragma once
// A headless application with its AppState, whose data folder lies under a
// fresh temporary XDG_DATA_HOME (never the user's own).
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "platform/framework/app.h"
#include "platform/lock.h"
#include "platform/stop.h"
#include "static_config.h"
#include "temp_dir.h"
#include "types/app_state.h"

namespace test_support {

// The smallest context the data folder needs: the identifier.
inline platform::AppContext identified_context() {
  platform::AppContext context;
  context.config.identifier = kAppIdentifier;
  return context;
}

// XDG_DATA_HOME is set to `root`, a new folder that goes with this object;
// the data folder `data_dir` inside it is not created.
struct HeadlessApp {
  explicit HeadlessApp(const std::string& name = "data", platform::AppContext context = identified_context())
      : root(make_temp_dir(name)), data_dir(root / kAppIdentifier), state(std::make_shared<AppState>("")) {
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    platform::AppBuilder builder = platform::create_app_builder();
    platform::register_managed_state(builder, state);
    app = platform::create_headless_app(std::move(builder), std::move(context));
  }
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;
  ~HeadlessApp() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  std::filesystem::path root;
  std::filesystem::path data_dir;
  std::shared_ptr<AppState> state;
  platform::AppHandle app;
};

// Marks `lock` as poisoned, as a stop that unwinds through its guard does.
template <class T>
void poison(platform::PoisonLock<T>& lock) {
  try {
    auto guard = platform::acquire_lock(lock);
    platform::stop("stopped inside");
  } catch (const platform::Stop&) {
  }
}

}  // namespace test_support
