// The texts of a response: its head lines, the announced length, and the
// decoding of a refused body by its declared charset.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/debug_text.h"
#include "platform/http_text.h"

namespace {

using platform::decode_body_text;

// Every charset name that `iconv --list` offers.
std::vector<std::string> iconv_charsets() {
  // Collects the names in order. If popen fails the vector comes back empty, and the size
  // assertion in the sweep then fails instead of the sweep passing with nothing checked.
  std::vector<std::string> names;
  FILE* list = ::popen("iconv --list", "r");
  if (list == nullptr) return names;
  std::string text;
  char buffer[4096];
  // Reads the whole listing in chunks of up to 4096 bytes before any parsing, so a name split
  // across two chunks still comes out whole. fread returning 0 ends the loop at end of stream or
  // on error.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, list)) > 0;) text.append(buffer, n);
  ::pclose(list);
  std::string name;
  // Trailing slashes are trimmed from each name, so "UTF-8//" becomes "UTF-8". A name that is
  // empty after trimming is dropped, so runs of separators add nothing.
  auto flush = [&] {
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (!name.empty()) names.push_back(name);
    name.clear();
  };
  for (char c : text) {
    // A comma, newline or space ends a name. Every other byte, slashes included, is kept until
    // flush trims the trailing ones.
    if (c == ',' || c == '\n' || c == ' ') {
      flush();
    } else {
      name.push_back(c);
    }
  }
  // The last name need not be followed by a separator, so a final flush keeps it.
  flush();
  return names;
}

// Hostile bodies for every decoder: lone shift and escape bytes of the
// stateful charsets, cut-off sequences, bytes that no charset maps.
TEST(CharsetSweep, EveryIconvCharsetDecodesHostileBodiesSafely) {
  // Bodies holding a NUL byte are built with an explicit length, since a plain literal would stop
  // at the NUL.
  const std::string bodies[] = {
      std::string("\x0E", 1),      std::string("\x1B", 1),        std::string("\x0E\x21", 2),
      "\x1B$)A\x0E",               "\x1B$+I\x1BO",               std::string("\x00", 1),
      "\xFF\xFE\xFD",              "\xE2\x82",                    "a\x0E\x0F\x0E",
      "+AGE-+",                    "~{~",                         "\x8E\xA1\x8E",
      std::string("\x1B$A\x0E\x0E\x00", 6),                       std::string(5000, '\x0E'),
  };
  auto charsets = iconv_charsets();
  // More than 100 names are required so that a missing or empty listing fails the test rather than
  // sweeping nothing.
  ASSERT_GT(charsets.size(), 100u);
  size_t opened = 0;
  for (const std::string& charset : charsets) {
    for (const std::string& body : bodies) {
      auto text = platform::decode_with_iconv(body, charset.c_str());
      // An empty result is skipped and not counted, so only charsets that actually produced text
      // count toward the opened total.
      if (!text) continue;
      ++opened;
      // The failure message carries the charset and the quoted body, so a failing pair can be
      // reproduced alone.
      ASSERT_TRUE(platform::is_valid_utf8(*text)) << charset << " " << platform::quoted_form(body);
      // Never more than a few bytes per byte read: nothing from beyond the body.
      ASSERT_LE(text->size(), 16 * body.size() + 64) << charset << " " << platform::quoted_form(body);
    }
  }
  // More than 1000 decoded pairs shows the sweep really exercised the decoders rather than
  // skipping nearly every charset.
  EXPECT_GT(opened, 1000u);
}

// The charset that made the decoder read past the body, by its name and alias.
TEST(CharsetSweep, DecoderThatFailsAfterReadingEverything) {
  // The same charset is tried under both spellings, and both must behave alike.
  for (const char* charset : {"ISO-2022-CN-EXT", "ISO2022CNEXT"}) {
    auto text = platform::decode_with_iconv(std::string("\x0E", 1), charset);
    ASSERT_TRUE(text.has_value()) << charset;
    // The lone byte must come back from iconv as exactly one U+FFFD.
    EXPECT_EQ(*text, "\xEF\xBF\xBD") << charset;
    // Under the same label the body decoder returns the byte unchanged, not the replacement iconv
    // gave, so it does not take the iconv result for this charset.
    EXPECT_EQ(decode_body_text(std::string("\x0E", 1), std::string("text/plain; charset=") + charset), "\x0E");
  }
}

TEST(BodyText, LabelsResolveAsTheWebDoes) {
  // content_type is the whole header value, bytes is the body, and text is the expected UTF-8
  // result.
  struct Case {
    const char* content_type;
    std::string bytes;
    std::string text;
  };
  // Besides the charsets themselves, the labels vary in case, quoting, surrounding spaces and a
  // missing space after the semicolon, so parameter parsing is exercised too.
  const Case cases[] = {
      // latin1, iso-8859-1 and ascii all mean windows-1252.
      {"text/plain; charset=latin1", "\x80 \x93q\x94", "\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D"},
      {"text/plain; charset=ISO-8859-1", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"text/plain; charset=\"US-ASCII\"", "\x85", "\xE2\x80\xA6"},
      {"text/plain; charset= l1 ", "\x9F", "\xC5\xB8"},
      {"text/plain;charset=cp1251", "\xC0", "\xD0\x90"},
      {"text/plain; charset=koi8-u", "\xA4", "\xD1\x94"},
      {"text/plain; charset=x-sjis", "\x82\xA0", "\xE3\x81\x82"},
      {"text/plain; charset=gb2312", "\xC4\xE3", "\xE4\xBD\xA0"},
      {"text/plain; charset=ks_c_5601-1987", "\xB0\xA1", "\xEA\xB0\x80"},
      {"text/plain; charset=big5", "\xA4\x40", "\xE4\xB8\x80"},
      {"text/plain; charset=euc-jp", "\xA4\xA2", "\xE3\x81\x82"},
      {"text/plain; charset=iso-8859-8-i", "\xE0", "\xD7\x90"},
      {"text/plain; charset=x-mac-cyrillic", "\x80", "\xD0\x90"},
      {"text/plain; charset=windows-874", "\xA1", "\xE0\xB8\x81"},
      {"text/plain; charset=mac", "\x80", "\xC3\x84"},
      {"text/plain; charset=866", "\x80", "\xD0\x90"},
      {"text/plain; charset=utf-16le", std::string("a\0b", 3), "a\xEF\xBF\xBD"},
      {"text/plain; charset=utf-16be", std::string("\0a", 2), "a"},
      {"text/plain; charset=x-user-defined", "a\x80", "a\xEF\x9E\x80"},
      // The standard's own tables: single-byte indexes and gb18030 with its ranges.
      {"text/plain; charset=windows-1252", "\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
      {"text/plain; charset=windows-1250", "\x81", "\xC2\x81"},
      {"text/plain; charset=windows-1253", "a\xAA", "a\xEF\xBF\xBD"},
      {"text/plain; charset=iso-8859-8", "\xA1\xE0", "\xEF\xBF\xBD\xD7\x90"},
      {"text/plain; charset=gb18030", "\x80", "\xE2\x82\xAC"},
      {"text/plain; charset=gbk", "\x80\xC4\xE3", "\xE2\x82\xAC\xE4\xBD\xA0"},
      {"text/plain; charset=gb18030", "\x81\x30\x81\x30\x90\x30\x81\x30", "\xC2\x80\xF0\x90\x80\x80"},
      {"text/plain; charset=gb18030", "\x81\x30\x41", "\xEF\xBF\xBD" "0A"},
      {"text/plain; charset=gb18030", "\x81\x30\x81\x20", "\xEF\xBF\xBD" "0\xEF\xBF\xBD" " "},
      {"text/plain; charset=gb18030", "\x81\x7F\xFF", "\xEF\xBF\xBD\x7F\xEF\xBF\xBD"},
      {"text/plain; charset=gb18030", "a\x81", "a\xEF\xBF\xBD"},
      {"text/plain; charset=gb18030", "\x84\x31\xA5\x30", "\xEF\xBF\xBD"},
      // Retired encodings decode to one replacement; a label nobody knows
      // means UTF-8.
      {"text/plain; charset=csiso2022kr", "abc", "\xEF\xBF\xBD"},
      {"text/plain; charset=hz-gb-2312", "", ""},
      {"text/plain; charset=bogus", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/plain; charset=UTF-7", "+AGE-", "+AGE-"},
      // A byte-order mark outweighs the label.
      {"text/plain; charset=latin1", "\xEF\xBB\xBF\xC3\xA9", "\xC3\xA9"},
      {"text/plain; charset=latin1", std::string("\xFF\xFE" "a\0", 4), "a"},
  };
  for (const Case& c : cases) {
    // Every row is checked even after a failure, and the message names the header and the quoted
    // body of the failing row.
    EXPECT_EQ(decode_body_text(c.bytes, c.content_type), c.text)
        << c.content_type << " " << platform::quoted_form(c.bytes);
  }
}

// An unpaired surrogate is one U+FFFD and the unit after it is read afresh.
TEST(BodyText, Utf16AsTheWebDecodesIt) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    // Each case is written once in little-endian order and reused for the big-endian and
    // byte-order-mark forms below.
    std::string bytes;  // little-endian
    std::string text;
  } cases[] = {
      {std::string("\x41\x00\x00\xd8\x42\x00\x43\x00\x44\x00", 10), "A" + fffd + "BCD"},
      {std::string("\x00\xdc\x41\x00", 4), fffd + "A"},
      {std::string("\x00\xd8\x00\xd8\x00\xdc", 6), fffd + "\xF0\x90\x80\x80"},
      {std::string("\x3d\xd8\x00\xde", 4), "\xF0\x9F\x98\x80"},
      {std::string("\x41\x00\x00\xd8", 4), "A" + fffd},
      {std::string("\x41\x00\x42", 3), "A" + fffd},
      {std::string("\x00\xd8\x42", 3), fffd},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_body_text(c.bytes, "text/plain; charset=utf-16le"), c.text) << platform::quoted_form(c.bytes);
    std::string swapped = c.bytes;
    // Swapping each byte pair gives the big-endian form. The loop stops once i + 1 reaches the
    // size, so an odd final byte stays in place and cut-off cases remain cut off.
    for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    EXPECT_EQ(decode_body_text(swapped, "text/plain; charset=utf-16be"), c.text) << platform::quoted_form(swapped);
    // With a bare text/plain label the two-byte mark alone must select little-endian decoding, and
    // the mark itself must not appear in the text.
    EXPECT_EQ(decode_body_text("\xFF\xFE" + c.bytes, "text/plain"), c.text) << platform::quoted_form(c.bytes);
  }
}

