#include "platform/json/json.hpp"

#include <emmintrin.h>
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "platform/errors/errors.hpp"
#include "platform/text/str.hpp"
#include "platform/text/text.hpp"
#include "platform/text/utf8.hpp"
#include "platform/fs/fs.hpp"

namespace platform::json {

namespace {

// Takes RapidJSON's events to a TreeBuilder, with the checks a Python reader makes.
class Handler {
public:
    explicit Handler(std::size_t max_depth) : max_depth_(max_depth) {}

    TreeBuilder tree;
    std::string error;  // set when a handler stops the parse
    // Texts decoded here in place of the parser's, by their position among all strings
    // (keys included), in ascending order.
    const std::vector<std::pair<std::size_t, std::string>>* replaced = nullptr;

    bool Null() { return put(nullptr); }
    bool Bool(bool b) { return put(b); }
    bool Int(int i) { return put(static_cast<std::int64_t>(i)); }
    bool Uint(unsigned u) { return put(static_cast<std::uint64_t>(u)); }
    bool Int64(std::int64_t i) { return put(i); }
    bool Uint64(std::uint64_t u) { return put(u); }
    bool Double(double d) { return put(d); }

    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        std::string_view t(s, n);
        if (t == "NaN") return put(std::numeric_limits<double>::quiet_NaN());
        if (t == "Infinity") return put(std::numeric_limits<double>::infinity());
        if (t == "-Infinity") return put(-std::numeric_limits<double>::infinity());
        if (t.empty() || (t.back() < '0' || t.back() > '9')) {
            // RapidJSON also takes "Inf", "-Inf" and "-NaN"; a Python reader does not.
            error = "Invalid number '" + std::string(t) + "'";
            return false;
        }
        const char* first = t.data();
        const char* last = t.data() + t.size();
        if (t.find_first_of(".eE") == std::string_view::npos) {
            if (t.front() == '-') {
                std::int64_t v = 0;
                auto r = std::from_chars(first, last, v);
                if (r.ec == std::errc() && r.ptr == last) return put(v);
            } else {
                std::uint64_t v = 0;
                auto r = std::from_chars(first, last, v);
                if (r.ec == std::errc() && r.ptr == last) return put(v);
            }
            // An integer beyond 64 bits is kept as the nearest float (documented choice).
        }
        double d = 0;
        auto r = std::from_chars(first, last, d);
        if (r.ec == std::errc::result_out_of_range) {
            auto e = t.find_first_of("eE");
            bool tiny = e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-';
            d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
            if (t.front() == '-') d = -d;
        } else if (r.ec != std::errc() || r.ptr != last) {
            error = "Invalid number '" + std::string(t) + "'";
            return false;
        }
        return put(d);
    }

    bool String(const char* s, rapidjson::SizeType n, bool) { return put(std::string(text_of(s, n))); }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        tree.key(text_of(s, n));
        return true;
    }

    bool StartObject() {
        if (!deeper()) return false;
        tree.start_object();
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        tree.end_object();
        return true;
    }
    bool StartArray() {
        if (!deeper()) return false;
        tree.start_array();
        return true;
    }
    bool EndArray(rapidjson::SizeType) {
        tree.end_array();
        return true;
    }

private:
    std::string_view text_of(const char* s, rapidjson::SizeType n) {
        const std::size_t index = strings_++;
        if (replaced != nullptr && next_ < replaced->size() && (*replaced)[next_].first == index) {
            return (*replaced)[next_++].second;
        }
        return {s, n};
    }

    template <class T>
    bool put(T&& v) {
        tree.value(Value(std::forward<T>(v)));
        return true;
    }

    bool deeper() {
        if (tree.depth() < max_depth_) return true;
        error = "Nesting deeper than " + std::to_string(max_depth_) + " levels";
        return false;
    }

    std::size_t max_depth_;
    std::size_t strings_ = 0;
    std::size_t next_ = 0;
};

constexpr std::size_t kMaxDepth = 1000;
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag |
                                 rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;

std::string where(std::string_view text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(col) + " (char " +
           std::to_string(offset) + ")";
}

