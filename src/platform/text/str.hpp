// str() and repr() of a value as the platform writes them: None, True and False, integers in
// decimal, floats as float_repr, texts unchanged by str() and quoted by repr(), lists and
// mappings with repr() of their items ("[1, 'a']", "{'k': None}"), bytes as b'...'.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::text {

std::string str(const nlohmann::ordered_json& value);
std::string repr(const nlohmann::ordered_json& value);

// Only for a bool itself: a number or a pointer would turn into one silently.
template <std::same_as<bool> Bool>
const char* str(Bool value) {
    return value ? "True" : "False";
}

// repr() of a text: in single quotes, or in double quotes when it holds a single quote and
// no double one; backslashes, the quote, and characters that do not print are escaped
// ("\n", "\x1b", "\u200b"). A byte that is not UTF-8 shows as the surrogate that stands for
// it ("\udcff").
std::string repr(std::string_view text);
inline std::string repr(const std::string& text) { return repr(std::string_view(text)); }
inline std::string repr(const char* text) { return repr(std::string_view(text)); }

// repr() of bytes: b'...', every byte outside printable ASCII escaped.
std::string bytes_repr(std::string_view bytes);

}  // namespace platform::text
