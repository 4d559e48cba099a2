/*
 * Loads YAML text through libyaml's event parser into an immutable Node tree, or streams it into a
 * caller's Sink, following the YAML 1.1 type rules of the "tag:yaml.org,2002:" tags. Each plain
 * scalar is classified by resolve_plain and then built by a construct_* function into a null,
 * bool, exact integer (64-bit or decimal text), float, date, timestamp, binary or text node. The
 * Loader keeps a stack of open collection frames, an anchor table and an expanded-alias budget;
 * each finished node goes to the frame below it, and the outermost becomes the document. In sink
 * mode the same events go straight to the sink, and anchors, aliases, merges, non-text keys and
 * set/omap/pairs collections throw NeedsNodes, so load_into and load_file_into report false. Node
 * equality and key_hash treat equal numbers of different kinds as one key, which MapBuilder relies
 * on for duplicate keys.
 */
#include "platform/yaml/yaml.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>

#include <yaml.h>

#include "platform/errors/errors.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/ascii.hpp"

namespace platform::yaml {

// ---- Node ------------------------------------------------------------------------------

std::string_view kind_name(Kind kind) {
    // Maps each Kind to the lowercase name used in TypeError messages.
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return "bool";
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::Str: return "str";
        case Kind::Timestamp: return "timestamp";
        case Kind::Date: return "date";
        case Kind::Binary: return "binary";
        case Kind::Seq: return "seq";
        case Kind::Map: return "map";
    }
    // Reached only for a value outside the enumeration, since every enumerator returns above.
    return "?";
}

// Wrapping the bytes in Binary keeps them a separate variant alternative from text, so kind()
// reports Binary rather than Str.
Node Node::binary(std::string bytes) {
    Node n;
    n.v_ = Binary{std::move(bytes)};
    return n;
}

// Holds an integer beyond 64 bits as its signed decimal text; kind() still reports Int for it.
Node Node::big_int(std::string decimal) {
    Node n;
    n.v_ = BigInt{std::move(decimal)};
    return n;
}

Kind Node::kind() const {
    // Relies on the order of the variant alternatives: index 2 is the 64-bit integer and 3 the big
    // integer (both Int), 9 the shared sequence and any later index the shared mapping.
    switch (v_.index()) {
        case 0: return Kind::Null;
        case 1: return Kind::Bool;
        case 2:
        case 3: return Kind::Int;
        case 4: return Kind::Float;
        case 5: return Kind::Str;
        case 6: return Kind::Timestamp;
        case 7: return Kind::Date;
        case 8: return Kind::Binary;
        case 9: return Kind::Seq;
        default: return Kind::Map;
    }
}

namespace {

// Does not return, so each as_* accessor below can end with this call and needs no return after
// it.
[[noreturn]] void wrong_kind(Kind want, Kind have) {
    throw TypeError("expected a YAML " + std::string(kind_name(want)) + ", found " + std::string(kind_name(have)));
}

}  // namespace

bool Node::as_bool() const {
    if (auto p = std::get_if<bool>(&v_)) return *p;
    wrong_kind(Kind::Bool, kind());
}

std::int64_t Node::as_int() const {
    if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
    // A big integer is an Int, so it gets a ValueError rather than the TypeError a different kind
    // gets; int_text() still reads it.
    if (auto p = std::get_if<BigInt>(&v_)) throw ValueError("integer out of 64-bit range: " + p->text);
    wrong_kind(Kind::Int, kind());
}

// False for a BigInt as well as for any kind that is not an integer.
bool Node::fits_int64() const { return std::holds_alternative<std::int64_t>(v_); }

// Gives the decimal text of either integer form, so integers of any size can be compared or
// printed alike.
std::string Node::int_text() const {
    if (auto p = std::get_if<std::int64_t>(&v_)) return std::to_string(*p);
    if (auto p = std::get_if<BigInt>(&v_)) return p->text;
    wrong_kind(Kind::Int, kind());
}

double Node::as_float() const {
    if (auto p = std::get_if<double>(&v_)) return *p;
    wrong_kind(Kind::Float, kind());
}

const std::string& Node::as_str() const {
    if (auto p = std::get_if<std::string>(&v_)) return *p;
    wrong_kind(Kind::Str, kind());
}

const Timestamp& Node::as_timestamp() const {
    if (auto p = std::get_if<Timestamp>(&v_)) return *p;
    wrong_kind(Kind::Timestamp, kind());
}

const Date& Node::as_date() const {
    if (auto p = std::get_if<Date>(&v_)) return *p;
    wrong_kind(Kind::Date, kind());
}

const std::string& Node::as_binary() const {
    if (auto p = std::get_if<Binary>(&v_)) return p->bytes;
    wrong_kind(Kind::Binary, kind());
}

const Seq& Node::as_seq() const {
    // The node holds its collection through a shared pointer to const, so copies of a Node share
    // one sequence and the returned reference stays valid while any copy lives.
    if (auto p = std::get_if<std::shared_ptr<const Seq>>(&v_)) return **p;
    wrong_kind(Kind::Seq, kind());
}

const Map& Node::as_map() const {
    if (auto p = std::get_if<std::shared_ptr<const Map>>(&v_)) return **p;
    wrong_kind(Kind::Map, kind());
}

// Counts the elements of a sequence or the pairs of a mapping; a scalar throws TypeError.
std::size_t Node::size() const {
    if (is_seq()) return as_seq().size();
    if (is_map()) return as_map().size();
    throw TypeError("a YAML " + std::string(kind_name(kind())) + " has no size");
}

// Linear scan that matches only keys held as text, so a key 1 is not found by "1". Throws
// TypeError through as_map() when this node is not a mapping.
const Node* Node::find(std::string_view key) const {
    for (const auto& [k, v] : as_map()) {
        if (auto s = std::get_if<std::string>(&k.v_); s && *s == key) return &v;
    }
    return nullptr;
}

// Uses operator== below, so the numeric key 1 is also found by true or by 1.0.
const Node* Node::find(const Node& key) const {
    for (const auto& [k, v] : as_map())
        if (k == key) return &v;
    return nullptr;
}

// Text-key lookup that throws KeyError with the quoted key when it is absent.
const Node& Node::at(std::string_view key) const {
    if (const Node* n = find(key)) return *n;
    throw KeyError("'" + std::string(key) + "'");
}

const Node& Node::at(std::size_t index) const {
    const Seq& s = as_seq();
    // An index equal to the size is already out of range.
    if (index >= s.size()) throw KeyError("index " + std::to_string(index) + " out of range");
    return s[index];
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int y, int m, int d) {
    // Shifts January and February to the end of the previous year, so the year starts in March and
    // a leap day falls last. Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe
    // 135080, and 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    // Floor division for negative years, so each 400-year era is counted from its own start.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Precondition: utc_offset_minutes is set; key_hash sets it to 0 for a naive timestamp before
// calling. Subtracting the offset moves local time to UTC, so 12:00 at +60 minutes and 11:00 at
// offset 0 give the same value.
std::int64_t utc_micros(const Timestamp& t) {
    std::int64_t secs = days_from_civil(t.date.year, t.date.month, t.date.day) * 86400 + t.hour * 3600 +
                        t.minute * 60 + t.second - static_cast<std::int64_t>(*t.utc_offset_minutes) * 60;
    return secs * 1000000 + t.microsecond;
}

// Reads a Bool, a 64-bit Int or a Float as one long double so they compare by value; a BigInt is
// left out and compared by its text instead.
bool is_number(const Node& n, long double& out) {
    switch (n.kind()) {
        case Kind::Bool: out = n.as_bool() ? 1 : 0; return true;
        case Kind::Int:
            if (!n.fits_int64()) return false;
            out = static_cast<long double>(n.as_int());
            return true;
        case Kind::Float: out = n.as_float(); return true;
        default: return false;
    }
}

}  // namespace