// ---- lone surrogates -----------------------------------------------------------------
//
// A job runner writes an undecodable byte as a lone surrogate escape ("\udc80"), and Python's
// reader keeps it in the text. RapidJSON refuses a lone high surrogate, so a document that
// holds one is parsed again with those strings decoded here: each surrogate is kept as the
// three bytes UTF-8 would give it (as RapidJSON already stores a lone low one), and the
// string is blanked to spaces of the same length in the text RapidJSON sees, so positions
// in error messages stay right.

int hex4(std::string_view t, std::size_t at) {
    if (at + 4 > t.size()) return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const char c = t[at + k];
        const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

void append_code_point(std::string& out, unsigned cp) { platform::text::append_utf8(out, static_cast<char32_t>(cp)); }

// Decodes the body of a string (between its quotes) as Python's reader does. Tells whether it
// holds a lone high surrogate; nothing when the body is malformed (RapidJSON reports that).
std::optional<std::string> decode_string_body(std::string_view body, bool& lone_high) {
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size();) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (c < 0x20) return std::nullopt;
        if (c >= 0x80) {
            const std::size_t len = platform::text::strict_decode_at(body, i).len;
            if (len == 0) return std::nullopt;
            out.append(body.substr(i, len));
            i += len;
            continue;
        }
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (i + 1 >= body.size()) return std::nullopt;
        const char e = body[i + 1];
        i += 2;
        switch (e) {
            case '"': out.push_back('"'); continue;
            case '\\': out.push_back('\\'); continue;
            case '/': out.push_back('/'); continue;
            case 'b': out.push_back('\b'); continue;
            case 'f': out.push_back('\f'); continue;
            case 'n': out.push_back('\n'); continue;
            case 'r': out.push_back('\r'); continue;
            case 't': out.push_back('\t'); continue;
            case 'u': break;
            default: return std::nullopt;
        }
        const int u = hex4(body, i);
        if (u < 0) return std::nullopt;
        i += 4;
        unsigned cp = static_cast<unsigned>(u);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            const int low = (i + 1 < body.size() && body[i] == '\\' && body[i + 1] == 'u') ? hex4(body, i + 2) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned>(low) - 0xDC00);
                i += 6;
            } else {
                lone_high = true;
            }
        }
        append_code_point(out, cp);
    }
    return out;
}

// The text with every string that holds a lone high surrogate blanked, and those strings
// decoded, by their position among all strings of the document.
std::string blank_lone_surrogates(std::string_view text, std::vector<std::pair<std::size_t, std::string>>& decoded) {
    std::string out(text);
    std::size_t index = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') continue;
        std::size_t end = i + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        if (end >= text.size()) break;
        const std::string_view body = text.substr(i + 1, end - i - 1);
        bool lone_high = false;
        if (body.find("\\u") != std::string_view::npos) {
            std::optional<std::string> value = decode_string_body(body, lone_high);
            if (value && lone_high) {
                decoded.emplace_back(index, std::move(*value));
                std::fill(out.begin() + static_cast<std::ptrdiff_t>(i + 1), out.begin() + static_cast<std::ptrdiff_t>(end), ' ');
            }
        }
        ++index;
        i = end;
    }
    return out;
}

// ---- cache writer ---------------------------------------------------------------------

const char kHex[] = "0123456789abcdef";

void put_u4(std::string& out, unsigned v) {
    out += "\\u";
    out += kHex[(v >> 12) & 0xF];
    out += kHex[(v >> 8) & 0xF];
    out += kHex[(v >> 4) & 0xF];
    out += kHex[v & 0xF];
}

// The escape of an ASCII character that a JSON string cannot hold as it is: '"', '\\' and the
// control characters (the short forms where JSON has them).
void put_ascii_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: put_u4(out, c);
    }
}

