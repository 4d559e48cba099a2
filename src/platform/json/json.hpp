// JSON as the job runner writes it, the parsed-result cache layout, and standard JSON for
// the browser. Values are nlohmann::ordered_json: key order is part of every contract.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::json {

using Value = nlohmann::ordered_json;

// Parses one JSON document the way a Python job runner writes and reads it: NaN, Infinity
// and -Infinity are accepted as numbers; a duplicate key keeps its first place and takes the
// last value. Integers stay integers while they fit 64 bits (negative ones as int64, others
// as uint64, as nlohmann's own parser stores them); a larger integer becomes the nearest
// float. Throws platform::ParseError with a short message and the line and column on
// malformed input, invalid UTF-8 in a string, nesting deeper than 1000 levels, and the
// spellings Python's reader refuses ("Inf", "-NaN", ...).
Value parse(std::string_view text);

// Reads and parses a whole file. Throws platform::NotFoundError / platform::OSError when the
// file cannot be read, platform::ParseError when it does not parse.
Value parse_file(const std::filesystem::path& path);

// The parsed-result cache layout: ", " and ": " separators, no indentation, ASCII only with
// \uXXXX escapes (lower-case hex, surrogate pairs above U+FFFF), floats as Python's repr
// writes them (shortest round-trip digits; positional with ".0" when the decimal exponent is
// in [-4, 16), else d.ddde+XX), bare NaN / Infinity / -Infinity; a binary value as the text
// Python's str() gives bytes. Throws platform::ValueError for a string that is not UTF-8.
std::string dump_cache(const Value& value);

// Standard compact JSON for the browser: UTF-8, non-finite numbers become null; bytes that
// are not UTF-8 are replaced by U+FFFD rather than failing the answer.
std::string dump_browser(const Value& value);

}  // namespace platform::json
