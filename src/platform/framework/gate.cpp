/*
 * Decides where a page's call goes by looking its full command name up in the grant table's denied
 * and allowed lists. A denied entry refuses on its origin alone, while an allowed entry must fit
 * both the origin and a window or web-view label. The verdict carries every allowed entry that
 * fits, and refuses when none does.
 */
#include "platform/framework/gate.h"

namespace platform {
namespace {

bool fits_origin(const CommandGrant& grant, const CallOrigin& origin) {
  // A grant for the local origin fits only local pages; any other grant fits only non-local pages
  // whose address its pattern matches.
  if (grant.origin_kind.kind == OriginKind::Kind::Local) return origin.local;
  return !origin.local && grant.origin_kind.url_pattern.matches(origin.url);
}

// A web-view pattern that matches the web view's label, or failing that a
// window pattern that matches the window's label.
bool fits_labels(const CommandGrant& grant, const CallOrigin& origin) {
  for (const auto& pattern : grant.webview_patterns) {
    if (pattern.matches(origin.webview_label)) return true;
  }
  for (const auto& pattern : grant.window_patterns) {
    if (pattern.matches(origin.window_label)) return true;
  }
  return false;
}

const std::vector<CommandGrant>* entries_for(const std::map<std::string, std::vector<CommandGrant>>& grants,
                                             const std::string& name) {
  auto found = grants.find(name);
  return found == grants.end() ? nullptr : &found->second;
}

}  // namespace

GateVerdict judge_call(const GrantTable& table, const CallOrigin& origin, const std::string& name) {
  const GateVerdict refused{GateVerdict::Kind::Refuse, {}, {}, {}};
  auto colon = name.find(':');
  bool builtin = colon != std::string::npos;
  // Only a name without a colon from a local page skips the table; a local page calling a built-in
  // set still needs a grant.
  if (!builtin && origin.local) return {GateVerdict::Kind::Dispatch, {}, {}, {}};

  if (const auto* denied = entries_for(table.denied_grants, name)) {
    for (const auto& grant : *denied) {
      if (fits_origin(grant, origin)) return refused;
    }
  }
  const auto* allowed = entries_for(table.allowed_grants, name);
  if (allowed == nullptr) return refused;
  GateVerdict verdict{builtin ? GateVerdict::Kind::BuiltIn : GateVerdict::Kind::Dispatch, {}, {}, {}};
  if (builtin) {
    // The name is split at the first colon, so "fs:read:all" gives set "fs" and command
    // "read:all".
    verdict.set = name.substr(0, colon);
    verdict.command = name.substr(colon + 1);
  }
  for (const auto& grant : *allowed) {
    if (fits_origin(grant, origin) && fits_labels(grant, origin)) verdict.grants.push_back(grant);
  }
  if (verdict.grants.empty()) return refused;
  return verdict;
}

bool may_hear_events(const GrantTable& table, const CallOrigin& origin) {
  return judge_call(table, origin, "event:listen").kind != GateVerdict::Kind::Refuse;
}

}  // namespace platform