// A JSON string with every character outside printable ASCII escaped.
void write_ascii_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            std::size_t j = i + 1;
            while (j < n) {
                unsigned char d = static_cast<unsigned char>(s[j]);
                if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
                ++j;
            }
            out.append(s.data() + i, j - i);
            i = j;
            continue;
        }
        if (c < 0x80) {
            put_ascii_escape(out, c);
            ++i;
            continue;
        }
        // Decode one UTF-8 sequence, strictly (no overlongs). A surrogate encoded as UTF-8
        // would be is one the reader kept from a lone escape: it goes back as that escape.
        unsigned cp;
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            len = 3;
            if (c == 0xE0) lo = 0xA0;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            throw ValueError("text is not valid UTF-8 at byte " + std::to_string(i));
        }
        if (i + len > n) throw ValueError("text is not valid UTF-8 at byte " + std::to_string(i));
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF))
                throw ValueError("text is not valid UTF-8 at byte " + std::to_string(i));
            cp = (cp << 6) | (d & 0x3F);
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put_u4(out, 0xD800 + (cp >> 10));
            put_u4(out, 0xDC00 + (cp & 0x3FF));
        } else {
            put_u4(out, cp);
        }
        i += len;
    }
    out += '"';
}

}  // namespace

// A float as the cache writes it: repr(), with the JSON words for the values that have no number.
static std::string python_float_repr(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return platform::text::float_repr(d);
}

namespace {

void write_cache(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: out += "null"; break;
        case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case Value::value_t::number_float: out += python_float_repr(v.get<double>()); break;
        case Value::value_t::string: write_ascii_string(out, v.get_ref<const std::string&>()); break;
        case Value::value_t::binary: {
            const auto& b = v.get_binary();
            write_ascii_string(out, platform::text::bytes_repr({reinterpret_cast<const char*>(b.data()), b.size()}));
            break;
        }
        case Value::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                write_cache(out, e);
            }
            out += ']';
            break;
        }
        case Value::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v.items()) {
                if (!first) out += ", ";
                first = false;
                write_ascii_string(out, k);
                out += ": ";
                write_cache(out, e);
            }
            out += '}';
            break;
        }
        case Value::value_t::discarded: throw TypeError("a discarded JSON value cannot be written");
    }
}

}  // namespace

// ---- tree builder ------------------------------------------------------------------------

void TreeBuilder::value(Value&& v) {
    if (frames_.empty()) {
        root_ = std::move(v);
        return;
    }
    Frame& f = frames_.back();
    if (f.slot != kAppend) {
        values_[f.values + f.slot] = std::move(v);
        f.slot = kAppend;
    } else {
        values_.push_back(std::move(v));
    }
}

void TreeBuilder::start_object() { frames_.push_back(Frame{values_.size(), keys_.size(), kAppend, nullptr}); }

void TreeBuilder::start_array() { frames_.push_back(Frame{values_.size(), keys_.size(), kAppend, nullptr}); }

void TreeBuilder::key(std::string_view k) {
    Frame& f = frames_.back();
    const std::size_t count = keys_.size() - f.keys;
    // Small objects are searched directly; larger ones get an index on first need.
    constexpr std::size_t kLinear = 16;
    if (count <= kLinear && !f.index) {
        for (std::size_t i = f.keys; i < keys_.size(); ++i) {
            if (keys_[i] == k) {
                f.slot = i - f.keys;
                return;
            }
        }
    } else {
        if (!f.index) {
            f.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            for (std::size_t i = 0; i < count; ++i) f.index->emplace(keys_[f.keys + i], i);
        }
        std::string text(k);
        auto it = f.index->find(text);
        if (it != f.index->end()) {
            f.slot = it->second;
            return;
        }
        f.index->emplace(std::move(text), count);
    }
    keys_.emplace_back(k);
    f.slot = kAppend;
}

void TreeBuilder::end_object() {
    const Frame& f = frames_.back();
    const std::size_t n = keys_.size() - f.keys;
    Value v(Value::value_t::object);
    auto& obj = v.get_ref<Value::object_t&>();
    obj.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Bypass ordered_map::emplace, which would search again: the keys are unique.
        obj.Container::emplace_back(std::move(keys_[f.keys + i]), std::move(values_[f.values + i]));
    }
    close(std::move(v));
}