// Equality of nodes as keys: numbers compare across kinds (true, 1 and 1.0 are equal), a naive and
// an aware timestamp never match, aware timestamps match when they name the same instant, and
// collections compare element by element.
bool operator==(const Node& a, const Node& b) {
    long double x, y;
    if (is_number(a, x) && is_number(b, y)) {
        // NaN keys are one key, as the loader hands out one NaN value.
        if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
        return x == y;
    }
    // Past the numeric case, nodes of different kinds are unequal, including a BigInt against a
    // float.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Null: return true;
        case Kind::Int: return a.int_text() == b.int_text();
        case Kind::Str: return a.as_str() == b.as_str();
        case Kind::Binary: return a.as_binary() == b.as_binary();
        case Kind::Date: return a.as_date() == b.as_date();
        case Kind::Timestamp: {
            const Timestamp& s = a.as_timestamp();
            const Timestamp& t = b.as_timestamp();
            if (s.utc_offset_minutes.has_value() != t.utc_offset_minutes.has_value()) return false;
            // Two naive timestamps compare field by field, with no offset to normalise.
            if (!s.utc_offset_minutes) return s == t;
            return utc_micros(s) == utc_micros(t);
        }
        case Kind::Seq: {
            const Seq& s = a.as_seq();
            const Seq& t = b.as_seq();
            // Alias copies share one sequence, so a shared address settles equality without a
            // walk.
            if (&s == &t) return true;
            if (s.size() != t.size()) return false;
            for (std::size_t i = 0; i < s.size(); ++i)
                if (!(s[i] == t[i])) return false;
            return true;
        }
        case Kind::Map: {
            if (&a.as_map() == &b.as_map()) return true;
            // Pair order does not matter: with equal sizes and unique keys, every pair of a found
            // with an equal value in b means the same set of pairs.
            if (a.size() != b.size()) return false;
            for (const auto& [k, v] : a.as_map()) {
                const Node* w = b.find(k);
                if (w == nullptr || !(v == *w)) return false;
            }
            return true;
        }
        default: return false;  // numbers handled above
    }
}

