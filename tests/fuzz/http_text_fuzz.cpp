// Fuzz entry for the response-head and charset code: the input is a
// response head, a blank line and a body. Built with libFuzzer where clang
// has it, and replayed over the seed corpus by every build.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http_text.h"

namespace {

// A valid UTF-8 text decodes to itself.
void require_valid_utf8(const std::string& text) {
  if (platform::decode_utf8(text) != text) std::abort();
}

bool is_content_type(std::string_view name) {
  constexpr std::string_view kName = "content-type";
  if (name.size() != kName.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != kName[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  platform::HeadParser head;
  size_t pos = 0;
  while (pos < input.size()) {
    size_t end = input.find('\n', pos);
    std::string_view line = input.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos + 1);
    pos = end == std::string_view::npos ? input.size() : end + 1;
    if (head.feed(line) == platform::HeadParser::Line::kEnd) break;
  }
  std::string_view body = input.substr(pos);
  (void)platform::announced_length(head.headers);

  std::string content_type;
  for (const platform::HttpHeader& header : head.headers) {
    if (is_content_type(header.name)) content_type = header.value;
  }
  std::string text = platform::decode_body_text(body, content_type);
  require_valid_utf8(text);
  // The charset named goes to iconv as it is too, whatever the labels say.
  std::string charset = platform::charset_parameter(content_type);
  if (!charset.empty()) {
    if (auto decoded = platform::decode_with_iconv(body, charset.c_str())) {
      require_valid_utf8(*decoded);
      if (decoded->size() > 16 * body.size() + 64) std::abort();
    }
  }
  return 0;
}
