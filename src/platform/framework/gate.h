#pragma once
// The command gate: decides for each call of a page whether it reaches the
// application's dispatcher, a built-in command set, or nobody.
#include <string>
#include <vector>

#include "platform/framework/acl.h"

namespace platform {

// The scheme and host of the application's own embedded pages.
inline constexpr const char* kLocalScheme = "zorla";
inline constexpr const char* kLocalOrigin = "zorla://localhost";
inline constexpr const char* kIpcScheme = "ipc";

struct GateVerdict {
  enum class Kind { Dispatch, BuiltIn, Refuse } kind;
  std::string set;                    // built-in: the set's name
  std::string command;                // built-in: the command within the set
  std::vector<CommandGrant> grants;   // the matching grant entries (none for a local application command)
};

// Built-in commands travel as "<set>:<command>"; every other name is one of
// the application's own commands. Local pages call those freely; everything
// else needs an allowed grant that fits the page and no denied one.
GateVerdict judge_call(const GrantTable& table, const CallOrigin& origin, const std::string& name);

// Whether the page may hear the application's events: its origin and labels
// are granted "event:listen".
bool may_hear_events(const GrantTable& table, const CallOrigin& origin);

}  // namespace platform