namespace {

// Hash consistent with key equality: numbers that compare equal hash alike.
std::size_t key_hash(const Node& n) {
    long double x;
    // Numbers are hashed through their double value, so true, 1 and 1.0, which compare equal, land
    // in one bucket; rounding to double can make unequal large integers collide, which only costs
    // a comparison.
    if (is_number(n, x)) {
        // Every NaN gets one fixed hash, matching operator== treating all NaNs as one key.
        if (std::isnan(x)) return 0x7ff8;
        double d = static_cast<double>(x);
        // 0.0 and -0.0 compare equal, so both get hash 0 whatever std::hash<double> gives them.
        if (d == 0) return 0;
        return std::hash<double>{}(d);
    }
    switch (n.kind()) {
        case Kind::Null: return 0x51ed;
        // Reached only for a BigInt, hashed by the text that operator== compares.
        case Kind::Int: return std::hash<std::string>{}(n.int_text());
        case Kind::Str: return std::hash<std::string>{}(n.as_str());
        // The XOR with a fixed value here and below keeps kinds built from similar data apart,
        // such as a text and a binary node with the same bytes.
        case Kind::Binary: return std::hash<std::string>{}(n.as_binary()) ^ 0xb1;
        case Kind::Date: {
            const Date& d = n.as_date();
            return std::hash<std::int64_t>{}(days_from_civil(d.year, d.month, d.day)) ^ 0xda;
        }
        case Kind::Timestamp: {
            const Timestamp& t = n.as_timestamp();
            // Aware timestamps hash by instant, so equal instants written with different offsets
            // hash alike, as operator== requires.
            if (t.utc_offset_minutes) return std::hash<std::int64_t>{}(utc_micros(t));
            // A naive timestamp is hashed as if it were UTC; it can only equal another naive
            // timestamp with the same fields, which hashes the same.
            Timestamp u = t;
            u.utc_offset_minutes = 0;
            return std::hash<std::int64_t>{}(utc_micros(u)) ^ 0x7a;
        }
        default: return 0;
    }
}

// ---- scalar resolution -------------------------------------------------------------------

enum class Tag { Null, Bool, Int, Float, Str, Timestamp, Binary, Merge, Value, Seq, Map, Set, Omap, Pairs, Unknown };

// Prefix of the standard tags written with "!!", so !!int arrives as tag:yaml.org,2002:int.
constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";

Tag tag_from_name(std::string_view name) {
    // Any tag outside this prefix, including local "!foo" tags, is Unknown and refused later.
    if (name.substr(0, kCorePrefix.size()) != kCorePrefix) return Tag::Unknown;
    std::string_view s = name.substr(kCorePrefix.size());
    static const std::pair<std::string_view, Tag> table[] = {
        {"null", Tag::Null},   {"bool", Tag::Bool},           {"int", Tag::Int},       {"float", Tag::Float},
        {"str", Tag::Str},     {"timestamp", Tag::Timestamp}, {"binary", Tag::Binary}, {"merge", Tag::Merge},
        {"value", Tag::Value}, {"seq", Tag::Seq},             {"map", Tag::Map},       {"set", Tag::Set},
        {"omap", Tag::Omap},   {"pairs", Tag::Pairs},
    };
    // Linear search over the fourteen names.
    for (const auto& [n, t] : table)
        if (n == s) return t;
    return Tag::Unknown;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for an empty string, which lets an empty fraction such as the one in "1." pass.
bool all_of(std::string_view s, bool (*pred)(char)) {
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

// Digit classes that also admit "_", which YAML 1.1 allows as a separator inside numbers;
// construction strips it again.
bool bin_or_us(char c) { return c == '0' || c == '1' || c == '_'; }
bool oct_or_us(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool dec_or_us(char c) { return is_digit(c) || c == '_'; }
bool hex_or_us(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
}

// One base-60 group after a colon: [0-5]?[0-9].
bool sexagesimal_group(std::string_view g) {
    // "7" and "59" pass, while "60" and "075" fail.
    if (g.size() == 1) return is_digit(g[0]);
    if (g.size() == 2) return g[0] >= '0' && g[0] <= '5' && is_digit(g[1]);
    return false;
}

// [1-9][0-9_]*(:[0-5]?[0-9])+ ; `s` without sign.
bool sexagesimal_int(std::string_view s) {
    std::size_t colon = s.find(':');
    // A leading colon fails at once; head is the first group.
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view head = s.substr(0, colon);
    // The first group starts with 1-9, so "0:30" is no sexagesimal int; later underscores are
    // allowed.
    if (head[0] < '1' || head[0] > '9' || !all_of(head.substr(1), dec_or_us)) return false;
    std::size_t i = colon;
    // Walks each following group: i is the colon before it and j the next colon or npos, so
    // "190:20:30" checks "20" then "30"; an empty group as in "1::2", or a trailing colon, fails.
    while (i != std::string_view::npos) {
        std::size_t j = s.find(':', i + 1);
        if (!sexagesimal_group(s.substr(i + 1, j == std::string_view::npos ? j : j - i - 1))) return false;
        i = j;
    }
    return true;
}

std::string_view strip_sign(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    return s;
}

bool matches_int(std::string_view v) {
    std::string_view s = strip_sign(v);
    if (s.empty()) return false;
    // Prefixes are tested only when digits may follow, so "0b" alone falls to the octal test and
    // fails there.
    if (s.size() > 2 && s.substr(0, 2) == "0b") return all_of(s.substr(2), bin_or_us);
    if (s.size() > 2 && s.substr(0, 2) == "0x") return all_of(s.substr(2), hex_or_us);
    // A lone zero is decimal; any other leading zero means octal, so "012" matches and "09" does
    // not.
    if (s == "0") return true;
    if (s[0] == '0') return s.size() > 1 && all_of(s.substr(1), oct_or_us);
    if (s[0] >= '1' && s[0] <= '9' && all_of(s.substr(1), dec_or_us)) return true;
    // Falls back to base 60, e.g. "-1:30".
    return sexagesimal_int(s);
}

// [eE][-+][0-9]+ , or nothing.
bool float_exponent(std::string_view e) {
    if (e.empty()) return true;
    // An exponent needs an explicit sign, so "1.0e+5" is a float and "1.0e5" is not.
    if (e.size() < 3 || (e[0] != 'e' && e[0] != 'E') || (e[1] != '-' && e[1] != '+')) return false;
    return all_of(e.substr(2), is_digit);
}

bool matches_float(std::string_view v) {
    // NaN takes no sign, while infinity may be signed.
    if (v == ".nan" || v == ".NaN" || v == ".NAN") return true;
    std::string_view s = strip_sign(v);
    if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
    if (s.empty()) return false;
    std::size_t dot = s.find('.');
    // Without a dot no float form matches, so "1e5" is left to the int test and ends up as text.
    if (dot == std::string_view::npos) return false;
    std::string_view left = s.substr(0, dot);
    std::string_view right = s.substr(dot + 1);
    if (left.empty()) {
        // \.[0-9][0-9_]*([eE][-+][0-9]+)? , unsigned only
        if (s.size() != v.size() || right.empty() || !is_digit(right[0])) return false;
        // Splits the fraction from an optional exponent; an "e" without a sign and digits after it
        // makes float_exponent fail.
        std::size_t e = right.find_first_of("eE");
        return all_of(right.substr(0, e == std::string_view::npos ? right.size() : e), dec_or_us) &&
               float_exponent(e == std::string_view::npos ? std::string_view{} : right.substr(e));
    }
    if (!is_digit(left[0])) return false;
    // "1.5e+3" takes this branch, "1:30.5" the one below.
    if (left.find(':') == std::string_view::npos) {
        // [0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?
        if (!all_of(left, dec_or_us)) return false;
        std::size_t e = right.find_first_of("eE");
        return all_of(right.substr(0, e == std::string_view::npos ? right.size() : e), dec_or_us) &&
               float_exponent(e == std::string_view::npos ? std::string_view{} : right.substr(e));
    }
    // [0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
    std::size_t colon = left.find(':');
    // Unlike the sexagesimal int, the first group may start with 0, so "0:30.5" matches.
    if (!all_of(left.substr(0, colon), dec_or_us)) return false;
    std::size_t i = colon;
    while (i != std::string_view::npos) {
        std::size_t j = left.find(':', i + 1);
        if (!sexagesimal_group(left.substr(i + 1, j == std::string_view::npos ? j : j - i - 1))) return false;
        i = j;
    }
    // A sexagesimal float takes no exponent.
    return all_of(right, dec_or_us);
}

// Raw fields read by scan_timestamp before any range check; offset is signed minutes, and "Z"
// gives 0 with has_zone set.
struct TimestampParts {
    int year, month, day;
    bool has_time = false;
    int hour = 0, minute = 0, second = 0, micro = 0;
    bool has_zone = false;
    int offset = 0;  // minutes
};

// The timestamp forms: YYYY-M[M]-D[D], optionally followed by ([Tt]|[ \t]+)H[H]:MM:SS[.f*]
// and an optional zone ([ \t]*(Z|[-+]H[H][:MM])). `implicit` also asks for the two-digit
// month and day that a date alone needs to be recognised without a tag.
std::optional<TimestampParts> scan_timestamp(std::string_view s, bool implicit) {
    // Shared cursor that the digits lambda advances.
    std::size_t i = 0;
    // Reads between min and max digits greedily into out; fewer than min fails, which ends the
    // scan.
    auto digits = [&](std::size_t min, std::size_t max, int& out) {
        std::size_t start = i;
        while (i < s.size() && i - start < max && is_digit(s[i])) ++i;
        if (i - start < min) return false;
        out = 0;
        for (std::size_t k = start; k < i; ++k) out = out * 10 + (s[k] - '0');
        return true;
    };
    TimestampParts p{};
    std::size_t mark;
    // The year takes exactly four digits, so "12345-01-01" fails at the missing dash after "1234".
    if (!digits(4, 4, p.year) || i >= s.size() || s[i++] != '-') return std::nullopt;
    mark = i;
    if (!digits(1, 2, p.month) || i >= s.size() || s[i++] != '-') return std::nullopt;
    // The span includes the dash just consumed, so 3 means two month digits.
    bool two_digit_month = i - mark == 3;
    mark = i;
    if (!digits(1, 2, p.day)) return std::nullopt;
    bool two_digit_day = i - mark == 2;
    if (i == s.size()) {
        // A bare date must be YYYY-MM-DD to resolve without a tag, so plain "2001-1-2" stays text
        // while "!!timestamp 2001-1-2" loads as a date.
        if (implicit && !(two_digit_month && two_digit_day)) return std::nullopt;
        return p;
    }
    // The separator is a single T or t, or any run of blanks.
    if (s[i] == 'T' || s[i] == 't') {
        ++i;
    } else if (s[i] == ' ' || s[i] == '\t') {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    } else {
        return std::nullopt;
    }
    p.has_time = true;
    // The hour takes one or two digits; minute and second take exactly two.
    if (!digits(1, 2, p.hour) || i >= s.size() || s[i++] != ':') return std::nullopt;
    if (!digits(2, 2, p.minute) || i >= s.size() || s[i++] != ':') return std::nullopt;
    if (!digits(2, 2, p.second)) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        // The fraction is cut to six digits and right-padded, so ".5" gives 500000 microseconds,
        // ".1234567" gives 123456 and a bare "." gives 0.
        std::string frac(s.substr(start, std::min<std::size_t>(i - start, 6)));
        frac.resize(6, '0');
        p.micro = std::stoi(frac);
    }
    // Remembers where the time ended, so trailing blanks can be told apart from blanks before a
    // zone.
    std::size_t before_ws = i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size()) {
        // Trailing blanks without a zone do not match.
        return before_ws == s.size() ? std::optional<TimestampParts>(p) : std::nullopt;
    }
    if (s[i] == 'Z') {
        ++i;
        p.has_zone = true;
    } else if (s[i] == '-' || s[i] == '+') {
        // "-05" gives -300 and "+05:30" gives 330 minutes.
        bool neg = s[i++] == '-';
        int h = 0, m = 0;
        if (!digits(1, 2, h)) return std::nullopt;
        if (i < s.size() && s[i] == ':') {
            ++i;
            if (!digits(2, 2, m)) return std::nullopt;
        }
        p.has_zone = true;
        p.offset = (neg ? -1 : 1) * (h * 60 + m);
    } else {
        return std::nullopt;
    }
    // Anything after the zone fails the match.
    if (i != s.size()) return std::nullopt;
    return p;
}

// Classifies an untagged plain scalar by the YAML 1.1 resolver rules; the first character picks
// the candidate types, so most text is settled in one switch step.
Tag resolve_plain(std::string_view v) {
    // An empty plain value, as in "key:" with nothing after it, is null.
    if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return Tag::Null;
    switch (v[0]) {
        // Only the eighteen listed spellings are booleans; "yES" or "y" stays text here.
        case 'y': case 'Y': case 'n': case 'N': case 't': case 'T': case 'f': case 'F': case 'o': case 'O': {
            static const std::string_view words[] = {"yes", "Yes", "YES", "no",    "No",    "NO",
                                                     "true", "True", "TRUE", "false", "False", "FALSE",
                                                     "on",  "On",  "ON",  "off",   "Off",   "OFF"};
            for (auto w : words)
                if (v == w) return Tag::Bool;
            return Tag::Str;
        }
        // "<<" resolves to Merge, which only acts as a merge when it is a mapping key.
        case '<': return v == "<<" ? Tag::Merge : Tag::Str;
        case '=': return v == "=" ? Tag::Value : Tag::Str;
        case '-': case '+': case '.': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            // A float needs a dot or is one of the .inf/.nan forms, which no int test accepts, so
            // trying float first takes nothing from int.
            if (matches_float(v)) return Tag::Float;
            if (matches_int(v)) return Tag::Int;
            // A signed string is never a timestamp; an unsigned one must also pass the two-digit
            // date rule.
            if (is_digit(v[0]) && scan_timestamp(v, true)) return Tag::Timestamp;
            return Tag::Str;
        default: return Tag::Str;
    }
}

// ---- scalar construction -----------------------------------------------------------------

struct Mark {
    // Zero-based positions as libyaml reports them; fail() prints both plus one.
    std::size_t line = 0, column = 0;
};

// Every loading error is a ParseError with a "YAML: " prefix and a 1-based position.
[[noreturn]] void fail(const std::string& what, Mark m) {
    throw ParseError("YAML: " + what + " (line " + std::to_string(m.line + 1) + ", column " +
                     std::to_string(m.column + 1) + ")");
}

// Magnitude of an integer, exact at any size: 64 bits until that overflows, then limbs.
class Magnitude {
public:
    // Computes value * m + a. While the value fits 64 bits the builtins detect overflow; on the
    // first overflow the old value is split into two 32-bit limbs, least significant first, and
    // the same step is redone on the limbs.
    void mul_add(std::uint32_t m, std::uint32_t a) {
        if (limbs_.empty()) {
            std::uint64_t r;
            if (!__builtin_mul_overflow(small_, static_cast<std::uint64_t>(m), &r) &&
                !__builtin_add_overflow(r, static_cast<std::uint64_t>(a), &r)) {
                small_ = r;
                return;
            }
            limbs_ = {static_cast<std::uint32_t>(small_), static_cast<std::uint32_t>(small_ >> 32)};
        }
        // Starting the carry at a adds it in the same pass as the multiply; a carry left at the
        // end becomes a new top limb.
        std::uint64_t carry = a;
        for (auto& l : limbs_) {
            std::uint64_t t = static_cast<std::uint64_t>(l) * m + carry;
            l = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        if (carry) limbs_.push_back(static_cast<std::uint32_t>(carry));
    }

    // The signed value when it fits 64 bits.
    std::optional<std::int64_t> as_int64(bool negative) const {
        if (!limbs_.empty()) {
            // Leading zero limbs are ignored, so only a value needing more than two limbs is out
            // of reach.
            std::size_t n = limbs_.size();
            while (n > 0 && limbs_[n - 1] == 0) --n;
            if (n > 2) return std::nullopt;
        }
        // Reassembles the low two limbs into one 64-bit value.
        std::uint64_t v = limbs_.empty() ? small_
                                          : (static_cast<std::uint64_t>(limbs_.size() > 1 ? limbs_[1] : 0) << 32) |
                                                limbs_[0];
        constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (!negative) {
            if (v > kMax) return std::nullopt;
            return static_cast<std::int64_t>(v);
        }
        // A negative value may reach one past INT64_MAX, which becomes INT64_MIN since that cannot
        // be made by negating a positive int64.
        if (v > kMax + 1) return std::nullopt;
        return v == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
    }

    // Repeatedly divides the limbs by 10^9 from the top down; each remainder is the next nine
    // digits from the right. For 2^64 (limbs 0, 0, 1) the remainders are 709551616, 446744073 and
    // 18, giving "18446744073709551616".
    std::string decimal() const {
        if (limbs_.empty()) return std::to_string(small_);
        std::vector<std::uint32_t> x = limbs_;
        while (!x.empty() && x.back() == 0) x.pop_back();
        std::string out;
        while (!(x.empty())) {
            std::uint64_t rem = 0;
            for (std::size_t i = x.size(); i-- > 0;) {
                std::uint64_t cur = (rem << 32) | x[i];
                x[i] = static_cast<std::uint32_t>(cur / 1000000000);
                rem = cur % 1000000000;
            }
            while (!x.empty() && x.back() == 0) x.pop_back();
            std::string chunk = std::to_string(rem);
            // Inner chunks are zero-padded to nine digits; the most significant one is not.
            if (!x.empty()) chunk.insert(0, 9 - chunk.size(), '0');
            out.insert(0, chunk);
        }
        return out.empty() ? "0" : out;
    }

private:
    std::uint64_t small_ = 0;
    std::vector<std::uint32_t> limbs_;
};

int digit_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // 99 is above every base used, so any other character fails the base check in accumulate.
    return 99;
}

// Feeds digits most significant first; an empty digit string or a digit too large for the base
// fails, so "0x" and "08" are refused.
bool accumulate(Magnitude& m, std::string_view digits, unsigned base) {
    if (digits.empty()) return false;
    for (char c : digits) {
        int d = digit_value(c);
        if (d >= static_cast<int>(base)) return false;
        m.mul_add(base, static_cast<std::uint32_t>(d));
    }
    return true;
}

// Builds an integer of any size from resolved or !!int-tagged text; underscores are dropped first,
// so "1_000" gives 1000.
Node construct_int(std::string_view text, Mark mark) {
    std::string v;
    for (char c : text)
        if (c != '_') v += c;
    auto bad = [&]() -> Node { fail("invalid integer '" + std::string(text) + "'", mark); };
    if (v.empty()) return bad();
    // The sign is remembered and applied at the end, when the magnitude is converted.
    bool negative = v[0] == '-';
    std::string_view s = v;
    if (s[0] == '-' || s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return bad();
    Magnitude m;
    if (s == "0") {
        return Node(std::int64_t{0});
    } else if (s.substr(0, 2) == "0b") {
        if (!accumulate(m, s.substr(2), 2)) return bad();
    } else if (s.substr(0, 2) == "0x") {
        if (!accumulate(m, s.substr(2), 16)) return bad();
    } else if (s[0] == '0') {
        // The leading 0 goes through the octal pass too, adding nothing, so "017" gives 15.
        if (!accumulate(m, s, 8)) return bad();
    } else if (s.find(':') != std::string_view::npos) {
        // Base 60: the first group is decimal of any length, and each later group of one or two
        // digits multiplies the total by 60 before adding; "1:30" gives 90 and "-1:02:03" gives
        // -3723.
        std::size_t i = 0;
        bool first = true;
        // Letting i reach s.size() reads the group after the last colon; a trailing colon leaves
        // an empty group, which fails.
        while (i <= s.size()) {
            std::size_t j = s.find(':', i);
            if (j == std::string_view::npos) j = s.size();
            std::string_view part = s.substr(i, j - i);
            if (first) {
                if (!accumulate(m, part, 10)) return bad();
                first = false;
            } else {
                int n = 0;
                if (part.empty() || part.size() > 2 || !all_of(part, is_digit)) return bad();
                for (char c : part) n = n * 10 + (c - '0');
                m.mul_add(60, static_cast<std::uint32_t>(n));
            }
            i = j + 1;
        }
    } else {
        if (!accumulate(m, s, 10)) return bad();
    }
    // Values in int64 range become plain integers; larger ones keep their exact decimal text with
    // the sign, e.g. 2^64 as "18446744073709551616".
    if (auto i = m.as_int64(negative)) return Node(*i);
    std::string dec = m.decimal();
    return Node::big_int(negative && dec != "0" ? "-" + dec : dec);
}

// std::from_chars takes no leading "+", so it is stripped here; the whole text must be consumed or
// the parse fails.
std::optional<double> python_float(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (r.ptr != s.data() + s.size()) return std::nullopt;
    // An exponent out of range saturates rather than failing: a negative exponent gives 0 and a
    // positive one infinity, keeping the sign, so "1e999" gives infinity and "1e-999" gives 0; the
    // caller has already lowercased, so only "e" is looked for.
    if (r.ec == std::errc::result_out_of_range) {
        auto e = s.find('e');
        bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
        d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        if (s[0] == '-') d = -d;
    } else if (r.ec != std::errc()) {
        return std::nullopt;
    }
    return d;
}

// Lowercases and drops underscores first, so ".NaN", ".Inf" and "1_000.5" all parse; the sign is
// applied after the magnitude.
Node construct_float(std::string_view text, Mark mark) {
    std::string v;
    for (char c : text) {
        if (c == '_') continue;
        v += platform::text::ascii_lower(c);
    }
    auto bad = [&]() -> Node { fail("invalid float '" + std::string(text) + "'", mark); };
    if (v.empty()) return bad();
    double sign = v[0] == '-' ? -1.0 : 1.0;
    std::string_view s = v;
    if (s[0] == '-' || s[0] == '+') s.remove_prefix(1);
    if (s == ".inf") return Node(sign * std::numeric_limits<double>::infinity());
    // NaN takes no sign, so "-.nan" gives the same NaN.
    if (s == ".nan") return Node(std::numeric_limits<double>::quiet_NaN());
    // "1:30.5" splits into 1 and 30.5 and sums to 90.5.
    if (s.find(':') != std::string_view::npos) {
        std::vector<double> parts;
        std::size_t i = 0;
        while (i <= s.size()) {
            std::size_t j = s.find(':', i);
            if (j == std::string_view::npos) j = s.size();
            auto d = python_float(s.substr(i, j - i));
            if (!d) return bad();
            parts.push_back(*d);
            i = j + 1;
        }
        // Summed from the last group up, as the reference loader does, for the same rounding.
        double value = 0.0, base = 1.0;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
            value += *it * base;
            base *= 60;
        }
        return Node(sign * value);
    }
    auto d = python_float(s);
    if (!d) return bad();
    return Node(sign * *d);
}

// Case-insensitive, so an explicitly tagged "!!bool yEs" is true even though plain resolution
// leaves "yEs" text.
Node construct_bool(std::string_view text, Mark mark) {
    const std::string v = platform::text::ascii_lower(text);
    if (v == "yes" || v == "true" || v == "on") return Node(true);
    if (v == "no" || v == "false" || v == "off") return Node(false);
    fail("invalid boolean '" + std::string(text) + "'", mark);
}

// Gregorian leap rule: 2000 is a leap year, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Scans without the two-digit rule, then range-checks each field; a date alone becomes a Date, a
// time without a zone a naive Timestamp, and a zone sets its offset.
Node construct_timestamp(std::string_view text, Mark mark) {
    auto p = scan_timestamp(text, false);
    if (!p) fail("invalid timestamp '" + std::string(text) + "'", mark);
    static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Year 0 is refused; the four-digit scan already caps the year at 9999.
    if (p->year < 1) fail("year is out of range in timestamp '" + std::string(text) + "'", mark);
    if (p->month < 1 || p->month > 12) fail("month must be in 1..12 in timestamp '" + std::string(text) + "'", mark);
    // February gets 29 days in a leap year, so "2001-02-29" fails while "2000-02-29" loads.
    int mdays = month_days[p->month - 1] + (p->month == 2 && leap(p->year) ? 1 : 0);
    if (p->day < 1 || p->day > mdays)
        fail("day is out of range for month in timestamp '" + std::string(text) + "'", mark);
    Date date{p->year, p->month, p->day};
    if (!p->has_time) return Node(date);
    if (p->hour > 23) fail("hour must be in 0..23 in timestamp '" + std::string(text) + "'", mark);
    if (p->minute > 59) fail("minute must be in 0..59 in timestamp '" + std::string(text) + "'", mark);
    if (p->second > 59) fail("second must be in 0..59 in timestamp '" + std::string(text) + "'", mark);
    // The offset must stay within a day either way: "+24" fails while "+23:59" passes.
    if (p->offset <= -24 * 60 || p->offset >= 24 * 60)
        fail("time zone offset out of range in timestamp '" + std::string(text) + "'", mark);
    Timestamp t;
    t.date = date;
    t.hour = p->hour;
    t.minute = p->minute;
    t.second = p->second;
    t.microsecond = p->micro;
    // "Z" sets an offset of 0, so a "Z" timestamp is aware and equals the same time written with
    // "+00:00".
    if (p->has_zone) t.utc_offset_minutes = p->offset;
    return Node(t);
}

// Decodes base64 six bits at a time: acc collects the bits and bits counts those not yet emitted.
Node construct_binary(std::string_view text, Mark mark) {
    // Characters outside the base64 alphabet (line breaks, blanks) are skipped; the data
    // must end on whole groups, padded with "=".
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (is_digit(c)) return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0, quad = 0, pad = 0;
    bool complete = false;
    for (char c : text) {
        // Any byte from 0x80 up fails at once, so non-ASCII text is never skipped as noise.
        if (static_cast<unsigned char>(c) >= 0x80) fail("failed to convert base64 data", mark);
        if (c == '=') {
            // Padding that completes a group ends the data.
            if (quad >= 2 && quad + ++pad >= 4) {
                complete = true;
                break;
            }
            continue;
        }
        int v = value(c);
        if (v < 0) continue;
        // A data character after an incomplete run of "=" drops that padding count.
        pad = 0;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // Position within the current group of four characters.
        quad = (quad + 1) % 4;
        // Whenever eight or more bits are pending, the top eight are emitted; older high bits may
        // shift out of acc's 32 bits, but at most twelve are ever pending.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Input that ends mid-group without padding, such as "QQ" alone, fails; an empty text decodes
    // to no bytes.
    if (!complete && quad != 0) fail("failed to decode base64 data", mark);
    return Node::binary(std::move(out));
}

// ---- composition ---------------------------------------------------------------------------

std::string mark_text(const yaml_mark_t& m) {
    // 1-based like fail(), for libyaml's own error positions.
    return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

Mark to_mark(const yaml_mark_t& m) { return Mark{m.line, m.column}; }

// Builds a mapping with the loader's duplicate-key rule: a repeated key keeps its first place
// and takes the later value.
class MapBuilder {
public:
    void add(Node key, Node value, Mark mark) {
        // Sequences and mappings are refused as keys, even when they would compare equal.
        if (key.is_seq() || key.is_map()) fail("found unhashable key (a " + std::string(kind_name(key.kind())) + ")", mark);
        // A repeated key keeps its first slot and only its value is replaced.
        if (Node* slot = lookup(key)) {
            *slot = std::move(value);
            return;
        }
        // Up to eight pairs are searched linearly; when a ninth distinct key arrives, the index is
        // built over the existing pairs and then kept up to date on every insert.
        if (!index_.empty() || pairs_.size() >= kLinear) {
            if (index_.empty())
                for (std::size_t i = 0; i < pairs_.size(); ++i) index_.emplace(key_hash(pairs_[i].first), i);
            index_.emplace(key_hash(key), pairs_.size());
        }
        pairs_.emplace_back(std::move(key), std::move(value));
    }
    void reserve(std::size_t n) { pairs_.reserve(n); }
    // Moves the pairs out in first-insertion order.
    Map take() { return std::move(pairs_); }

private:
    static constexpr std::size_t kLinear = 8;

    Node* lookup(const Node& key) {
        if (index_.empty()) {
            for (auto& kv : pairs_)
                if (kv.first == key) return &kv.second;
            return nullptr;
        }
        // Candidates sharing a hash are confirmed with operator==, so colliding keys such as large
        // integers rounded to one double stay apart.
        auto [lo, hi] = index_.equal_range(key_hash(key));
        for (auto it = lo; it != hi; ++it)
            if (pairs_[it->second].first == key) return &pairs_[it->second].second;
        return nullptr;
    }

    Map pairs_;
    // key_hash to positions in pairs_; a multimap because unequal keys can share a hash.
    std::unordered_multimap<std::size_t, std::size_t> index_;
};

// Thrown in sink mode when the document needs a Node tree.
struct NeedsNodes {};

// Drives libyaml's event parser over one stream: run() pulls events in order and dispatches each
// to alias, scalar, start or end, which either build Node frames or forward to the sink.
class Loader {
public:
    Loader(std::string_view text, const LoadOptions& options, Sink* sink = nullptr)
        : text_(text), options_(options), sink_(sink) {
        if (!yaml_parser_initialize(&parser_)) throw ParseError("YAML: cannot initialise the parser");
        // The parser reads text in place, so the string must outlive the Loader; text_ keeps it to
        // place reader errors.
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        // Sets UTF-8 as the input encoding instead of letting libyaml choose one.
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
    // Reads the stream from `file` through libyaml's own small buffer. Positions of reader
    // errors (bad encoding) are not known then: load_file_into() leaves those to load_file().
    Loader(std::FILE* file, const LoadOptions& options, Sink* sink) : options_(options), sink_(sink) {
        if (!yaml_parser_initialize(&parser_)) throw ParseError("YAML: cannot initialise the parser");
        yaml_parser_set_input_file(&parser_, file);
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
    ~Loader() { yaml_parser_delete(&parser_); }
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    Node run() {
        Node result;
        // A second document start is an error, so a stream holds at most one document; a stream
        // with none returns a null Node.
        bool have_document = false;
        for (;;) {
            // Event frees libyaml's event at the end of each iteration, after its handler has
            // copied what it needs.
            Event ev(*this);
            const yaml_event_t& e = ev.e;
            switch (e.type) {
                case YAML_STREAM_START_EVENT:
                case YAML_DOCUMENT_END_EVENT:
                case YAML_NO_EVENT: break;
                case YAML_STREAM_END_EVENT: return result;
                case YAML_DOCUMENT_START_EVENT:
                    if (have_document)
                        fail("expected a single document in the stream, but found another document", to_mark(e.start_mark));
                    have_document = true;
                    break;
                case YAML_ALIAS_EVENT: alias(e); break;
                case YAML_SCALAR_EVENT: scalar(e); break;
                case YAML_SEQUENCE_START_EVENT: start(e, false); break;
                case YAML_MAPPING_START_EVENT: start(e, true); break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT: end(e); break;
            }
            // done_ is set only when the outermost node closes; in sink mode nothing sets it and
            // run() returns a null Node.
            if (done_) {
                result = std::move(*done_);
                done_.reset();
            }
        }
    }

private:
    struct Event {
        // A parse failure throws from the constructor through parser_error, so no handler sees an
        // unfilled event.
        explicit Event(Loader& l) {
            if (!yaml_parser_parse(&l.parser_, &e)) l.parser_error();
        }
        ~Event() { yaml_event_delete(&e); }
        yaml_event_t e{};
    };

    // One open collection in tree mode; items gathers its finished children until the end event.
    struct Frame {
        bool is_map;
        Tag tag;
        std::string anchor;
        Mark mark;
        std::vector<Node> items;  // a mapping's keys and values alternate
        std::vector<bool> merge;  // per key of a mapping: a merge key
        std::vector<Mark> marks;  // per key of a mapping
        // An anchored list of three scalars has count 4: one for the list and one per child.
        std::size_t count = 1;    // nodes, aliases counted expanded
        // Stays 0 until a child collection arrives; end() adds 1 for the collection itself.
        std::size_t height = 0;   // deepest child
    };

    // Registered when its node opens and completed when it closes; an alias seen in between refers
    // to its own ancestor and is refused as recursive.
    struct Anchor {
        Node node;
        std::size_t count = 0;
        std::size_t height = 0;
        bool complete = false;
    };

    [[noreturn]] void parser_error() {
        std::string what = parser_.problem ? parser_.problem : "unknown error";
        // Reader errors (bad encoding) give a byte offset, turned here into a line and a column
        // counted in characters: bytes of the form 10xxxxxx continue a UTF-8 character and add no
        // column. With file input text_ is empty and the position stays at the start.
        if (parser_.error == YAML_READER_ERROR) {
            std::size_t line = 0, column = 0;
            for (std::size_t i = 0; i < parser_.problem_offset && i < text_.size(); ++i) {
                if (text_[i] == '\n') {
                    ++line;
                    column = 0;
                } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
                    ++column;
                }
            }
            fail(what, Mark{line, column});
        }
        if (parser_.error == YAML_MEMORY_ERROR) throw ParseError("YAML: out of memory");
        std::string msg = "YAML: ";
        // Other errors put libyaml's context, when it has one, before the problem and its
        // position.
        if (parser_.context) msg += std::string(parser_.context) + ": ";
        msg += what + " (" + mark_text(parser_.problem_mark) + ")";
        throw ParseError(msg);
    }

    // A null pointer from libyaml means no tag or anchor and becomes an empty string, which later
    // code reads as none.
    static std::string tag_of(const yaml_char_t* t) { return t ? reinterpret_cast<const char*>(t) : ""; }

    static std::string anchor_of(const yaml_char_t* a) { return a ? reinterpret_cast<const char*>(a) : ""; }

    void register_anchor(const std::string& name, Mark mark) {
        if (name.empty()) return;
        // Redefining an anchor name is refused, even after the first node is complete.
        if (anchors_.count(name)) fail("found duplicate anchor '" + name + "'", mark);
        anchors_.emplace(name, Anchor{});
    }

    // Stores a copy of the finished node; collections inside it are shared through their pointers,
    // so each later alias copies only the top node.
    void complete_anchor(const std::string& name, const Node& node, std::size_t count, std::size_t height) {
        if (name.empty()) return;
        // operator[] finds the entry register_anchor made when the node opened.
        Anchor& a = anchors_[name];
        a.node = node;
        a.count = count;
        a.height = height;
        a.complete = true;
    }

    // Hands a finished node to its parent (or makes it the document).
    void add(Node node, std::size_t count, std::size_t height, bool merge_key, Mark mark) {
        if (frames_.empty()) {
            done_ = std::move(node);
            return;
        }
        Frame& f = frames_.back();
        // Within a mapping an even number of items means this node is a key, so a merge flag and a
        // mark are kept per key for build_map.
        if (f.is_map && f.items.size() % 2 == 0) {
            f.merge.push_back(merge_key);
            f.marks.push_back(mark);
        }
        f.items.push_back(std::move(node));
        // Propagates count and height, so an anchor on this frame knows its expanded size and
        // depth.
        f.count += count;
        f.height = std::max(f.height, height);
    }

    void alias(const yaml_event_t& e) {
        // Aliases need the built anchor node, so sink mode gives up.
        if (sink_) throw NeedsNodes{};
        std::string name = anchor_of(e.data.alias.anchor);
        Mark mark = to_mark(e.start_mark);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) fail("found undefined alias '" + name + "'", mark);
        const Anchor& a = it->second;
        if (!a.complete) fail("found recursive alias '" + name + "'", mark);
        // Sums expanded sizes over the whole document: an alias to a list of ten aliases of a
        // scalar adds 11, so nested alias chains grow this fast and reach max_alias_nodes early.
        alias_nodes_ += a.count;
        if (alias_nodes_ > options_.max_alias_nodes)
            fail("aliases expand to more than " + std::to_string(options_.max_alias_nodes) + " nodes", mark);
        // The alias is placed at the current depth, so its height counts against max_depth as if
        // written out.
        if (frames_.size() + a.height > options_.max_depth)
            fail("nesting deeper than " + std::to_string(options_.max_depth) + " levels", mark);
        add(a.node, a.count, a.height, false, mark);
    }

    void scalar(const yaml_event_t& e) {
        const auto& s = e.data.scalar;
        std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
        std::string tag_name = tag_of(s.tag);
        Mark mark = to_mark(e.start_mark);
        // Untagged non-plain scalars are text; an explicit tag is looked up by name, and an
        // unknown one fails in construct_scalar.
        Tag tag;
        // libyaml marks a plain scalar, and any scalar tagged "!", as plain-implicit.
        if ((tag_name.empty() || tag_name == "!") && s.plain_implicit)
            tag = resolve_plain(value);
        else if (tag_name.empty() || tag_name == "!")
            tag = Tag::Str;
        else
            tag = tag_from_name(tag_name);

        // Sink mode resolves tags the same way but builds no frame entry.
        if (sink_) return sink_scalar(s.anchor, value, tag, tag_name, mark);
        // The same even-count test add() uses, taken before add() pushes this node.
        bool is_key = !frames_.empty() && frames_.back().is_map && frames_.back().items.size() % 2 == 0;
        // Text-like tags skip construction, so "<<" or "=" outside a key position stays the string
        // as written.
        Node node = is_text_tag(tag) ? Node(std::string(value)) : construct_scalar(value, tag, tag_name, mark);
        std::string anchor = anchor_of(s.anchor);
        // A scalar cannot hold an alias to itself, so its anchor is completed at once with count 1
        // and height 0.
        register_anchor(anchor, mark);
        complete_anchor(anchor, node, 1, 0);
        add(std::move(node), 1, 0, is_key && tag == Tag::Merge, mark);
    }

    void start(const yaml_event_t& e, bool is_map) {
        Mark mark = to_mark(e.start_mark);
        std::string tag_name = is_map ? tag_of(e.data.mapping_start.tag) : tag_of(e.data.sequence_start.tag);
        // An untagged or "!" collection takes its default tag; an explicit tag must fit the node
        // kind: !!omap and !!pairs on sequences, !!set on mappings.
        Tag tag = (tag_name.empty() || tag_name == "!") ? (is_map ? Tag::Map : Tag::Seq) : tag_from_name(tag_name);
        switch (tag) {
            case Tag::Unknown: fail("could not determine a constructor for the tag '" + tag_name + "'", mark);
            case Tag::Seq:
            case Tag::Omap:
            case Tag::Pairs:
                if (is_map) fail("expected a sequence node, but found mapping", mark);
                break;
            case Tag::Map:
            case Tag::Set:
                if (!is_map) fail("expected a mapping node, but found sequence", mark);
                break;
            // Scalar tags such as !!str on a collection fail.
            default: fail(std::string("expected a scalar node, but found ") + (is_map ? "mapping" : "sequence"), mark);
        }
        // Depth counts open collections, the root one at depth 1, so a max_depth of 1 allows only
        // a flat list or mapping.
        if (depth() + 1 > options_.max_depth)
            fail("nesting deeper than " + std::to_string(options_.max_depth) + " levels", mark);
        if (sink_) {
            const yaml_char_t* anchor = is_map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
            // Anchors and the set, omap and pairs forms need the built tree, so the sink is
            // abandoned.
            if (anchor != nullptr || tag == Tag::Set || tag == Tag::Omap || tag == Tag::Pairs) throw NeedsNodes{};
            // Also advances the parent mapping to its next slot when this collection is a value.
            if (take_sink_slot()) throw NeedsNodes{};  // a mapping or list as a key
            // A new mapping starts expecting a key.
            open_.push_back(is_map ? kMapKey : kSeq);
            if (is_map)
                sink_->start_map();
            else
                sink_->start_seq();
            return;
        }
        Frame f;
        f.is_map = is_map;
        f.tag = tag;
        f.anchor = anchor_of(is_map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor);
        f.mark = mark;
        register_anchor(f.anchor, mark);
        // The anchor is registered before any child, so an alias to it from inside is caught as
        // recursive.
        frames_.push_back(std::move(f));
    }

    void end(const yaml_event_t&) {
        if (sink_) {
            // The parent's slot was already advanced when this collection started, so only its own
            // entry is dropped.
            open_.pop_back();
            sink_->end();
            return;
        }
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        Node node = f.is_map ? build_map(f) : build_seq(f);
        // One level above the deepest child, so an empty collection has height 1.
        std::size_t height = f.height + 1;
        complete_anchor(f.anchor, node, f.count, height);
        add(std::move(node), f.count, height, false, f.mark);
    }

    Node build_seq(Frame& f) {
        // A plain sequence moves its items out of the frame.
        if (f.tag == Tag::Seq) return Node(Seq(std::make_move_iterator(f.items.begin()), std::make_move_iterator(f.items.end())));
        // !!omap and !!pairs: a list of one-pair mappings, loaded as a list of [key, value].
        Seq out;
        out.reserve(f.items.size());
        for (const Node& item : f.items) {
            // Each item must be a mapping of exactly one pair, so "- a: 1" becomes ["a", 1]; any
            // other item fails.
            if (!item.is_map() || item.size() != 1)
                fail("expected a single mapping item in an ordered map or pairs", f.mark);
            const auto& kv = item.as_map().front();
            out.emplace_back(Seq{kv.first, kv.second});
        }
        return Node(std::move(out));
    }

    Node build_map(Frame& f) {
        // Merged pairs come first, then the mapping's own, so an own key overrides a merged
        // value while keeping the merged key's place.
        std::vector<std::pair<Node, Node>> merged;
        std::vector<std::size_t> own;
        // Own keys are set aside by index; each merge value is expanded into merged in the order
        // its "<<" key appears.
        for (std::size_t k = 0; k < f.merge.size(); ++k) {
            if (!f.merge[k]) {
                own.push_back(k);
                continue;
            }
            const Node& v = f.items[2 * k + 1];
            // A single mapping merges all its pairs.
            if (v.is_map()) {
                for (const auto& kv : v.as_map()) merged.push_back(kv);
            } else if (v.is_seq()) {
                const Seq& list = v.as_seq();
                // Every element is checked before any is merged, so one non-mapping fails the
                // whole merge.
                for (const Node& m : list)
                    if (!m.is_map()) fail("expected a mapping for merging, but found " + std::string(kind_name(m.kind())), f.marks[k]);
                // The list is merged last to first, so with the builder's later-value rule the
                // earliest mapping wins a shared key: "<<: [*a, *b]" takes a's value.
                for (auto it = list.rbegin(); it != list.rend(); ++it)
                    for (const auto& kv : it->as_map()) merged.push_back(kv);
            } else {
                fail("expected a mapping or list of mappings for merging, but found " + std::string(kind_name(v.kind())),
                     f.marks[k]);
            }
        }
        MapBuilder b;
        b.reserve(merged.size() + own.size());
        // Merged pairs are checked against the mapping's own mark, having no position of their
        // own.
        for (auto& kv : merged) b.add(std::move(kv.first), std::move(kv.second), f.mark);
        for (std::size_t k : own) b.add(std::move(f.items[2 * k]), std::move(f.items[2 * k + 1]), f.marks[k]);
        Map m = b.take();
        // !!set keeps only the keys; every value becomes null.
        if (f.tag == Tag::Set)
            for (auto& kv : m) kv.second = Node();
        return Node(std::move(m));
    }

    // ---- sink mode: events go straight to the sink, with the checks above ----

    static constexpr char kSeq = 0, kMapKey = 1, kMapValue = 2;

    // Sink mode tracks open collections in open_ and tree mode in frames_, so max_depth applies
    // alike in both.
    std::size_t depth() const { return sink_ ? open_.size() : frames_.size(); }

    // Whether the next node is a mapping key; moves the open mapping on to its next slot.
    bool take_sink_slot() {
        // Sequence items and the root are never keys. Each call flips a mapping between key and
        // value, so it must run exactly once per child node.
        if (open_.empty() || open_.back() == kSeq) return false;
        const bool is_key = open_.back() == kMapKey;
        open_.back() = is_key ? kMapValue : kMapKey;
        return is_key;
    }

    // A "<<" that is no mapping key, and "=", stay text.
    static bool is_text_tag(Tag tag) { return tag == Tag::Str || tag == Tag::Merge || tag == Tag::Value; }

    // The value of a scalar whose tag is not a text tag; a collection tag on a scalar, or an
    // unknown tag, fails.
    Node construct_scalar(std::string_view value, Tag tag, const std::string& tag_name, Mark mark) {
        switch (tag) {
            case Tag::Null: return Node();
            case Tag::Bool: return construct_bool(value, mark);
            case Tag::Int: return construct_int(value, mark);
            case Tag::Float: return construct_float(value, mark);
            case Tag::Timestamp: return construct_timestamp(value, mark);
            case Tag::Binary: return construct_binary(value, mark);
            case Tag::Merge:
            case Tag::Value:
            // Callers route text tags around this function; these cases keep the switch complete.
            case Tag::Str: return Node(std::string(value));
            case Tag::Seq:
            case Tag::Omap:
            // fail does not return, so no case falls through to the next.
            case Tag::Pairs: fail("expected a sequence node, but found scalar", mark);
            case Tag::Map:
            case Tag::Set: fail("expected a mapping node, but found scalar", mark);
            case Tag::Unknown: break;
        }
        // Reached only for Tag::Unknown.
        fail("could not determine a constructor for the tag '" + tag_name + "'", mark);
    }

    void sink_scalar(const yaml_char_t* anchor, std::string_view value, Tag tag, const std::string& tag_name,
                     Mark mark) {
        const bool text = is_text_tag(tag);
        // Construction runs before the sink checks, so a malformed value raises ParseError even
        // where the document would otherwise fall back to a tree load.
        Node node = text ? Node() : construct_scalar(value, tag, tag_name, mark);
        if (anchor != nullptr) throw NeedsNodes{};
        if (take_sink_slot()) {
            // A merge key, or a key that is no text.
            if (!text || tag == Tag::Merge) throw NeedsNodes{};
            // Only text-tagged keys other than "<<" get here, passed as written.
            sink_->key(value);
        } else if (text) {
            sink_->text(value);
        } else {
            // Constructed values go to scalar(); text values went to text() unchanged.
            sink_->scalar(std::move(node));
        }
    }

    yaml_parser_t parser_{};
    // Empty for file input.
    std::string_view text_;
    LoadOptions options_;
    Sink* sink_ = nullptr;
    // One of kSeq, kMapKey or kMapValue per open collection, telling what its next child is.
    std::vector<char> open_;  // sink mode: the open collections
    std::vector<Frame> frames_;
    // An anchor stays usable for the rest of the document after its node closes.
    std::unordered_map<std::string, Anchor> anchors_;
    // Expanded nodes added by all aliases so far, checked against max_alias_nodes.
    std::size_t alias_nodes_ = 0;
    // Set by add() when the outermost node finishes and moved out by run().
    std::optional<Node> done_;
};

}  // namespace

// Builds the whole tree; libyaml, limit and construction errors surface as ParseError.
Node load(std::string_view text, const LoadOptions& options) {
    Loader loader(text, options);
    return loader.run();
}

// False when the document needs a tree; the sink may already have received events for the part
// read before, which a false result does not undo. Parse errors still throw.
bool load_into(std::string_view text, Sink& sink, const LoadOptions& options) {
    Loader loader(text, options, &sink);
    try {
        loader.run();
    } catch (const NeedsNodes&) {
        return false;
    }
    return true;
}

bool load_file_into(const std::filesystem::path& path, Sink& sink, const LoadOptions& options) {
    // Binary mode hands libyaml the bytes unchanged; the unique_ptr closes the file on every
    // return.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return false;
    struct stat st {};
    // Only regular files are streamed; a directory, pipe or device gives false.
    if (::fstat(::fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    Loader loader(file.get(), options, &sink);
    try {
        loader.run();
    } catch (const NeedsNodes&) {
        return false;
    } catch (const ParseError&) {
        return false;
    }
    // A read error that libyaml may have taken for end of input is caught here and gives false.
    return std::ferror(file.get()) == 0;
}

Node load_file(const std::filesystem::path& path, const LoadOptions& options) {
    // Reads the whole file first, so reader errors can be placed by line and column.
    std::string text = platform::fs::read_file(path);
    try {
        return load(text, options);
    } catch (const ParseError& e) {
        // Puts the path before the message; other exception types pass through unchanged.
        throw ParseError(path.string() + ": " + e.what());
    }
}

}  // namespace platform::yaml
