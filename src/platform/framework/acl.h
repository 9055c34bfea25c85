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

// A glob pattern over labels and addresses, compiled once: "*" stands for any
// run of characters, "?" for one character, and a backslash takes the next
// character literally.
class GlobPattern {
 public:
  GlobPattern() = default;  // matches the empty text only
  static Result<GlobPattern> compile(std::string_view text);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }
  bool operator==(const GlobPattern& other) const { return text_ == other.text_; }

 private:
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun } kind;
    std::string literal;
  };
  std::string text_;
  std::vector<Token> tokens_;
};

// Which pages a grant serves: the application's own (local) pages, or remote
// pages whose address the pattern accepts.
struct OriginKind {
  enum class Kind { Local, Remote } kind = Kind::Local;
  GlobPattern url_pattern;  // remote only; its text() is the pattern's text

  static OriginKind local() { return {}; }
  static Result<OriginKind> remote(std::string_view pattern);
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
