/*
 * Turns the raw lines and bytes of an HTTP response into text: HeadParser::feed collects the
 * status and headers of a head one line at a time, announced_length and charset_parameter read two
 * of those headers, and decode_body_text chooses how the body is decoded. decode_body_text checks
 * for a byte-order mark first, then maps the charset label to an encoding name through the sorted
 * label table. It then hands the bytes to a decoder written here (UTF-8, UTF-16, single-byte
 * tables, gb18030, x-user-defined) or, for the remaining encodings, to iconv. The decoders emit
 * UTF-8 and append the replacement sequence for each error instead of stopping. No state is kept
 * between calls except the fields of a HeadParser.
 */
#include "platform/http_text.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

namespace platform {
namespace {

// One entry of the label table: a label and the encoding name it resolves to. encoding_for_label
// binary-searches these against a lowercased key, so the table must stay sorted by label in byte
// order and hold lowercase labels.
struct EncodingLabel {
  const char* label;
  const char* name;
};

// The labels of the WHATWG Encoding standard, sorted by label; generated at
// build time from Debian's python3-webencodings.
constexpr EncodingLabel kEncodingLabels[] = {
#include "encoding_labels.inc"
};

// A decoding table for one single-byte encoding; bytes below 0x80 have no entries because
// decode_single_byte copies them through unchanged.
struct SingleByteIndex {
  const char* name;
  uint16_t code_points[128];  // for the bytes 0x80 to 0xFF; 0 for none
};

// The start of a run of four-byte gb18030 pointers that map to consecutive code points beginning
// at code_point; kGb18030Ranges is searched by pointer, so it must stay sorted by it.
struct Gb18030Range {
  uint32_t pointer;
  uint32_t code_point;
};

// The standard's indexes for its single-byte encodings and for gb18030,
// generated at build time from Debian's libjs-text-encoding.
#include "encoding_indexes.inc"

// Used for header names, values and content-type parameters. Leading blanks and tabs are removed,
// and at the end CR and LF are removed as well, so a line end left on a header value is dropped
// too.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// ASCII whitespace as the Encoding standard strips it from a label.
bool is_label_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The sequence that each decoder in this file appends once per error.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Encodes a code point below 0x10000 as one to three UTF-8 bytes; larger values go through
// append_scalar. Example: 0xE9 is below 0x800, giving 0xC0|(0xE9>>6)=0xC3 and
// 0x80|(0xE9&0x3F)=0xA9.
void append_code_point(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Adds the four-byte form for code points from 0x10000 up. Example: 0x1F600 gives 0xF0,
// 0x80|0x1F=0x9F, 0x80|0x18=0x98 and 0x80|0x00=0x80.
void append_scalar(std::string& out, uint32_t cp) {
  if (cp < 0x10000) {
    append_code_point(out, cp);
    return;
  }
  out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
  out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

// x-user-defined: ASCII, and the bytes 0x80 to 0xFF in U+F780 to U+F7FF.
std::string decode_user_defined(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    // Example: byte 0x80 becomes U+F780 and 0xFF becomes U+F7FF, so no byte of this encoding is
    // ever an error.
    append_code_point(out, byte < 0x80 ? byte : 0xF780u + (byte - 0x80u));
  }
  return out;
}

// Linear search of kSingleByteIndexes by encoding name; nullptr tells decode_body_text to try its
// other decoders.
const SingleByteIndex* single_byte_index(std::string_view encoding) {
  for (const SingleByteIndex& index : kSingleByteIndexes) {
    if (index.name == encoding) return &index;
  }
  return nullptr;
}

std::string decode_single_byte(std::string_view bytes, const SingleByteIndex& index) {
  std::string out;
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else if (uint16_t cp = index.code_points[byte - 0x80]; cp != 0) {
      append_code_point(out, cp);
    } else {
      out += kReplacement;
    }
  }
  return out;
}

// The code point of a four-byte gb18030 pointer; none outside the ranges.
std::optional<uint32_t> gb18030_ranges_code_point(uint32_t pointer) {
  // Pointers 39420 to 188999, and pointers above 1237575, have no code point. From 189000 up the
  // mapping is linear: 189000 gives U+10000 and 1237575 gives U+10FFFF.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return std::nullopt;
  if (pointer >= 189000) return 0x10000 + pointer - 189000;
  if (pointer == 7457) return 0xE7C7;
  // Finds the first range that starts above the pointer and steps back one, so the pointer is
  // taken as an offset from the last range that does not start above it.
  auto after = std::upper_bound(std::begin(kGb18030Ranges), std::end(kGb18030Ranges), pointer,
                                [](uint32_t p, const Gb18030Range& range) { return p < range.pointer; });
  const Gb18030Range& range = *(after - 1);
  return range.code_point + pointer - range.pointer;
}

// The standard's gb18030 decoder, which gbk shares. A byte that breaks a
// sequence is read afresh, with the bytes after the first that the
// sequence held.
std::string decode_gb18030(std::string_view bytes) {
  std::string out;
  // The input is reversed so that pop_back yields the next byte, and bytes to be read again can be
  // pushed onto the end in reverse order. A held byte of 0 means that no byte is held, which works
  // because no first, second or third byte can be 0.
  std::vector<unsigned char> pending(bytes.rbegin(), bytes.rend());  // read from the back
  unsigned char first = 0, second = 0, third = 0;
  auto in_range = [](unsigned char b, unsigned char low, unsigned char high) { return b >= low && b <= high; };
  while (!pending.empty()) {
    unsigned char byte = pending.back();
    pending.pop_back();
    if (third != 0) {
      if (!in_range(byte, 0x30, 0x39)) {
        // Pushed in this order so that they pop as second, third, then the breaking byte; only the
        // first byte is dropped, and it accounts for the one replacement.
        pending.insert(pending.end(), {byte, third, second});
        first = second = third = 0;
        out += kReplacement;
        continue;
      }
      // Example: the bytes 0x90 0x30 0x81 0x30 give ((15*10+0)*126+0)*10+0 = 189000, which maps to
      // U+10000.
      uint32_t pointer = (((first - 0x81u) * 10 + (second - 0x30u)) * 126 + (third - 0x81u)) * 10 + (byte - 0x30u);
      first = second = third = 0;
      if (auto cp = gb18030_ranges_code_point(pointer)) {
        append_scalar(out, *cp);
      } else {
        out += kReplacement;
      }
    } else if (second != 0) {
      if (in_range(byte, 0x81, 0xFE)) {
        third = byte;
        continue;
      }
      // These pop as second and then the breaking byte; only the lead is dropped, as the
      // replacement.
      pending.insert(pending.end(), {byte, second});
      first = second = 0;
      out += kReplacement;
    } else if (first != 0) {
      if (in_range(byte, 0x30, 0x39)) {
        second = byte;
        continue;
      }
      unsigned char lead = first;
      first = 0;
      uint32_t code_point = 0;
      if (in_range(byte, 0x40, 0x7E) || in_range(byte, 0x80, 0xFE)) {
        // Trail bytes skip 0x7F, so 0x40-0x7E map to 0-62 and 0x80-0xFE map to 63-189, which gives
        // 190 entries per lead. Example: lead 0x81 with trail 0x80 reads entry 0*190+63.
        uint32_t offset = byte < 0x7F ? 0x40 : 0x41;
        code_point = kGb18030Index[(lead - 0x81u) * 190 + (byte - offset)];
      }
      if (code_point != 0) {
        append_code_point(out, code_point);
        continue;
      }
      // An ASCII trail is not swallowed by the failed pair; it is read again as a character of its
      // own.
      if (byte < 0x80) pending.push_back(byte);
      out += kReplacement;
    } else if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
    } else if (byte == 0x80) {
      append_code_point(out, 0x20AC);
    } else if (in_range(byte, 0x81, 0xFE)) {
      first = byte;
    } else {
      out += kReplacement;
    }
  }
  // A sequence cut off by the end of the input counts as one error.
  if (first != 0 || second != 0 || third != 0) out += kReplacement;
  return out;
}

// The iconv name of a decoder of the standard. Where the standard's decoder
// is a superset of the charset that carries its name, the superset is named.
const char* iconv_name_for(std::string_view encoding) {
  struct Name {
    std::string_view encoding;
    const char* charset;
  };
  static constexpr Name kNames[] = {
      {"big5", "BIG5-HKSCS"},       {"euc-kr", "CP949"},       {"gbk", "GB18030"},
      {"iso-8859-8-i", "ISO-8859-8"}, {"koi8-u", "KOI8-RU"},   {"shift_jis", "CP932"},
      {"windows-874", "CP874"},     {"x-mac-cyrillic", "MAC-CYRILLIC"},
  };
  for (const Name& name : kNames) {
    if (name.encoding == encoding) return name.charset;
  }
  return nullptr;
}

}  // namespace

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Sizes are compared first, then the strings byte by byte with ASCII letters folded; all other
// bytes must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Reads exactly the three characters after the first blank. Example: in HTTP/1.1 404 Not Found the
// blank is at index 8, so indexes 9 to 11 give 404. Fewer than three characters after the blank,
// or a non-digit among them, gives 0.
int parse_status_line(std::string_view line) {
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() < blank + 4) return 0;
  int code = 0;
  for (size_t i = blank + 1; i < blank + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// Each status line clears the headers, so the head that follows a 1xx interim head starts empty. A
// line that begins with a blank or tab continues the previous header's value, joined by one blank.
// A line with no colon, or a continuation line before any header, is ignored.
HeadParser::Line HeadParser::feed(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    status = parse_status_line(line);
    headers.clear();
  } else if (line.empty()) {
    // Only a status from 100 to 199 makes the head interim; any other status, 0 included, ends it.
    return status >= 100 && status < 200 ? Line::kInterim : Line::kEnd;
  } else if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    std::string& value = headers.back().value;
    value += ' ';
    value += trim_blanks(line);
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers.push_back({std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1)))});
  }
  return Line::kPart;
}

