/*
 * Implements strip and split over UTF-8 by walking the text one character at a time from the
 * front. space_at recognises a white space character and gives its byte length, while char_len
 * steps over anything else. A multi-byte space is thus only ever matched at a character start, and
 * a byte that is not UTF-8 still moves the scan on by one.
 */
#include "platform/text/space.hpp"

#include <cstddef>

namespace platform::text {

namespace {

// Length in bytes of the white space character starting at text[i], 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // ASCII white space: the blank, tab through carriage return (0x09..0x0D) and the separators
    // 0x1C..0x1F.
    if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) ? 1 : 0;
    // Bytes past the end read as 0, which matches no space byte, so a sequence cut short by the
    // end is no space.
    auto byte = [&](std::size_t k) -> unsigned { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    // C2 85 and C2 A0 are U+0085 and U+00A0.
    if (c == 0xC2) return (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;
    if (c == 0xE1) return (byte(1) == 0x9A && byte(2) == 0x80) ? 3 : 0;  // U+1680
    if (c == 0xE2) {
        if (byte(1) == 0x80) {
            const unsigned b = byte(2);
            // E2 80 80..8A are U+2000..U+200A; A8, A9 and AF give U+2028, U+2029 and U+202F.
            return ((b >= 0x80 && b <= 0x8A) || b == 0xA8 || b == 0xA9 || b == 0xAF) ? 3 : 0;
        }
        return (byte(1) == 0x81 && byte(2) == 0x9F) ? 3 : 0;  // U+205F
    }
    if (c == 0xE3) return (byte(1) == 0x80 && byte(2) == 0x80) ? 3 : 0;  // U+3000
    return 0;
}

// Length of the character at text[i] (1 for a byte that starts none).
std::size_t char_len(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Continuation bytes and ASCII are below 0xC0 and count as one byte; a sequence that would run
    // past the end also counts as one, so the scan always advances.
    std::size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return i + n <= text.size() ? n : 1;
}

}  // namespace

std::string_view strip(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t n = space_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    // Scan forward so that multi-byte spaces at the end are found whole.
    std::size_t end = begin;
    // `end` follows the end of the last character that is not a space, leaving trailing spaces of
    // any length outside; text that is all space keeps end at begin and yields an empty view.
    std::size_t i = begin;
    while (i < text.size()) {
        const std::size_t n = space_at(text, i);
        if (n == 0) {
            i += char_len(text, i);
            end = i;
        } else {
            i += n;
        }
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // npos between words; otherwise the byte where the current word starts.
    std::size_t start = std::string_view::npos;
    while (i < text.size()) {
        const std::size_t n = space_at(text, i);
        if (n == 0) {
            if (start == std::string_view::npos) start = i;
            i += char_len(text, i);
        } else {
            if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
            i += n;
        }
    }
    // A word running to the end of the text has no space after it to close it.
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

}  // namespace platform::text