// Each maximal invalid or cut-off sequence is one U+FFFD.
TEST(BodyText, Utf8ReplacementsByMaximalSequence) {
  // r is U+FFFD in UTF-8, the unit each expected output counts in.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The number of r in each expected text is the number of maximal invalid or cut-off sequences in
  // its bytes. Valid bytes on either side come through unchanged.
  const Case cases[] = {
      {"ab\xE2\x82", "ab" + r},
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98" "a", r + "a"},
      {"\xE2\x28\xA1", r + "(" + r},
      {"\xED\xA0\x80", r + r + r},  // a surrogate: the lead ends the sequence
      {"\xC0\xAF", r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"ok\xFF\xFE" "end", "ok" + r + r + "end"},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::decode_utf8(c.bytes), c.text) << platform::quoted_form(c.bytes);
    EXPECT_EQ(decode_body_text(c.bytes, "text/plain; charset=utf-8"), c.text);
    // An empty content type must decode exactly as an explicit utf-8 label does, so UTF-8 is the
    // default.
    EXPECT_EQ(decode_body_text(c.bytes, ""), c.text);
  }
}

TEST(ResponseHead, LinesAndAnnouncedLength) {
  // feed takes one line with its CRLF at a time. It returns kPart inside a head, kInterim on the
  // blank line ending an interim head, and kEnd on the blank line ending the final head.
  platform::HeadParser head;
  using Line = platform::HeadParser::Line;
  EXPECT_EQ(head.feed("HTTP/1.1 100 Continue\r\n"), Line::kPart);
  // After the interim head ends, the parser accepts a new status line for the final response.
  EXPECT_EQ(head.feed("\r\n"), Line::kInterim);
  EXPECT_EQ(head.feed("HTTP/1.1 200 OK\r\n"), Line::kPart);
  // The extra spaces around the value are trimmed, as the check on headers[0] shows.
  head.feed("Content-Type:  application/octet-stream \r\n");
  head.feed("X-Folded: one\r\n");
  // A line starting with a tab continues the previous header, joined with one space into "one
  // two".
  head.feed("\t two\r\n");
  // A line with no colon is not stored, which is why three headers remain.
  head.feed("no colon here\r\n");
  head.feed("Content-Length: 42\r\n");
  EXPECT_EQ(head.feed("\r\n"), Line::kEnd);
  // The status comes from the final head, not from the interim 100.
  EXPECT_EQ(head.status, 200);
  ASSERT_EQ(head.headers.size(), 3u);
  EXPECT_EQ(head.headers[0].value, "application/octet-stream");
  EXPECT_EQ(head.headers[1].value, "one two");
  EXPECT_EQ(platform::announced_length(head.headers), 42u);

  using H = std::vector<platform::HttpHeader>;
  // Header names match without regard to case, and duplicates with equal values are accepted.
  EXPECT_EQ(platform::announced_length(H{{"content-length", "5"}, {"Content-Length", "5"}}), 5u);
  // Conflicting lengths, Transfer-Encoding, a signed value, a value beyond range, and no header at
  // all each give no announced length.
  EXPECT_EQ(platform::announced_length(H{{"content-length", "5"}, {"Content-Length", "6"}}), std::nullopt);
  EXPECT_EQ(platform::announced_length(H{{"content-length", "5"}, {"Transfer-Encoding", "chunked"}}), std::nullopt);
  EXPECT_EQ(platform::announced_length(H{{"content-length", "-5"}}), std::nullopt);
  EXPECT_EQ(platform::announced_length(H{{"content-length", "99999999999999999999"}}), std::nullopt);
  EXPECT_EQ(platform::announced_length(H{}), std::nullopt);
  // A status code that is not all digits gives 0, and a status line with no reason phrase still
  // parses.
  EXPECT_EQ(platform::parse_status_line("HTTP/1.1 4x4 Odd"), 0);
  EXPECT_EQ(platform::parse_status_line("HTTP/2 204"), 204);
}

}  // namespace
