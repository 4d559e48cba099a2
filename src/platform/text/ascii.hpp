// ASCII letter case, for names that protocols and file formats compare without regard to it
// (header names, hosts, extensions, number words). No locale, and bytes beyond ASCII as they
// are; text as the platform's str.lower() sees it is lower() in text.hpp.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace platform::text {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace platform::text
