#include "platform/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <unordered_set>
#include <vector>

namespace platform {

std::string json_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest round-trip digits come in scientific form: d.ddde±x.
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc()) return "NaN";
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
  // Where the decimal point falls among the digits.
  long point = exponent + 1;
  long count = static_cast<long>(digits.size());
  if (point >= count) return sign + digits + std::string(static_cast<size_t>(point - count), '0') + ".0";
  if (point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  return sign + digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
}

namespace {

struct DuplicateKey {
  std::string key;
};

// Throws DuplicateKey at the second occurrence of a key within one object.
class KeyWatch {
 public:
  bool operator()(int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open_.emplace_back();
    } else if (event == Event::object_end) {
      open_.pop_back();
    } else if (event == Event::key && !open_.back().insert(parsed.get<std::string>()).second) {
      throw DuplicateKey{parsed.get<std::string>()};
    }
    return true;
  }

 private:
  std::vector<std::unordered_set<std::string>> open_;  // the keys of each object being read
};

}  // namespace

Result<nlohmann::json> parse_json_text(std::string_view text) {
  // The library would skip a byte-order mark; strict JSON has none.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return make_error("parse error at line 1, column 1: syntax error while parsing value - unexpected byte-order mark");
  }
  // The library reads a NUL byte as the end of the text; JSON allows it nowhere.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    std::string_view before = text.substr(0, nul);
    size_t line_start = before.rfind('\n');
    size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    return make_error("parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                      ": syntax error while parsing value - unexpected NUL byte");
  }
  try {
    KeyWatch keys;
    return nlohmann::json::parse(text.begin(), text.end(), std::ref(keys));
  } catch (const DuplicateKey& duplicate) {
    return make_error("duplicate key " + nlohmann::json(duplicate.key).dump() + " in an object");
  } catch (const nlohmann::json::exception& error) {
    // "[json.exception.parse_error.101] parse error at ...": the reason without the library's tag.
    std::string reason = error.what();
    if (!reason.empty() && reason.front() == '[') {
      size_t close = reason.find("] ");
      if (close != std::string::npos) reason.erase(0, close + 2);
    }
    return make_error(reason);
  }
}

bool nests_deeper_than(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace platform
