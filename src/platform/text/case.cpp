// str.upper() and str.lower() with Unicode's full case mappings, through ICU's root locale
// (Python's mappings do not depend on the locale either).
#include "platform/text/text.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <stdexcept>

namespace platform::text {

namespace {

enum class Case { upper, lower };

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// Maps one run of code points without surrogates.
void map_run(std::u32string_view run, Case which, std::u32string& out) {
    if (run.empty()) return;
    std::u16string src;
    src.reserve(run.size() + 1);
    for (char32_t cp : run) {
        if (cp > 0xFFFF) {
            src.push_back(static_cast<char16_t>(U16_LEAD(cp)));
            src.push_back(static_cast<char16_t>(U16_TRAIL(cp)));
        } else {
            src.push_back(static_cast<char16_t>(cp));
        }
    }
    auto convert = [&](std::u16string& dst) {
        UErrorCode status = U_ZERO_ERROR;
        const auto* s = reinterpret_cast<const UChar*>(src.data());
        auto* d = reinterpret_cast<UChar*>(dst.data());
        const auto cap = static_cast<int32_t>(dst.size());
        const auto len = static_cast<int32_t>(src.size());
        const int32_t n = which == Case::upper ? u_strToUpper(d, cap, s, len, "", &status)
                                               : u_strToLower(d, cap, s, len, "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING) {
            dst.resize(static_cast<std::size_t>(n) + 1);
            return false;
        }
        if (U_FAILURE(status)) throw std::runtime_error(std::string("case mapping failed: ") + u_errorName(status));
        dst.resize(static_cast<std::size_t>(n));
        return true;
    };
    // Full mappings can grow a text up to three times ("ΐ" upper-cases to three characters).
    std::u16string dst(src.size() * 3 + 1, u'\0');
    if (!convert(dst)) convert(dst);
    for (std::size_t i = 0; i < dst.size();) {
        char32_t cp = dst[i];
        if (U16_IS_LEAD(cp) && i + 1 < dst.size() && U16_IS_TRAIL(dst[i + 1])) {
            cp = U16_GET_SUPPLEMENTARY(dst[i], dst[i + 1]);
            i += 2;
        } else {
            ++i;
        }
        out.push_back(cp);
    }
}

std::u32string map_code_points(std::u32string_view text, Case which) {
    std::u32string out;
    out.reserve(text.size());
    // Surrogates stand for themselves (undecodable bytes, escapes read from JSON): they are
    // kept, and never joined with a neighbour into a pair.
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || is_surrogate(text[i])) {
            map_run(text.substr(start, i - start), which, out);
            if (i < text.size()) out.push_back(text[i]);
            start = i + 1;
        }
    }
    return out;
}

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Strict UTF-8 decoding; each byte outside a valid sequence becomes U+DC80..U+DCFF, as
// Python's surrogate escapes do, and goes back to the same byte in encode().
std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = strict_decode_at(text, i);
        if (d.len == 0) {
            out.push_back(0xDC00 + static_cast<unsigned char>(text[i]));
            ++i;
        } else {
            out.push_back(d.cp);
            i += d.len;
        }
    }
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out.push_back(static_cast<char>(cp - 0xDC00));
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

std::string map_utf8(std::string_view text, Case which) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (which == Case::upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (which == Case::lower) c = ascii_lower(c);
        }
        return out;
    }
    return encode(map_code_points(decode(text), which));
}

}  // namespace

std::string upper(std::string_view text) { return map_utf8(text, Case::upper); }
std::string lower(std::string_view text) { return map_utf8(text, Case::lower); }
std::u32string lower(std::u32string_view text) { return map_code_points(text, Case::lower); }

std::u32string lower_code_points(std::string_view text) {
    if (!is_ascii(text)) return map_code_points(decode(text), Case::lower);
    std::u32string out;
    out.reserve(text.size());
    for (char c : text) out.push_back(static_cast<unsigned char>(ascii_lower(c)));
    return out;
}

}  // namespace platform::text
