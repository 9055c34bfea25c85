#pragma once
// The texts of an HTTP exchange: the lines of a response head, the announced
// body length, and a body decoded by the character set that its content type
// names. Plain functions of bytes, with no transfer behind them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ASCII letters folded to lower case; every other byte as it is.
char ascii_lower(char c);
bool equals_ignoring_case(std::string_view a, std::string_view b);

struct HttpHeader {
  std::string name;   // as the server wrote it
  std::string value;  // raw bytes, surrounding blanks removed
};

// A response head, fed one line at a time (line end included or not).
struct HeadParser {
  enum class Line {
    kPart,   // a status line or a header: more follow
    kInterim,  // the blank line that ends a 1xx head: a new head follows
    kEnd,    // the blank line that ends the head
  };
  int status = 0;
  std::vector<HttpHeader> headers;

  Line feed(std::string_view line);
};

// The code of a status line such as "HTTP/1.1 404 Not Found"; 0 when it has none.
int parse_status_line(std::string_view line);

// The body length that `headers` announce exactly: one Content-Length (or
// several that agree), all digits, and no transfer coding.
std::optional<uint64_t> announced_length(const std::vector<HttpHeader>& headers);

// The value of the charset parameter of a content type; empty when none.
std::string charset_parameter(std::string_view content_type);

// The name of the encoding that `label` means by the WHATWG Encoding
// standard ("latin1" → "windows-1252"), none for a label it does not know.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// `bytes` decoded as UTF-8 the way the web decodes it: each maximal invalid
// or cut-off sequence becomes one U+FFFD.
std::string decode_utf8(std::string_view bytes);

// `bytes` decoded as UTF-16 the way the web decodes it: an unpaired
// surrogate is one U+FFFD and the next code unit is read afresh; a lone last
// byte is one U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian);

// `bytes` decoded from the iconv character set `charset` to UTF-8, every
// invalid or cut-off sequence replaced by U+FFFD; none when iconv does not
// know the name.
std::optional<std::string> decode_with_iconv(std::string_view bytes, const char* charset);

// `bytes` decoded to UTF-8 by the charset parameter of `content_type`: a
// byte-order mark first, else the encoding of the label, else UTF-8.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

}  // namespace platform