std::optional<uint64_t> announced_length(const std::vector<HttpHeader>& headers) {
  std::optional<uint64_t> length;
  for (const HttpHeader& header : headers) {
    // Any Transfer-Encoding header means the length is not announced exactly, whatever
    // Content-Length says.
    if (equals_ignoring_case(header.name, "transfer-encoding")) return std::nullopt;
  }
  for (const HttpHeader& header : headers) {
    if (!equals_ignoring_case(header.name, "content-length")) continue;
    const std::string& value = header.value;
    // At most 19 digits always fit in uint64_t, so strtoull cannot overflow here. An empty, signed
    // or otherwise non-digit value gives none.
    if (value.empty() || value.size() > 19 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    uint64_t parsed = std::strtoull(value.c_str(), nullptr, 10);
    // Repeated Content-Length headers must all agree: 10 and 10 give 10, while 10 and 12 give
    // none.
    if (length && *length != parsed) return std::nullopt;
    length = parsed;
  }
  return length;
}

// Walks the parameters between semicolons and returns the first whose name is charset in any case,
// with one pair of surrounding double quotes removed. Example: text/html; Charset="ISO-8859-1"
// gives ISO-8859-1.
std::string charset_parameter(std::string_view content_type) {
  size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    size_t end = content_type.find(';', start + 1);
    std::string_view param =
        trim_blanks(content_type.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
    size_t equals = param.find('=');
    if (equals != std::string_view::npos && equals_ignoring_case(trim_blanks(param.substr(0, equals)), "charset")) {
      std::string_view value = trim_blanks(param.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    start = end;
  }
  return "";
}

// Strips the standard's whitespace, lowercases ASCII letters and binary-searches the sorted label
// table; only an exact match counts.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_label_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_label_space(label.back())) label.remove_suffix(1);
  std::string key;
  for (char c : label) key.push_back(ascii_lower(c));
  auto found = std::lower_bound(std::begin(kEncodingLabels), std::end(kEncodingLabels), key,
                                [](const EncodingLabel& entry, const std::string& k) { return entry.label < k; });
  if (found == std::end(kEncodingLabels) || found->label != key) return std::nullopt;
  return std::string_view(found->name);
}

std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const size_t size = bytes.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  size_t i = 0;
  while (i < size) {
    unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    size_t need;
    unsigned char lower = 0x80, upper = 0xBF;
    // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF can never start a valid sequence, so they reach the
    // else branch and become one replacement each.
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      // These narrowed ranges for the first continuation byte reject overlong forms after 0xE0 and
      // 0xF0, surrogates after 0xED, and values above U+10FFFF after 0xF4.
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid beginning of a sequence is one error, cut off or not;
    // the byte that broke it starts afresh.
    size_t j = i + 1;
    bool complete = true;
    for (size_t k = 0; k < need; ++k, ++j) {
      if (j >= size || byte(j) < lower || byte(j) > upper) {
        complete = false;
        break;
      }
      // Only the first continuation byte has a narrowed range; every later one takes 0x80 to 0xBF.
      lower = 0x80;
      upper = 0xBF;
    }
    if (complete) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    // Example: for E2 82 41 the check fails at 41, so E2 82 becomes one replacement and 41 is
    // decoded next as ASCII.
    i = j;
  }
  return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  std::optional<uint32_t> lead;  // a lead surrogate waiting for its trail
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    auto first = static_cast<unsigned char>(bytes[i]);
    auto second = static_cast<unsigned char>(bytes[i + 1]);
    uint32_t unit = big_endian ? (first << 8 | second) : (second << 8 | first);
    if (lead) {
      uint32_t held = *lead;
      lead.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_scalar(out, 0x10000 + ((held - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      // The unpaired lead is one error; this unit is read afresh.
      out += kReplacement;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += kReplacement;
    } else {
      append_code_point(out, unit);
    }
  }
  // A lone byte or a lead at the end is one error.
  if (lead || i < bytes.size()) out += kReplacement;
  return out;
}

std::optional<std::string> decode_with_iconv(std::string_view bytes, const char* charset) {
  iconv_t converter = iconv_open("UTF-8", charset);
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;

  std::string out;
  char buffer[4096];
  const size_t size = bytes.size();
  // Some decoders emit more than they read; none may emit without end.
  const size_t out_limit = 16 * size + 64;
  size_t pos = 0;
  while (pos < size && out.size() <= out_limit) {
    char* in = const_cast<char*>(bytes.data()) + pos;
    size_t in_left = size - pos;
    char* next = buffer;
    size_t room = sizeof buffer;
    // errno is cleared before the call and saved right after it, so the error tested below is the
    // one this iconv call set.
    errno = 0;
    size_t result = iconv(converter, &in, &in_left, &next, &room);
    int error = errno;
    // Take the decoder's word for what it read and wrote only within the
    // buffers it was given: a decoder may report a failure after it has
    // already read everything.
    const char* in_start = bytes.data() + pos;
    if (next < buffer || next > buffer + sizeof buffer || in < in_start || in > bytes.data() + size ||
        in_left != size - pos - static_cast<size_t>(in - in_start)) {
      out += kReplacement;
      break;
    }
    size_t consumed = static_cast<size_t>(in - in_start);
    size_t produced = static_cast<size_t>(next - buffer);
    out.append(buffer, produced);
    pos += consumed;
    // A successful call that read nothing stops the loop, so the loop cannot spin without
    // progress.
    if (result != static_cast<size_t>(-1)) {
      if (consumed == 0) break;
      continue;
    }
    // A full output buffer is only a pause when the call made progress; E2BIG with nothing read or
    // written is treated as an error and ends the loop.
    if (error == E2BIG && (consumed > 0 || produced > 0)) continue;
    // An invalid or cut-off sequence: one replacement. After an invalid one
    // decoding goes on one byte further, unless the decoder already read to
    // the end.
    out += kReplacement;
    // Resets the converter's shift state so that the next call starts from its initial state.
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    if (error != EILSEQ || pos >= size) break;
    ++pos;
  }
  iconv_close(converter);
  // The converter's output is passed through decode_utf8, so any invalid UTF-8 it wrote also
  // becomes replacements.
  return decode_utf8(out);
}

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
  // A byte-order mark outweighs the label.
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);

  std::string label = charset_parameter(content_type);
  // A missing label and an unknown label both fall back to UTF-8.
  std::string_view encoding = label.empty() ? "utf-8" : encoding_for_label(label).value_or("utf-8");
  if (encoding == "utf-8") return decode_utf8(bytes);
  // The encodings that the standard has retired decode to one replacement.
  if (encoding == "replacement" || encoding == "iso-2022-kr" || encoding == "hz-gb-2312") {
    // An empty body stays empty; any other body becomes a single replacement, however long it is.
    return bytes.empty() ? std::string() : std::string(kReplacement);
  }
  if (encoding == "x-user-defined") return decode_user_defined(bytes);
  if (encoding == "utf-16le") return decode_utf16(bytes, false);
  if (encoding == "utf-16be") return decode_utf16(bytes, true);
  // The decoders written here come before iconv, so an encoding that has an index here never
  // reaches iconv.
  if (const SingleByteIndex* index = single_byte_index(encoding)) return decode_single_byte(bytes, *index);
  if (encoding == "gb18030" || encoding == "gbk") return decode_gb18030(bytes);
  const char* charset = iconv_name_for(encoding);
  std::string upper;
  if (charset == nullptr) {
    // Names that iconv_name_for does not list are passed in upper case, for example euc-jp as
    // EUC-JP; upper lives until the end of this function, which covers the iconv call below.
    for (char c : encoding) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    charset = upper.c_str();
  }
  if (auto text = decode_with_iconv(bytes, charset)) return std::move(*text);
  // When iconv cannot open the charset, the body is read as UTF-8.
  return decode_utf8(bytes);
}

}  // namespace platform
