/*
 * Decides whether a named call from an origin is dispatched, refused or run as a built-in under
 * the grant table. A denied grant that fits the origin refuses the call at once; otherwise the
 * allowed grants that fit both origin and labels are gathered, and the verdict carries the name
 * split at its first colon.
 */
#include "platform/gate.h"

namespace platform {
namespace {

// Local grants fit only local callers; any other grant needs a remote caller whose URL matches a
// pattern that compiles.
bool fits_origin(const CommandGrant& grant, const CallOrigin& origin) {
  if (grant.origin_kind.kind == OriginKind::Kind::Local) return origin.local;
  if (origin.local) return false;
  auto pattern = GlobPattern::compile(grant.origin_kind.url_pattern);
  return pattern && pattern->matches(origin.url);
}

bool fits_labels(const CommandGrant& grant, const CallOrigin& origin) {
  for (const auto& pattern : grant.webview_patterns) {
    if (pattern.matches(origin.webview_label)) return true;
  }
  for (const auto& pattern : grant.window_patterns) {
    if (pattern.matches(origin.window_label)) return true;
  }
  return false;
}

GateVerdict refuse() { return {GateVerdict::Kind::Refuse, {}, {}, {}}; }

}  // namespace

GateVerdict judge_call(const GrantTable& table, const CallOrigin& origin, const std::string& name) {
  auto colon = name.find(':');
  if (colon == std::string::npos && origin.local) return {GateVerdict::Kind::Dispatch, {}, {}, {}};

  // A denial is judged on origin alone, never on labels.
  if (auto denied = table.denied_grants.find(name); denied != table.denied_grants.end()) {
    for (const auto& grant : denied->second) {
      if (fits_origin(grant, origin)) return refuse();
    }
  }
  auto allowed = table.allowed_grants.find(name);
  if (allowed == table.allowed_grants.end()) return refuse();
  GateVerdict verdict{GateVerdict::Kind::BuiltIn, name.substr(0, colon), name.substr(colon + 1), {}};
  for (const auto& grant : allowed->second) {
    if (fits_origin(grant, origin) && fits_labels(grant, origin)) verdict.grants.push_back(grant);
  }
  // A colonless name from a remote caller ends here, refused.
  if (verdict.grants.empty() || colon == std::string::npos) return refuse();
  return verdict;
}

}  // namespace platform
