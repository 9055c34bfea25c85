#pragma once
// Capability grants: which built-in commands a page may call.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace platform {

// A compiled glob pattern over window or web-view labels ("*" and "?").
class GlobPattern {
 public:
  static Result<GlobPattern> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }
  bool operator==(const GlobPattern& other) const { return text_ == other.text_; }

 private:
  std::string text_;
};

struct OriginKind {
  enum class Kind { Local, Remote } kind = Kind::Local;
  std::string url_pattern;  // remote only: the URL pattern's text
  bool operator==(const OriginKind&) const = default;
};

struct CommandGrant {
  std::optional<uint64_t> scope_ref;
  std::vector<GlobPattern> window_patterns;
  std::vector<GlobPattern> webview_patterns;
  OriginKind origin_kind;
  bool operator==(const CommandGrant&) const = default;
};

struct Scope {
  std::vector<nlohmann::json> allowed_values;
  std::vector<nlohmann::json> denied_values;
};

struct GrantTable {
  std::map<std::string, std::vector<CommandGrant>> allowed_grants;
  std::map<std::string, std::vector<CommandGrant>> denied_grants;
  std::map<uint64_t, Scope> scopes_by_ref;
  std::map<std::string, Scope> set_scopes;
};

// The page that makes a call, as the gate sees it.
struct CallOrigin {
  bool local = false;
  std::string url;  // the page's address (remote pages)
  std::string window_label;
  std::string webview_label;
};

}  // namespace platform
