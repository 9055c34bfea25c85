/*
 * Glob patterns over labels. compile keeps the text unchanged and never fails, and matching walks
 * the pattern and the label recursively.
 */
#include "platform/acl.h"

namespace platform {

Result<GlobPattern> GlobPattern::compile(std::string_view text) {
  GlobPattern pattern;
  pattern.text_ = std::string(text);
  return pattern;
}

namespace {
bool glob_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    // A star tries every split, from matching nothing to matching the whole rest, so "m*n" matches
    // both "mn" and "main".
    for (size_t i = 0; i <= text.size(); ++i) {
      if (glob_match(pattern.substr(1), text.substr(i))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  if (pattern[0] == '?' || pattern[0] == text[0]) return glob_match(pattern.substr(1), text.substr(1));
  return false;
}
}  // namespace

bool GlobPattern::matches(std::string_view label) const { return glob_match(text_, label); }

}  // namespace platform
