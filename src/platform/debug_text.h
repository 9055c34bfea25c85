#pragma once
// The quoted debug form of texts and paths: double quotes around the text, a
// backslash before each backslash and double quote, tab, line feed, carriage
// return and NUL as \t \n \r \0, other control characters (C0, DEL, C1) as
// \u{hex}, and bytes that are not UTF-8 as \xHH. Printable characters,
// non-ASCII included, stay as they are.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::string quoted_form(std::string_view text);

// `text` with the same escapes but without quotes and with backslashes and
// double quotes as they are: what a diagnostic line shows of a plain value, so
// that no value can end the line or start another.
std::string line_text(std::string_view text);

// None, or Some( followed by the quoted form and ).
std::string optional_quoted_form(const std::optional<std::string>& text);

std::string path_debug_text(const std::filesystem::path& path);

// The path as text; what is not valid UTF-8 becomes U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace platform
