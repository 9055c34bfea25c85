#pragma once
// The quoted debug form of texts and paths: double quotes around the text and
// a backslash before each backslash and double quote; every other byte,
// control characters included, stays as it is.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::string quoted_form(std::string_view text);

// None, or Some( followed by the quoted form and ).
std::string optional_quoted_form(const std::optional<std::string>& text);

std::string path_debug_text(const std::filesystem::path& path);

// The path as text; what is not valid UTF-8 becomes U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace platform
