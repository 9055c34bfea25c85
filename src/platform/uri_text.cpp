/*
 * Reads URL text byte by byte with ASCII-only helpers that ignore the locale: percent escapes are
 * decoded, and a leading scheme is found and lower-cased.
 */
#include "platform/uri_text.h"

namespace platform {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two characters after it: in "a%41" (size 4, i = 1, 3 < 4) it yields "aA", while
    // a trailing "%4" or a "%zz" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<std::string> url_scheme(std::string_view url) {
  if (url.empty() || !is_alpha(url[0])) return std::nullopt;
  for (size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') {
      std::string scheme;
      for (char s : url.substr(0, i)) scheme += to_lower(s);
      return scheme;
    }
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  // The end came before any colon, so the text has no scheme.
  return std::nullopt;
}

std::string with_lowercase_scheme(std::string_view url) {
  auto scheme = url_scheme(url);
  if (!scheme) return std::string(url);
  // The lower-cased scheme is as long as the bytes it replaces, so the rest starts at that offset,
  // colon included.
  return *scheme + std::string(url.substr(scheme->size()));
}

}  // namespace platform
