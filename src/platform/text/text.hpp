// Python-compatible text helpers on UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::text {

// A line break found in a text: where it starts and how many bytes it takes.
struct LineBreak {
    std::size_t pos = std::string_view::npos;
    std::size_t len = 0;
    bool found() const { return pos != std::string_view::npos; }
};

// The first line break at or after `from`, as str.splitlines knows them: "\n", "\r",
// "\r\n" (one break), "\v", "\f", "\x1c", "\x1d", "\x1e", U+0085, U+2028, U+2029.
LineBreak find_line_break(std::string_view text, std::size_t from = 0);

// str.splitlines(keepends): a break at the very end starts no further line; the empty text
// has no lines. The views point into `text`.
std::vector<std::string_view> splitlines(std::string_view text, bool keepends = false);

// Calls fn(line) for each line of splitlines(text) without building a list.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    std::size_t start = 0;
    while (start < text.size()) {
        LineBreak br = find_line_break(text, start);
        if (!br.found()) {
            fn(text.substr(start));
            return;
        }
        fn(text.substr(start, br.pos - start));
        start = br.pos + br.len;
    }
}

// True when the text holds more than one line in the sense of splitlines.
bool is_multiline(std::string_view text);

// str() / repr() of a float: shortest text that reads back to the same value, in fixed
// notation for exponents -4..15 (with ".0" when integral), else scientific ("1e+16").
std::string float_repr(double value);

// Truth of a value as Python tests it: none, false, zero and empty texts, lists and mappings
// are false; everything else is true.
bool truthy(const nlohmann::ordered_json& value);

// str.upper() / str.lower(): Unicode's full case mappings, the same in every locale
// ("ß" upper-cases to "SS", "ı" to "I", "İ" lower-cases to "i" and U+0307). Bytes that are
// not UTF-8 (and surrogates written as if they were) are kept as they are.
std::string upper(std::string_view text);
std::string lower(std::string_view text);
// The same on code points; surrogates (U+D800..U+DFFF) stand for themselves and are kept.
std::u32string lower(std::u32string_view text);
// The code points of a text, lower-cased, as names are compared when sorted: UTF-8 decoded
// strictly, each byte outside a valid sequence standing for U+DC80..U+DCFF as a lenient
// file-name decoder maps it.
std::u32string lower_code_points(std::string_view text);

// Python's name of a value's type, for messages: "NoneType", "dict", "list", "str", "bool",
// "int", "float", "bytes".
const char* type_name(const nlohmann::ordered_json& value);

}  // namespace platform::text
