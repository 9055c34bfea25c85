#pragma once
// Pieces of URL text, read as a URL parser reads them.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Every "%XX" with two hexadecimal digits becomes its byte (NUL included);
// anything else stays as it is. No other rewriting.
std::string percent_decode(std::string_view text);

// The scheme of `url` in lower case, when the text begins with one: a letter,
// then letters, digits, "+", "-" or ".", then ":".
std::optional<std::string> url_scheme(std::string_view url);

// `url` with its scheme in lower case, as a URL parser writes it; any other
// text unchanged.
std::string with_lowercase_scheme(std::string_view url);

}  // namespace platform
