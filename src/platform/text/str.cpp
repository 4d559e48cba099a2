/*
 * Renders JSON values in the str() and repr() forms of Python. append_value dispatches on the
 * value's type and recurses into arrays and objects with quoting on, so items and keys always get
 * repr() while a top-level string under str() goes out unchanged. Text repr picks its quote,
 * escapes backslashes, that quote and characters that do not print, and copies printable UTF-8
 * bytes as they are. Bytes go through bytes_repr and floats through float_repr.
 */
#include "platform/text/str.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "platform/text/utf8.hpp"

namespace platform::text {

namespace {

using Value = nlohmann::ordered_json;

// str.isprintable() of one character: every character but the separators other than the
// blank, the controls, formats, surrogates, private use and unassigned ones.
bool printable(char32_t cp) {
    // Below 0x7F only the blank and 0x21..0x7E print; DEL and everything above go by their ICU
    // general category.
    if (cp == ' ') return true;
    if (cp < 0x7F) return cp > 0x20;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR: return false;
        default: return true;
    }
}

char quote_for(std::string_view text) {
    // E.g. it's gives "it's", while text holding both quotes stays in single quotes with its
    // single quote escaped.
    return text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos ? '"' : '\'';
}

void append_escape(std::string& out, char32_t cp) {
    if (cp <= 0xFF) out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    else if (cp <= 0xFFFF) out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    else out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
}

void append_repr(std::string& out, std::string_view text) {
    const char quote = quote_for(text);
    out += quote;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // Only the chosen quote needs escaping; the other one prints as it is.
            if (c == static_cast<unsigned char>(quote) || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (!printable(c)) {
                append_escape(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const Decoded d = decode_at(text, i);
        if (d.len == 1) {
            append_escape(out, 0xDC00 + c);  // a byte that starts no character
        } else if (printable(d.cp)) {
            out.append(text.substr(i, d.len));
        } else {
            append_escape(out, d.cp);
        }
        i += d.len;
    }
    out += quote;
}

// `quoted` is false only for str() of the top-level value; nested items and all keys get repr().
void append_value(std::string& out, const Value& v, bool quoted) {
    switch (v.type()) {
        case Value::value_t::null: out += "None"; return;
        case Value::value_t::boolean: out += str(v.get<bool>()); return;
        case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case Value::value_t::number_float: out += float_repr(v.get<double>()); return;
        case Value::value_t::string:
            if (quoted) append_repr(out, v.get_ref<const std::string&>());
            else out += v.get_ref<const std::string&>();
            return;
        case Value::value_t::binary: {
            const auto& b = v.get_binary();
            out += bytes_repr(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
            return;
        }
        case Value::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                append_value(out, item, true);
            }
            out += ']';
            return;
        }
        case Value::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                // JSON keys are strings, so each one is quoted as text.
                append_repr(out, key);
                out += ": ";
                append_value(out, item, true);
            }
            out += '}';
            return;
        }
        // A discarded value prints like null.
        case Value::value_t::discarded: out += "None"; return;
    }
}

}  // namespace

std::string str(const Value& value) {
    std::string out;
    append_value(out, value, false);
    return out;
}

std::string repr(const Value& value) {
    std::string out;
    append_value(out, value, true);
    return out;
}

std::string repr(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_repr(out, text);
    return out;
}

std::string bytes_repr(std::string_view bytes) {
    // The same quote rule as for text; in double quotes a single quote needs no escape, and no
    // double quote can occur.
    const bool dq = bytes.find('\'') != std::string_view::npos && bytes.find('"') == std::string_view::npos;
    std::string out = dq ? "b\"" : "b'";
    for (unsigned char c : bytes) {
        if (c == '\\') out += "\\\\";
        else if (c == '\'' && !dq) out += "\\'";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c >= 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
    out += dq ? '"' : '\'';
    return out;
}

}  // namespace platform::text
