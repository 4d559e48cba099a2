// UTF-8 helpers shared by the JSON intake and writer, the case mapping, the slice reads and the
// readers: encoding one code point, the checks of a strict decoder, and a lenient one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

inline void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Length of the sequence a lead byte starts; 0 for a byte that cannot start one.
inline int sequence_length(unsigned char c) {
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 0;
}

// Whether the second byte is allowed after lead byte c (no overlongs, no surrogates, nothing
// above U+10FFFF), as a strict decoder checks it.
inline bool second_ok(unsigned char c, unsigned char b) {
    switch (c) {
        case 0xE0: return b >= 0xA0 && b <= 0xBF;
        case 0xED: return b >= 0x80 && b <= 0x9F;
        case 0xF0: return b >= 0x90 && b <= 0xBF;
        case 0xF4: return b >= 0x80 && b <= 0x8F;
        default: return b >= 0x80 && b <= 0xBF;
    }
}

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

struct Decoded {
    char32_t cp;
    std::size_t len;  // bytes taken
};

// The character at `pos` read strictly: its code point and length when a valid sequence starts
// there (no overlongs, no surrogates, nothing above U+10FFFF, not cut short by the text's end),
// else length 0.
inline Decoded strict_decode_at(std::string_view s, std::size_t pos) {
    const auto c = static_cast<unsigned char>(s[pos]);
    const int len = sequence_length(c);
    if (len == 0 || pos + len > s.size()) return {0, 0};
    if (len == 1) return {c, 1};
    if (!second_ok(c, static_cast<unsigned char>(s[pos + 1]))) return {0, 0};
    char32_t cp = c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[pos + k]);
        if (!is_continuation(b)) return {0, 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, static_cast<std::size_t>(len)};
}

// The character at `pos`, read leniently: a lead byte followed by the continuation bytes it
// asks for gives its code point (a surrogate in three bytes included: texts keep lone
// surrogates that way); any other byte is one character of its own, U+FFFD. Never reads past
// the text.
inline Decoded decode_at(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return {b0, 1};
    const std::size_t len = b0 >= 0xF8 ? 0 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (len == 0 || pos + len > s.size()) return {0xFFFD, 1};
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[pos + k]);
        if (!is_continuation(b)) return {0xFFFD, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
}

// Decimal digits of Unicode (category Nd, what str.isdecimal() and a pattern's \d take): runs of
// ten from each start, and one run of fifty (the mathematical digits).
inline bool is_decimal_digit(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    static constexpr char32_t runs[] = {
        0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,   0xCE6,
        0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,
        0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,
        0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450,
        0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0,
        0x16B50, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};
    if (c >= 0x1D7CE && c <= 0x1D7FF) return true;
    for (char32_t start : runs)
        if (c >= start && c < start + 10) return true;
    return false;
}

}  // namespace platform::text
