#pragma once
// JSON text as pages send it and as the JSON reader speaks of it.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace platform {

// A floating-point number in the reader's words: the shortest digits that
// read back as the same double, in plain decimal notation, with ".0" when
// they have no decimal point (1e20 is 100000000000000000000.0).
std::string json_float_text(double value);

// Reads one JSON value strictly; an error that says why the text is not
// valid JSON (a lone surrogate escape, truncated text, bytes that are not
// UTF-8, a byte-order mark, a key given twice in one object, ...). Integers
// beyond the 64-bit ranges are read as floats.
Result<nlohmann::json> parse_json_text(std::string_view text);

// How deep a page's call body may nest arrays and objects. Copying,
// comparing and writing a JSON value recurse once per level, so a deeper
// body is refused before it is parsed.
inline constexpr size_t kMaxBodyDepth = 128;

// Whether `text` opens more than `limit` arrays and objects inside one
// another, counting brackets outside strings without parsing. For valid JSON
// this is its nesting depth; a text that is not valid JSON fails to parse
// whatever this says.
bool nests_deeper_than(std::string_view text, size_t limit);

}  // namespace platform
