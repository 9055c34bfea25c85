/*
 * Compiles glob pattern text into tokens and matches texts against them. compile folds each run of
 * stars into one AnyRun token, joins adjacent plain and escaped characters into one Literal token,
 * and fails on a trailing backslash. matches walks tokens and text together and returns to the
 * last star whenever something does not match.
 */
#include "platform/framework/acl.h"

namespace platform {

Result<GlobPattern> GlobPattern::compile(std::string_view text) {
  GlobPattern pattern;
  pattern.text_ = std::string(text);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '*') {
      // Consecutive stars mean the same as one.
      if (pattern.tokens_.empty() || pattern.tokens_.back().kind != Token::Kind::AnyRun) {
        pattern.tokens_.push_back({Token::Kind::AnyRun, {}});
      }
      continue;
    }
    if (c == '?') {
      pattern.tokens_.push_back({Token::Kind::AnyOne, {}});
      continue;
    }
    if (c == '\\') {
      // For example, "ab\" is refused. An escaped "*" or "?" becomes part of a literal.
      if (++i == text.size()) return make_error("invalid glob pattern `" + pattern.text_ + "`: it ends in an escape");
      c = text[i];
    }
    if (pattern.tokens_.empty() || pattern.tokens_.back().kind != Token::Kind::Literal) {
      pattern.tokens_.push_back({Token::Kind::Literal, {}});
    }
    pattern.tokens_.back().literal += c;
  }
  return pattern;
}

// Example: "a*c" on "abbc". Literal a moves to position 1; the star records position 1; c fails on
// 'b'; the star takes one 'b', then another; c matches at position 3. The text ends with the
// tokens, so the result is true.
bool GlobPattern::matches(std::string_view text) const {
  // Greedy matching with one back-track point: the last star seen.
  size_t token = 0, pos = 0;
  size_t star_token = std::string::npos, star_pos = 0;
  while (true) {
    if (token < tokens_.size()) {
      const Token& t = tokens_[token];
      if (t.kind == Token::Kind::AnyRun) {
        star_token = token++;
        star_pos = pos;
        continue;
      }
      if (t.kind == Token::Kind::AnyOne && pos < text.size()) {
        ++token;
        ++pos;
        continue;
      }
      if (t.kind == Token::Kind::Literal && text.substr(pos, t.literal.size()) == t.literal) {
        ++token;
        pos += t.literal.size();
        continue;
      }
    } else if (pos == text.size()) {
      return true;
    }
    // Mismatch: let the last star take one more character, or fail.
    if (star_token == std::string::npos || star_pos >= text.size()) return false;
    token = star_token + 1;
    pos = ++star_pos;
  }
}

Result<OriginKind> OriginKind::remote(std::string_view pattern) {
  auto compiled = GlobPattern::compile(pattern);
  if (!compiled) return make_error(compiled.error());
  OriginKind kind;
  kind.kind = Kind::Remote;
  kind.url_pattern = std::move(compiled).value();
  return kind;
}

}  // namespace platform
