#pragma once
// The application's only mutable state, shared by every handler and command.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/lock.h"
#include "platform/process.h"

// Bytes received so far and bytes expected in total.
using DownloadCounts = std::pair<uint64_t, uint64_t>;

struct AppState {
  explicit AppState(std::string initial_api_key) : api_key(std::move(initial_api_key)) {}

  platform::PoisonLock<std::string> api_key;
  platform::PoisonLock<std::map<std::string, DownloadCounts>> downloads;
  platform::PoisonLock<std::optional<platform::ChildProcess>> sidecar_process;
};

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";