void TreeBuilder::end_array() {
    const Frame& f = frames_.back();
    Value v(Value::value_t::array);
    v.get_ref<Value::array_t&>().assign(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(f.values)),
                                        std::make_move_iterator(values_.end()));
    close(std::move(v));
}

void TreeBuilder::close(Value&& v) {
    const Frame& f = frames_.back();
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(f.values), values_.end());
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(f.keys), keys_.end());
    frames_.pop_back();
    value(std::move(v));
}

namespace {

// One run of the parser over `text`: the value, or what stopped it.
struct Attempt {
    std::optional<Value> value;
    rapidjson::ParseResult result;
    std::string error;  // the handler's own reason, if it stopped the parse
    std::size_t extra = 0;  // where extra data starts, when the document ended early
};

Attempt attempt(std::string_view text, const std::vector<std::pair<std::size_t, std::string>>* decoded) {
    Handler handler(kMaxDepth);
    handler.replaced = decoded;
    rapidjson::MemoryStream stream(text.data(), text.size());
    rapidjson::Reader reader;
    Attempt a;
    a.result = reader.Parse<kParseFlags>(stream, handler);
    if (!a.result) {
        a.error = handler.error;
    } else if (stream.Tell() < text.size()) {
        // The stream reads a NUL byte as its end; anything left after it is extra data.
        a.extra = stream.Tell();
    } else {
        a.value = handler.tree.take();
    }
    return a;
}

}  // namespace

Value parse(std::string_view text) {
    Attempt a = attempt(text, nullptr);
    if (!a.result && a.error.empty() && a.result.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid) {
        std::vector<std::pair<std::size_t, std::string>> decoded;
        const std::string blanked = blank_lone_surrogates(text, decoded);
        if (!decoded.empty()) a = attempt(blanked, &decoded);
    }
    if (a.value) return std::move(*a.value);
    if (!a.result) {
        std::string what = a.error.empty() ? rapidjson::GetParseError_En(a.result.Code()) : a.error;
        if (!what.empty() && what.back() == '.') what.pop_back();
        throw ParseError("JSON: " + what + ": " + where(text, a.result.Offset()));
    }
    throw ParseError("JSON: Extra data: " + where(text, a.extra));
}

