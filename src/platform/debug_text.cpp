#include "platform/debug_text.h"

#include <cstdint>

namespace platform {
namespace {

// Length of the valid UTF-8 sequence at `text[i]`, or 0 when it is invalid.
size_t utf8_sequence_length(std::string_view text, size_t i, uint32_t* code_point) {
  // Bytes are compared as unsigned char, so tests such as `< 0x80` hold where plain char is
  // signed.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t length;
  uint32_t cp;
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // Leads 0xC0 and 0xC1 are left out because they could only start an overlong two-byte form. A
    // two-byte sequence carries 5 + 6 bits.
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    // Overlong three-byte forms pass this lead test and are caught after decoding by the `cp <
    // 0x800` check.
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    // Leads up to 0xF4 are accepted here; 0xF4 sequences above U+10FFFF are rejected after
    // decoding.
    length = 4;
    cp = lead & 0x07;
  } else {
    // Continuation bytes 0x80–0xBF and leads 0xC0, 0xC1 and 0xF5–0xFF cannot start a sequence.
    return 0;
  }
  // A sequence cut short by the end of the text is invalid. This check also keeps the loop below
  // from reading past the end.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    unsigned char c = byte(i + k);
    // Every following byte must have the form 10xxxxxx, and its low six bits are shifted in. For
    // E2 82 AC: 0x2, then 0x82, then 0x20AC.
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong three- and four-byte forms, values past U+10FFFF, and UTF-16 surrogate halves all
  // decode but are not valid UTF-8.
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  *code_point = cp;
  return length;
}

}  // namespace

// With `quotes` set, backslash and double quote get a backslash, as quoted_form needs. Every other
// escape is the same in both modes.
static void append_escaped(std::string& out, std::string_view text, bool quotes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t length = utf8_sequence_length(text, i, &cp);
    // Only the offending byte is escaped and skipped, so valid text after it survives. For
    // example, 0xFF becomes \xff.
    if (length == 0) {
      auto byte = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      ++i;
      continue;
    }
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      case '\\':
      case '"':
        if (quotes) out += '\\';
        out += static_cast<char>(cp);
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += "\\u{";
          if (cp >= 0x10) out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
          out += '}';
        } else {
          // Printable characters are copied as their original bytes, not re-encoded.
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
}

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, true);
  out += '"';
  return out;
}

std::string line_text(std::string_view text) {
  std::string out;
  // The input length is a lower bound, because escaping only ever lengthens the text.
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string optional_quoted_form(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + quoted_form(*text) + ")";
}

// On POSIX, native() is the raw byte string, so a name that is not UTF-8 shows its bad bytes as
// \xHH.
std::string path_debug_text(const std::filesystem::path& path) { return quoted_form(path.native()); }

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t length = utf8_sequence_length(text, i, &cp);
    // Each byte that starts no valid sequence is replaced on its own. A truncated three-byte
    // sequence can therefore yield two replacements.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

// Empty text counts as valid.
bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t length = utf8_sequence_length(text, i, &cp);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string path_display_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

}  // namespace platform
