/*
 * Reads and replaces the API key kept in the shared state under its lock. The readers copy the key
 * out while the lock is held and build their answers afterwards. A poisoned lock ends any of these
 * commands with the poisoned-lock error.
 */
#include "commands/settings.h"

using platform::acquire_lock;
using platform::Task;

namespace {

CommandResult copy_key(AppState& state, std::string& copy) {
  auto guard = acquire_lock(state.api_key);
  if (guard.poisoned()) return poisoned_lock_error();
  copy = *guard;
  // An empty JSON value serves only as the success marker tested by the callers.
  return json();
}

}  // namespace

Task<CommandResult> get_settings(StateRef state) {
  std::string key;
  if (auto copied = copy_key(*state, key); !copied) co_return copied;
  // True for any non-empty key; the key itself is not revealed.
  co_return json{{"has_key", key.size() > 0}};
}

Task<CommandResult> get_api_key(StateRef state) {
  std::string key;
  if (auto copied = copy_key(*state, key); !copied) co_return copied;
  co_return json(key);
}

Task<CommandResult> save_settings(StateRef state, std::optional<std::string> api_key) {
  // An absent key leaves the stored one unchanged.
  if (!api_key) co_return json(nullptr);
  auto guard = acquire_lock(state->api_key);
  if (guard.poisoned()) co_return poisoned_lock_error();
  *guard = std::move(*api_key);
  co_return json(nullptr);
}