namespace {

// Parses a regular file through a small buffer: a results file can be large, and a copy of it
// in memory costs more than its parse. Nothing when the file cannot be opened or read, or
// does not parse: the caller then parses the whole text, for the error and its position.
std::optional<Value> parse_streamed(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return std::nullopt;
    struct stat st {};
    if (::fstat(::fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::vector<char> buffer(1 << 16);
    rapidjson::FileReadStream stream(file.get(), buffer.data(), buffer.size());
    Handler handler(kMaxDepth);
    rapidjson::Reader reader;
    if (!reader.Parse<kParseFlags>(stream, handler)) return std::nullopt;
    // A NUL byte ends the stream: anything after it is extra data, reported by the other path.
    if (std::ferror(file.get()) || stream.Tell() != static_cast<std::size_t>(st.st_size)) return std::nullopt;
    return handler.tree.take();
}

}  // namespace

Value parse_file(const std::filesystem::path& path) {
    if (std::optional<Value> v = parse_streamed(path)) return std::move(*v);
    std::string text = platform::fs::read_file(path);
    try {
        return parse(text);
    } catch (const ParseError& e) {
        throw ParseError(path.string() + ": " + e.what());
    }
}

std::string dump_cache(const Value& value) {
    std::string out;
    write_cache(out, value);
    return out;
}

namespace {

// Whether a text holds a surrogate in the three bytes UTF-8 would give it.
bool has_surrogate(std::string_view s) {
    for (std::size_t i = s.find('\xED'); i != std::string_view::npos; i = s.find('\xED', i + 1)) {
        if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0xA0 && static_cast<unsigned char>(s[i + 1]) <= 0xBF &&
            (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80)
            return true;
    }
    return false;
}

std::string without_surrogates(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\xED' && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0xA0 &&
            static_cast<unsigned char>(s[i + 1]) <= 0xBF && (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80) {
            out += "\xEF\xBF\xBD";
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool holds_surrogate(const Value& v) {
    switch (v.type()) {
        case Value::value_t::string: return has_surrogate(v.get_ref<const std::string&>());
        case Value::value_t::array:
            for (const auto& e : v)
                if (holds_surrogate(e)) return true;
            return false;
        case Value::value_t::object:
            for (const auto& [k, e] : v.items())
                if (has_surrogate(k) || holds_surrogate(e)) return true;
            return false;
        default: return false;
    }
}

// A copy with every surrogate in a text (key or value) replaced by U+FFFD.
Value replace_surrogates(const Value& v) {
    switch (v.type()) {
        case Value::value_t::string: return without_surrogates(v.get_ref<const std::string&>());
        case Value::value_t::array: {
            Value out = Value::array();
            for (const auto& e : v) out.push_back(replace_surrogates(e));
            return out;
        }
        case Value::value_t::object: {
            Value out = Value::object();
            for (const auto& [k, e] : v.items()) out[without_surrogates(k)] = replace_surrogates(e);
            return out;
        }
        default: return v;
    }
}

}  // namespace

namespace {

// Appends `s` as a JSON string the way the serializer below writes it (no \u escapes but for
// control characters), when `s` is strict UTF-8; false, with `out` unchanged, otherwise.
bool append_json_string(std::string& out, std::string_view s) {
    const std::size_t mark = out.size();
    // Room for the text as it is, and for escapes as a log's line ends need them, in one step,
    // not by doublings (a page of a log would be held twice over while it grows).
    if (out.capacity() - out.size() < s.size() + 2)
        out.reserve(std::max(out.size() + s.size() + s.size() / 8 + 64, 2 * out.capacity()));
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t run = 0;  // start of the bytes not copied yet
    std::size_t i = 0;
    const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    while (i < n) {
        if (n - i >= 16) {
            // Sixteen plain characters at a time: printable ASCII other than '"' and '\\'.
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i special = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                _mm_cmplt_epi8(v, space));  // signed: bytes >= 0x80 count as below too
            if (_mm_movemask_epi8(special) == 0) {
                i += 16;
                continue;
            }
        }
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const int len = platform::text::sequence_length(c);
            bool ok = len > 0 && n - i >= static_cast<std::size_t>(len) && platform::text::second_ok(c, p[i + 1]);
            for (int k = 2; ok && k < len; ++k) ok = platform::text::is_continuation(p[i + k]);
            if (!ok) {
                out.resize(mark);
                return false;
            }
            i += static_cast<std::size_t>(len);
            continue;
        }
        out.append(s.data() + run, i - run);
        put_ascii_escape(out, c);
        run = ++i;
    }
    out.append(s.data() + run, n - run);
    out.push_back('"');
    return true;
}

// The compact serializer's text of `v`, built here for speed; false when a text is not strict
// UTF-8 (then the serializer's own replacement rules must decide).
bool dump_fast(const Value& v, std::string& out) {
    switch (v.type()) {
        case Value::value_t::string: return append_json_string(out, v.get_ref<const std::string&>());
        case Value::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                if (!dump_fast(e, out)) return false;
            }
            out.push_back(']');
            return true;
        }
        case Value::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, e] : v.items()) {
                if (!first) out.push_back(',');
                first = false;
                if (!append_json_string(out, k)) return false;
                out.push_back(':');
                if (!dump_fast(e, out)) return false;
            }
            out.push_back('}');
            return true;
        }
        default: out += v.dump(); return true;
    }
}

}  // namespace

std::string dump_browser(const Value& value) {
    // Strict UTF-8 throughout: the fast path. Surrogates kept from the job's JSON and other
    // bytes that are not UTF-8 fail it, and the serializer's rules apply below.
    if (std::string fast; dump_fast(value, fast)) return fast;
    // A lone surrogate kept from the job's JSON has no UTF-8 form: the browser gets U+FFFD.
    if (holds_surrogate(value)) {
        return replace_surrogates(value).dump(-1, ' ', false, Value::error_handler_t::replace);
    }
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace platform::json
