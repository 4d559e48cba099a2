/*
 * Parses whole-text decimal integers and floats. strip drops surrounding white space, a sign is
 * read by hand, and take_digits copies the digits without their underscores into a string that
 * std::from_chars converts. For a float that from_chars reports out of range, too_large decides
 * between infinity and zero.
 */
#include "platform/text/numbers.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "platform/errors/errors.hpp"
#include "platform/text/ascii.hpp"

namespace platform::text {

namespace {

bool is_space(char c) {
    // White space here is space, \t through \r, and \x1c through \x1f.
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

std::string_view strip(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits of s from pos with single underscores between them, appended to out without the
// underscores; false when there is no digit or an underscore is not between two digits.
bool take_digits(std::string_view s, std::size_t& pos, std::string& out) {
    // "1__0" and "1_" stop at the underscore with pos pointing at it, so callers fail them through
    // their pos != size() check.
    if (pos >= s.size() || !is_digit(s[pos])) return false;
    while (pos < s.size()) {
        if (is_digit(s[pos])) {
            out += s[pos++];
        } else if (s[pos] == '_' && pos + 1 < s.size() && is_digit(s[pos + 1])) {
            ++pos;
        } else {
            break;
        }
    }
    return true;
}


// Whether a number that does not fit a double overflows (else it underflows): the decimal
// exponent of its first significant digit is positive.
bool too_large(const std::string& number) {
    const std::size_t e = number.find('e');
    const std::string mantissa = number.substr(0, e);
    long long exponent = 0;
    if (e != std::string::npos) {
        std::string_view digits(number);
        digits.remove_prefix(e + 1);
        const bool minus = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
        // An exponent of more than 12 digits is decided by its sign alone; it is not converted.
        if (digits.size() > 12) return !minus;
        std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
        if (minus) exponent = -exponent;
    }
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    // A mantissa with no nonzero digit counts as underflow.
    if (first == std::string::npos) return false;
    // lead is the position of the first nonzero digit relative to the point: "123.4e5" gives 3 + 5
    // = 8, overflow; "0.001e-400" gives -2 - 400, underflow.
    const long long lead = first < point ? static_cast<long long>(point - first)
                                         : -static_cast<long long>(first - point - 1);
    return lead + exponent > 0;
}

}  // namespace

std::int64_t parse_int(std::string_view text) {
    auto invalid = [&] { return ValueError("invalid literal for int() with base 10: '" + std::string(text) + "'"); };
    const std::string_view s = strip(text);
    std::size_t pos = 0;
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
    // The minus sign goes into the digits, so from_chars can read -9223372036854775808, which
    // negating a positive value could not reach.
    std::string digits = negative ? "-" : "";
    if (!take_digits(s, pos, digits) || pos != s.size()) throw invalid();
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) {
        throw ValueError("integer out of range: '" + std::string(text) + "'");
    }
    if (ec != std::errc() || end != digits.data() + digits.size()) throw invalid();
    return value;
}

double parse_float(std::string_view text) {
    auto invalid = [&] { return ValueError("could not convert string to float: '" + std::string(text) + "'"); };
    const std::string_view s = strip(text);
    std::size_t pos = 0;
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
    const std::string_view rest = s.substr(pos);
    // rest must be the whole remaining text, so "inf " after strip matches but "infx" does not;
    // "-nan" returns the same quiet NaN as "nan".
    if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (ascii_iequals(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

    std::string number;
    const bool whole = take_digits(s, pos, number);
    bool fraction = false;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        number += '.';
        fraction = take_digits(s, pos, number);
    }
    // "5." and ".5" pass, while "." alone and an empty text fail.
    if (!whole && !fraction) throw invalid();
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
        ++pos;
        number += 'e';
        // The exponent sign is copied, since from_chars reads it in the exponent.
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) number += s[pos++];
        if (!take_digits(s, pos, number)) throw invalid();
    }
    if (pos != s.size()) throw invalid();
    double value = 0;
    // Out of range gives infinity or zero, as the platform does, not a failure.
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc::result_out_of_range) {
        value = too_large(number) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != number.data() + number.size()) {
        throw invalid();
    }
    // The sign is applied after conversion, so "-0" and an underflowing negative number give -0.0.
    return negative ? -value : value;
}

}  // namespace platform::text
