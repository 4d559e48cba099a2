/*
 * Python-style helpers for text and JSON values. splitlines and is_multiline both rest on
 * find_line_break, which knows the breaks of str.splitlines and treats "\r\n" as one. float_repr
 * writes a double as Python's repr of a float does, from the shortest digits that read back the
 * same. truthy and type_name give a JSON value's truth and type name as Python would see the
 * matching value.
 */
#include "platform/text/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace platform::text {

// Returns the first break at or after `from` with its byte length; 0x1F is no break, unlike in the
// white space set.
LineBreak find_line_break(std::string_view text, std::size_t from) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = from; i < n; ++i) {
        const unsigned char c = data[i];
        if (c < 0x20) {
            switch (c) {
                case '\r':
                    return {i, (i + 1 < n && data[i + 1] == '\n') ? std::size_t{2} : std::size_t{1}};
                case '\n': case 0x0b: case 0x0c: case 0x1c: case 0x1d: case 0x1e:
                    return {i, 1};
                default:
                    break;
            }
        } else if (c == 0xc2) {
            if (i + 1 < n && data[i + 1] == 0x85) return {i, 2};
        } else if (c == 0xe2) {
            if (i + 2 < n && data[i + 1] == 0x80 && (data[i + 2] == 0xa8 || data[i + 2] == 0xa9))
                return {i, 3};
        }
    }
    return {};
}

std::vector<std::string_view> splitlines(std::string_view text, bool keepends) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // A break at the very end adds no empty line after it, and empty text gives no lines: "a\nb\n"
    // gives "a" and "b".
    while (start < text.size()) {
        LineBreak br = find_line_break(text, start);
        if (!br.found()) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, br.pos - start + (keepends ? br.len : 0)));
        start = br.pos + br.len;
    }
    return lines;
}

bool is_multiline(std::string_view text) {
    LineBreak br = find_line_break(text);
    // True only when text follows the first break: "a\n" is one line, "a\nb" two.
    return br.found() && br.pos + br.len < text.size();
}

std::string float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    // Without a precision to_chars gives the shortest digits that read back as the same double,
    // e.g. 1.5e-03; its digits and exponent are then laid out again.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, epos))
        if (ch != '.') digits.push_back(ch);
    const int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    // Exponents below -4 or from 16 up stay scientific with at least two exponent digits: 1e16
    // gives 1e+16 and 0.00001 gives 1e-05.
    if (exp < -4 || exp >= 16) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exp < 0 ? '-' : '+');
        const int a = std::abs(exp);
        if (a < 10) out.push_back('0');
        out += std::to_string(a);
        return out;
    }
    // E.g. 0.0015 (digits 15, exponent -3) gives point -2 and "0.0015"; 123.0 gives point 3 and
    // "123.0"; 12.5 gives "12.5".
    const int point = exp + 1;  // digits before the decimal point
    const int nd = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= nd) {
        out += digits;
        out.append(static_cast<std::size_t>(point - nd), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

bool truthy(const nlohmann::ordered_json& v) {
    using T = nlohmann::ordered_json::value_t;
    switch (v.type()) {
        case T::null: return false;
        case T::boolean: return v.get<bool>();
        case T::number_integer: return v.get<std::int64_t>() != 0;
        case T::number_unsigned: return v.get<std::uint64_t>() != 0;
        case T::number_float: return v.get<double>() != 0.0;
        // empty() is false for every text: nlohmann counts a string as one scalar.
        case T::string: return !v.get_ref<const std::string&>().empty();
        case T::array:
        case T::object: return !v.empty();
        // Binary, discarded and any other kind count as true.
        default: return true;
    }
}

const char* type_name(const nlohmann::ordered_json& v) {
    using T = nlohmann::ordered_json::value_t;
    switch (v.type()) {
        case T::null: return "NoneType";
        case T::object: return "dict";
        case T::array: return "list";
        case T::string: return "str";
        case T::boolean: return "bool";
        case T::number_float: return "float";
        case T::binary: return "bytes";
        // Both integer kinds report int.
        default: return "int";
    }
}

}  // namespace platform::text
