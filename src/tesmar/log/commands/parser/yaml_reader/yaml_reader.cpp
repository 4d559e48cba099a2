/*
 * Reads a job's results report (results.json when present, else results.yaml) and turns it into
 * the result tree in `results`: `meta` for the job, `summary` counters, then `scripts`, with one
 * record per job plugin and per task. YAML is built straight into the value tree through a sink,
 * and its date-times, dates and binary values are held as tagged binaries and counted. Once the
 * walk is done, they are turned into text in one pass. Every section, plugin and processor of a
 * task is flattened into one list of records in document order. Each record is numbered from the
 * shared `_sequence_number` and tied to its parent record through a Parent view of that record.
 * While `consume_` is set, section values move out of the report instead of being copied.
 */
#include "tesmar/log/commands/parser/yaml_reader/yaml_reader.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "platform/json/json.hpp"
#include "platform/text/datetime.hpp"
#include "platform/text/str.hpp"
#include "platform/text/text.hpp"
#include "platform/text/utf8.hpp"
#include "platform/yaml/yaml.hpp"
#include "tesmar/log/commands/parser/archive_access.hpp"
#include "tesmar/log/commands/parser/record.hpp"

namespace tesmar::log::commands::parser::yaml_reader {

namespace {

using Object = Value::object_t;

// ---------------------------------------------------------------------------------------
// Reading the report

// A tagged date-time is held as a binary value while the tree is built.
const char* kind_of(const Value& v) { return v.is_binary() ? "datetime" : platform::text::type_name(v); }

// Returns `v` itself so that a call can stand inside an expression; the error names what the value
// is instead of a mapping.
const Value& mapping(const Value& v, std::string_view what) {
    if (!v.is_object()) throw platform::TypeError(fmt::format("{} is not a mapping but a {}", what, kind_of(v)));
    return v;
}

// The value under `key`, or nullptr when the mapping has no such key.
const Value* lookup(const Value& m, std::string_view key) {
    // Looking a key up in anything but a mapping is a TypeError here, not a miss. A null or a list
    // under a key the caller expects to hold a mapping fails at this point.
    if (!m.is_object()) {
        throw platform::TypeError(fmt::format("cannot look up '{}' in a {}", key, kind_of(m)));
    }
    // A plain scan of the entries: records are small, and this runs a score of times each.
    for (const auto& [k, v] : m.get_ref<const Object&>()) {
        // The length is compared first, so the byte compare only runs for keys of the same size.
        if (k.size() == key.size() && std::char_traits<char>::compare(k.data(), key.data(), key.size()) == 0) return &v;
    }
    // A missing key and a present null differ: only a missing one gives nullptr.
    return nullptr;
}

// The cast is sound because `m` itself is not const; the search lives in the const overload alone.
Value* lookup(Value& m, std::string_view key) {
    return const_cast<Value*>(lookup(static_cast<const Value&>(m), key));
}

// Gives a reference into `m`, valid as long as that entry is neither moved nor erased.
const Value& required(const Value& m, std::string_view key) {
    const Value* v = lookup(m, key);
    if (v == nullptr) throw platform::KeyError(fmt::format("missing key '{}'", key));
    return *v;
}

// K or D: the value under K whatever it is, else D.
Value get_or(const Value& m, std::string_view key, Value fallback) {
    // A key that is present with a null value gives the null, not the fallback. Only absence picks
    // `fallback`.
    const Value* v = lookup(m, key);
    return v == nullptr ? std::move(fallback) : *v;
}

// Set: present and neither none, false, zero, nor an empty text, list or mapping.
bool is_set(const Value& v) { return platform::text::truthy(v); }

// A missing entry counts as not set, so callers can pass a lookup result directly.
bool is_set(const Value* v) { return v != nullptr && is_set(*v); }

// Only JSON strings pass; a number or a tagged date-time under a text key is a TypeError.
const std::string& text(const Value& v, std::string_view what) {
    if (!v.is_string()) throw platform::TypeError(fmt::format("{} is not text but a {}", what, kind_of(v)));
    return v.get_ref<const std::string&>();
}

std::string lower(const std::string& s) { return platform::text::lower(s); }

// The entries of a list that is walked. An empty text or mapping walks as nothing, as it would
// in a loop over it; anything else that is no list cannot be walked.
template <class Fn>
void walk_list(Value& v, std::string_view what, Fn&& fn) {
    // Items are passed by reference, so `fn` may move values out of the list or rewrite them in
    // place.
    if (v.is_array()) {
        for (auto& item : v) fn(item);
        return;
    }
    // A null, a number or a non-empty text falls through to the TypeError, so a present but null
    // `tasks` or `sections` entry throws.
    if ((v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_object() && v.empty())) return;
    throw platform::TypeError(fmt::format("{} is not a list but a {}", what, kind_of(v)));
}

// str() of a value, for the "{}.{}" full ids. A tagged date-time already holds its str() text.
std::string py_str(const Value& v) {
    // Tagged dates and date-times hold their str() text as bytes and are returned as is. Bytes of
    // BYTES_SUBTYPE go through platform str() like any other value.
    if (v.is_binary() && !(v.get_binary().has_subtype() && v.get_binary().subtype() == BYTES_SUBTYPE)) {
        const auto& b = v.get_binary();
        return std::string(b.begin(), b.end());
    }
    return platform::text::str(v);
}

// ---------------------------------------------------------------------------------------
// Counter arithmetic with Python's number rules (booleans count as 0 and 1)

bool is_number(const Value& v) { return v.is_number() || v.is_boolean(); }

// `op` chooses between subtraction and addition. Any other text adds but still shows in the error
// message.
Value add(const Value& a, const Value& b, std::string_view op = "+") {
    // Texts, nulls, lists and mappings are TypeErrors. In _parse_summary this means every counter
    // summed into a missing total must be a number or a boolean.
    if (!is_number(a) || !is_number(b)) {
        throw platform::TypeError(
            fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op, kind_of(a), kind_of(b)));
    }
    // Gives the value as int64 when it is exact: booleans as 0 or 1, signed integers, and unsigned
    // ones no larger than INT64_MAX.
    auto as_int = [](const Value& v, std::int64_t& out) {
        if (v.is_boolean()) {
            out = v.get<bool>() ? 1 : 0;
            return true;
        }
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            out = v.get<std::int64_t>();
            return true;
        }
        // An unsigned value above INT64_MAX cannot be held as int64, so it goes the double route.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
            out = static_cast<std::int64_t>(v.get<std::uint64_t>());
            return true;
        }
        return false;
    };
    // Floats and out-of-range unsigned values end up here. Booleans again count as 0.0 or 1.0.
    auto as_double = [](const Value& v) {
        if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
        if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
        if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
        return v.get<double>();
    };
    std::int64_t x = 0, y = 0, r = 0;
    // Integer sums stay integers unless they overflow; then the double result is returned.
    // Example: INT64_MAX + 1 gives about 9.22e18 as a double, and true + 2 gives the integer 3.
    if (as_int(a, x) && as_int(b, y)) {
        const bool overflow = op == "-" ? __builtin_sub_overflow(x, y, &r) : __builtin_add_overflow(x, y, &r);
        if (!overflow) return r;
    }
    return op == "-" ? as_double(a) - as_double(b) : as_double(a) + as_double(b);
}

// A text or null total never counts as zero, so it never selects the plugin summary.
bool equals_zero(const Value& v) {
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 0;
    if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
    if (v.is_number_float()) return v.get<double>() == 0.0;
    return false;
}

// Byte offset of the code point with index `index`, or npos when the text is shorter.
std::size_t code_point_offset(std::string_view s, std::size_t index) {
    // Each step skips one code point, using the length decode_at reports. Example: in "aé b" index
    // 2 steps over 'a' (1 byte) and 'é' (2 bytes), giving offset 3.
    std::size_t pos = 0;
    for (std::size_t n = 0; n < index; ++n) {
        if (pos >= s.size()) return std::string_view::npos;
        pos += platform::text::decode_at(s, pos).len;
    }
    // An index equal to the code point count also gives npos, because there is no code point at
    // that place.
    return pos < s.size() ? pos : std::string_view::npos;
}

// ---------------------------------------------------------------------------------------
// YAML values

// `v` in decimal, zero-padded to `width` digits ("{:0Nd}"). A large job has hundreds of
// thousands of time values, so the usual case is written by hand.
void append_padded(std::string& out, int v, int width) {
    // The hand-written loop only handles values that fit the width for widths 2, 4 and 6. Other
    // widths have a limit of 0, so every value takes the fmt path, as do negatives and values too
    // wide. Example: 12345 at width 4 gives "12345", not truncated.
    if (v < 0 || width > 9 || v >= (width == 2 ? 100 : width == 4 ? 10000 : width == 6 ? 1000000 : 0)) {
        out += fmt::format("{:0{}d}", v, width);
        return;
    }
    // Digits are written from the right, so leading places get the zeros. Example: 7 at width 2
    // gives "07".
    char digits[9];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    out.append(digits, static_cast<std::size_t>(width));
}

// The year is padded to four digits and month and day to two, joined by '-'.
void append_date(std::string& out, const platform::yaml::Date& d) {
    append_padded(out, d.year, 4);
    out += '-';
    append_padded(out, d.month, 2);
    out += '-';
    append_padded(out, d.day, 2);
}

std::string date_text(const platform::yaml::Date& d) {
    std::string out;
    append_date(out, d);
    return out;
}

// str() of a date-time: blank between date and time, the fraction only when not zero, the
// offset only when the value carries one.
std::string timestamp_text(const platform::yaml::Timestamp& t) {
    // 32 bytes covers date, time, a six-digit fraction and a "+HH:MM" offset, so the text is built
    // without growing.
    std::string out;
    out.reserve(32);
    platform::text::append_datetime(
        out, {t.date.year, t.date.month, t.date.day, t.hour, t.minute, t.second, t.microsecond});
    // Offsets are whole minutes, signed, and printed as sign, hours and minutes. Example: -330
    // gives a = 330, 330/60 = 5 and 330%60 = 30, so "-05:30".
    if (t.utc_offset_minutes) {
        const int off = *t.utc_offset_minutes;
        const int a = off < 0 ? -off : off;
        out += off < 0 ? '-' : '+';
        append_padded(out, a / 60, 2);
        out += ':';
        append_padded(out, a % 60, 2);
    }
    return out;
}

// The subtype records which kind the bytes stand for. py_str, binary_to_text and _process_datetime
// tell date-times, dates and raw bytes apart by it.
Value tagged(const std::string& text, std::uint64_t subtype) {
    return Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), subtype);
}

// A mapping key as the result tree writes it.
std::string key_text(const platform::yaml::Node& k) {
    using platform::yaml::Kind;
    // Keys must end up as text in the tree, so each scalar kind is written as its text form.
    // Collections cannot be keys and throw.
    switch (k.kind()) {
        case Kind::Str: return k.as_str();
        case Kind::Null: return "null";
        case Kind::Bool: return k.as_bool() ? "true" : "false";
        // The integer's own text is used, so keys too large for int64 keep every digit.
        case Kind::Int: return k.int_text();
        case Kind::Float: return platform::text::float_repr(k.as_float());
        case Kind::Timestamp: return timestamp_text(k.as_timestamp());
        case Kind::Date: return date_text(k.as_date());
        case Kind::Binary: return platform::text::bytes_repr(k.as_binary());
        default: throw platform::TypeError(fmt::format("unhashable mapping key of kind {}", kind_name(k.kind())));
    }
}

// `temporal` counts each tagged value made inside `n`, so the caller knows whether a
// binary_to_text pass is needed.
Value convert(const platform::yaml::Node& n, std::size_t& temporal) {
    using platform::yaml::Kind;
    switch (n.kind()) {
        case Kind::Null: return nullptr;
        case Kind::Bool: return n.as_bool();
        case Kind::Int:
            // Integers outside int64 become doubles parsed from their digits, losing precision
            // beyond double range.
            if (n.fits_int64()) return n.as_int();
            return std::strtod(n.int_text().c_str(), nullptr);
        case Kind::Float: return n.as_float();
        case Kind::Str: return n.as_str();
        // Date-times, dates and binaries are stored as binaries carrying their text and a subtype.
        // They stay that way until binary_to_text runs after the walk.
        case Kind::Timestamp: ++temporal; return tagged(timestamp_text(n.as_timestamp()), DATETIME_SUBTYPE);
        case Kind::Date: ++temporal; return tagged(date_text(n.as_date()), DATE_SUBTYPE);
        case Kind::Binary: ++temporal; return tagged(n.as_binary(), BYTES_SUBTYPE);
        case Kind::Seq: {
            Value out = Value::array();
            auto& arr = out.get_ref<Value::array_t&>();
            arr.reserve(n.as_seq().size());
            for (const auto& item : n.as_seq()) arr.push_back(convert(item, temporal));
            return out;
        }
        case Kind::Map: {
            Value out = Value::object();
            const auto& m = n.as_map();
            bool text_keys = true;
            // One key that is not text is enough to send the whole mapping down the slower path
            // that writes keys as text.
            for (const auto& kv : m) text_keys = text_keys && kv.first.is_str();
            if (text_keys) {
                // The loader keeps keys unique, so they go in without a search.
                auto& obj = out.get_ref<Object&>();
                obj.reserve(m.size());
                // emplace_back skips the map's key search, which only holds because the loader
                // already made the keys unique.
                for (const auto& [k, v] : m) obj.emplace_back(k.as_str(), convert(v, temporal));
            } else {
                // Keys of other kinds may meet a text key once written as text: the later
                // value wins at the first place, as for duplicate keys.
                for (const auto& [k, v] : m) out[key_text(k)] = convert(v, temporal);
            }
            // Under the text-key path, entries keep the loader's order.
            return out;
        }
    }
    // Reached only for a node kind the switch does not list; such a value becomes null.
    return nullptr;
}

// Builds the tree straight from the loader's events, with convert()'s values.
class TreeSink final : public platform::yaml::Sink {
public:
    // note() must run before the push: it records the document's kind only while no collection is
    // open yet.
    void start_map() override {
        note(platform::yaml::Kind::Map);
        open_.push_back(true);
        tree.start_object();
    }
    // A sequence pushes false so that end() closes an array, not an object.
    void start_seq() override {
        note(platform::yaml::Kind::Seq);
        open_.push_back(false);
        tree.start_array();
    }
    // Events come properly nested, so the innermost open collection is always the one being ended.
    void end() override {
        const bool map = open_.back();
        open_.pop_back();
        if (map)
            tree.end_object();
        else
            tree.end_array();
    }
    // Keys go to the builder untouched; the following value event supplies the entry.
    void key(std::string_view text) override { tree.key(text); }
    // Plain text scalars skip convert() and are stored directly as strings.
    void text(std::string_view text) override {
        note(platform::yaml::Kind::Str);
        tree.value(Value(std::string(text)));
    }
    // Non-text scalars pass through convert(), which also bumps `temporal` for tagged kinds.
    void scalar(platform::yaml::Node value) override {
        note(value.kind());
        tree.value(convert(value, temporal));
    }

    // Holds the tree under construction; take() hands it over once loading succeeds.
    platform::json::TreeBuilder tree;
    // The number of tagged values created, added to `tagged_values_` by get_yaml_data.
    std::size_t temporal = 0;
    // Stays Null for an empty document, which get_yaml_data then rejects as not being a mapping.
    platform::yaml::Kind root = platform::yaml::Kind::Null;  // kind of the document

private:
    // Only the first top-level event sets `root`; nested events arrive while `open_` is non-empty.
    void note(platform::yaml::Kind kind) {
        if (open_.empty()) root = kind;
    }
    // One flag per open collection, true for a mapping, innermost last.
    std::vector<bool> open_;  // the open collections: a mapping?
};

// The `report` entry of a loaded document, or an empty mapping.
Value take_report(Value document) {
    // A document that is not a mapping is a TypeError; for YAML the sink path checks this earlier.
    if (!document.is_object()) {
        throw platform::TypeError(fmt::format("the results document is not a mapping but a {}", kind_of(document)));
    }
    // The `report` value is moved out, so the rest of the document is freed along with it.
    auto it = document.find("report");
    // A document without `report` gives an empty mapping, and the job-info lookups on it then
    // raise KeyError for `name`.
    if (it == document.end()) return Value::object();
    return std::move(*it);
}

}  // namespace

// A local counter is used so the caller's count only changes once the whole conversion has
// succeeded.
Value yaml_to_value(const platform::yaml::Node& node, std::size_t* temporal_count) {
    std::size_t temporal = 0;
    Value out = convert(node, temporal);
    // The count is added to, not overwritten, so one counter can gather several conversions.
    if (temporal_count != nullptr) *temporal_count += temporal;
    return out;
}

// Walks the whole tree and rewrites every tagged binary in place as text. Lists and mappings are
// descended into recursively.
void binary_to_text(Value& value) {
    switch (value.type()) {
        case Value::value_t::binary: {
            const auto& b = value.get_binary();
            std::string s(b.begin(), b.end());
            // Raw bytes become their bytes repr text; dates and date-times become the str() text
            // they already carry.
            value = b.has_subtype() && b.subtype() == BYTES_SUBTYPE ? platform::text::bytes_repr(s) : s;
            return;
        }
        case Value::value_t::array:
            for (auto& item : value) binary_to_text(item);
            return;
        case Value::value_t::object:
            for (auto& [k, v] : value.items()) binary_to_text(v);
            return;
        default: return;
    }
}

// ---------------------------------------------------------------------------------------
// Parent records

struct YamlResultParser::Parent {
    // Points into the record, which is complete when this is made and is not changed while
    // its children are built: moving the record into its list keeps its entries where they are.
    explicit Parent(const Value& record)
        : parents(lookup(record, "parents")),
          sequence_number(lookup(record, "sequence_number")),
          fullid(lookup(record, "fullid")),
          id(lookup(record, "id")),
          set(!record.empty()) {}

    // The parent's `parents` followed by its `sequence_number`, as a new list.
    Value child_parents() const {
        // The list is built only once per parent, because every child of that parent asks for it.
        // Example: parents [1, 4] and sequence_number 7 give [1, 4, 7].
        if (!cached) {
            // These keys exist in every record this file builds, so the errors only come from a
            // parent record supplied by a caller.
            if (parents == nullptr) throw platform::KeyError("missing key 'parents'");
            if (sequence_number == nullptr) throw platform::KeyError("missing key 'sequence_number'");
            if (!parents->is_array()) throw platform::TypeError("parents is not a list");
            Value list = Value::array();
            list.get_ref<Value::array_t&>().reserve(parents->size() + 1);
            for (const auto& p : *parents) list.push_back(p);
            list.push_back(*sequence_number);
            cached = std::move(list);
        }
        // Each call returns a copy, so children never share one list value.
        return *cached;
    }

    // "{}.{}" of the parent's `fullid` and a child's `section_id`.
    std::string child_fullid(const Value& section_id) const {
        // Unlike `parents`, the missing key is only noticed when a child needs a derived fullid.
        if (fullid == nullptr) throw platform::KeyError("missing key 'fullid'");
        std::string out;
        // The common case of two texts is joined without going through py_str. Example: "a.b" and
        // "c" give "a.b.c".
        if (fullid->is_string() && section_id.is_string()) {
            const std::string& head = fullid->get_ref<const std::string&>();
            const std::string& tail = section_id.get_ref<const std::string&>();
            out.reserve(head.size() + 1 + tail.size());
            out += head;
            out += '.';
            out += tail;
            return out;
        }
        // Non-text parts use their str() form, so an integer section_id 3 gives "<fullid>.3".
        out = fullid->is_string() ? fullid->get<std::string>() : py_str(*fullid);
        out += '.';
        out += section_id.is_string() ? section_id.get<std::string>() : py_str(section_id);
        return out;
    }

    // A parent record without `id` makes its children's `parent_id` null.
    Value parent_id() const { return id != nullptr ? *id : Value(nullptr); }
    // A present but unset number (0, null) counts as absent; top_level_plugin_into then gives its
    // record empty `parents`.
    bool has_sequence_number() const { return sequence_number != nullptr && is_set(*sequence_number); }

    // Raw pointers into the parent's record. That record must outlive this Parent and must not
    // lose these entries.
    const Value* parents;
    const Value* sequence_number;
    const Value* fullid;
    const Value* id;
    // False for an empty parent record. Plugin sections check this before deriving anything from
    // the parent.
    bool set;
    // Filled on the first child_parents() call; mutable because the Parent is passed as const.
    mutable std::optional<Value> cached;
};

// ---------------------------------------------------------------------------------------
// Loading

boost::asio::awaitable<void> YamlResultParser::async_parse() {
    // Loading runs on the worker pool; the walk and the base parse after it run here on the
    // coroutine's executor.
    const std::filesystem::path dir = archive.working_dir();
    Value report;
    // JSON takes precedence: when both files exist, results.yaml is never read.
    if (std::filesystem::exists(dir / "results.json")) {
        report = co_await platform::async::run_blocking([this] { return get_json_data(); });
    } else if (std::filesystem::exists(dir / "results.yaml")) {
        report = co_await platform::async::run_blocking([this] { return get_yaml_data(); });
    } else {
        // Neither file exists, so nothing can be parsed.
        throw platform::NotFoundError("Cannot find results.json or reuslts.yaml");
    }
    // Meta and summary only read the report. They run before _parse_job, which may move values out
    // of it.
    _parse_job_info(report);
    _parse_job_summary(report);
    {
        // The report is dropped after the walk: its values move into the records.
        struct Consume {
            bool& flag;
            // Resets the flag when the scope ends, also on a throw, so later calls of
            // section_record copy again.
            ~Consume() { flag = false; }
        } consume{consume_};
        // Set only for the job walk: the report is not read again afterwards, so its values can be
        // moved into the records.
        consume_ = true;
        _parse_job(report);
    }
    // Skipped when the loader counted no tagged values; the whole result tree is walked otherwise.
    if (tagged_values_ > 0) binary_to_text(results);
    // The base parse runs only after `results` is complete and its tagged values have become text.
    parse();
    co_return;
}

Value YamlResultParser::get_json_data() {
    // The working directory is asked for again here, because this runs on a worker inside
    // run_blocking.
    return take_report(platform::json::parse_file(archive.working_dir() / "results.json"));
}

Value YamlResultParser::get_yaml_data() {
    const std::filesystem::path path = archive.working_dir() / "results.yaml";
    // Sink path and node path raise the same error text for a document that is no mapping.
    auto not_a_mapping = [](platform::yaml::Kind kind) {
        return platform::TypeError(
            fmt::format("the results document is not a mapping but a {}", platform::yaml::kind_name(kind)));
    };
    // The report is built without nodes in between, unless it needs them (anchors, merge keys,
    // keys that are no text) or does not load: then it loads again, through nodes.
    {
        TreeSink sink;
        // A false return means the sink could not build this document, and it is loaded again
        // below; anything the sink built is thrown away with it.
        if (platform::yaml::load_file_into(path, sink)) {
            // The sink has checked nothing about the top level, so a list or scalar document is
            // rejected here.
            if (sink.root != platform::yaml::Kind::Map) throw not_a_mapping(sink.root);
            // Runs on a worker; the count is read on the loop after the worker is done.
            tagged_values_ += sink.temporal;
            // take() hands the finished tree to take_report, which keeps only `report`.
            return take_report(sink.tree.take());
        }
    }
    // The slower path loads the document as nodes and converts only the `report` node.
    const platform::yaml::Node document = platform::yaml::load_file(path);
    if (!document.is_map()) throw not_a_mapping(document.kind());
    const platform::yaml::Node* report = document.find("report");
    // No `report` gives an empty mapping, as take_report does on the JSON path.
    if (report == nullptr) return Value::object();
    std::size_t temporal = 0;
    // Counting goes through a local so that `tagged_values_` only grows after a successful
    // conversion.
    Value out = yaml_to_value(*report, &temporal);
    tagged_values_ += temporal;
    return out;
}

// ---------------------------------------------------------------------------------------
// Job meta and counters

void YamlResultParser::_parse_job_info(const Value& root_element) {
    // 29 is the number of entries this method can put, the three optional ones (jobfile_hash,
    // job_type, git_info) included.
    Value meta = new_record(29);
    // `name` is required and serves both as the default `suite_name` and as `job`.
    const Value& name = required(root_element, "name");
    put(meta, "suite_name", get_or(root_element, "suite_name", name));
    // A preset `result_id` overrides the report; otherwise the report's `id` is required and
    // reduced to its digit run.
    if (!result_id.empty()) {
        put(meta, "result_id", result_id);
    } else {
        put(meta, "result_id", _parse_result_id(required(root_element, "id")));
    }
    put(meta, "result_format", "yaml");
    put(meta, "submitter", required(root_element, "submitter"));
    put(meta, "user", get_or(root_element, "user", ""));
    const Value* extra_entry = lookup(root_element, "extra");
    static const Value EMPTY = Value::object();
    // `extra` must be a mapping when present. When absent, the empty mapping makes every
    // extra-derived field null.
    const Value& extra = extra_entry != nullptr ? mapping(*extra_entry, "extra") : EMPTY;
    put(meta, "testbed", get_or(extra, "testbed", nullptr));
    put(meta, "run_time", _process_runtime(required(root_element, "runtime")));
    put(meta, "start_time", _process_datetime(required(root_element, "starttime")));
    put(meta, "stop_time", _process_datetime(required(root_element, "stoptime")));
    put(meta, "kav_tree", get_or(root_element, "tesmarpath", ""));
    put(meta, "exec_host", get_or(root_element, "host", ""));
    // The raw `extra` entry is stored as is, null when absent.
    put(meta, "extra", extra_entry != nullptr ? *extra_entry : Value(nullptr));
    put(meta, "job", name);
    put(meta, "jobfile", get_or(root_element, "jobfile", ""));
    // jobfile_hash and job_type are left out entirely, not set to null, when missing or unset.
    if (const Value* v = lookup(root_element, "jobfile_hash"); is_set(v)) put(meta, "jobfile_hash", *v);
    if (const Value* v = lookup(root_element, "job_type"); is_set(v)) put(meta, "job_type", *v);
    put(meta, "archive_location", archive.zip_path().string());
    put(meta, "totaltasks", get_or(root_element, "totaltasks", nullptr));
    put(meta, "related_id", related_id);
    // Each of these keys is taken from `extra` and is null when `extra` lacks it.
    for (const char* key : {"component", "branch", "image", "release", "label", "request_id", "backend"}) {
        put(meta, std::string_view(key), get_or(extra, key, nullptr));
    }
    put(meta, "created_by", created_by);
    put(meta, "meta_info", meta_info);
    const Value* xref = lookup(root_element, "xref");
    // When `xref` is present it must be a mapping. Its `git` entry is copied only when set.
    if (xref != nullptr) {
        if (const Value* git = lookup(mapping(*xref, "xref"), "git"); is_set(git)) put(meta, "git_info", *git);
    }
    // Replaces any `meta` already in `results`.
    results["meta"] = std::move(meta);
}

Value YamlResultParser::_parse_summary(const Value& element) {
    // Called only for its check: a summary that is no mapping is a TypeError naming "summary".
    mapping(element, "summary");
    // 12 entries: ten counters plus total_tasks and applicable_tasks.
    Value s = new_record(12);
    // Report names are mapped to tree names (passed to pass, failed to fail, and so on); a missing
    // counter is 0.
    put(s, "pass", get_or(element, "passed", 0));
    put(s, "passx", get_or(element, "passx", 0));
    put(s, "fail", get_or(element, "failed", 0));
    put(s, "skip", get_or(element, "skipped", 0));
    put(s, "unknown", get_or(element, "unknown", 0));
    put(s, "block", get_or(element, "blocked", 0));
    put(s, "abort", get_or(element, "aborted", 0));
    put(s, "error", get_or(element, "errored", 0));
    put(s, "success_rate", get_or(element, "success_rate", 0));
    put(s, "never_run", get_or(element, "never_run", 0));
    Value total;
    // An explicit `total` is taken whatever its type; it is only checked when skip is subtracted
    // from it.
    if (const Value* t = lookup(element, "total")) {
        total = *t;
    } else {
        total = 0;
        // Without `total`, every entry except success_rate is summed, keys that are not counters
        // included. Example: passed 3, failed 1, skipped 2 gives total 6.
        for (auto it = element.begin(); it != element.end(); ++it) {
            if (it.key() != "success_rate") total = add(total, it.value());
        }
    }
    // Applicable tasks are total minus skip. Example: total 6 and skip 2 give 4. A total that is
    // not a number makes this a TypeError.
    Value applicable = add(total, s.at("skip"), "-");
    put(s, "total_tasks", std::move(total));
    put(s, "applicable_tasks", std::move(applicable));
    return s;
}

void YamlResultParser::_parse_job_summary(const Value& element) {
    results["summary"] = _parse_summary(required(element, "summary"));
    // A zero total means the job's own counters are empty, so the plugin summary stands in.
    try {
        if (equals_zero(results.at("summary").at("total_tasks"))) {
            // `results["summary"]` is only assigned after _parse_summary returns, so a failure
            // leaves the job's own counters in place.
            results["summary"] = _parse_summary(required(element, "pluginsummary"));
        }
    } catch (const std::bad_alloc&) {
        // Running out of memory still propagates; every other exception is swallowed on purpose.
        throw;
    } catch (const std::exception&) {
        // A missing or unusable plugin summary leaves the job's own counters.
    }
}

// Returns the first run of at least six decimal digits in the text, or the whole text when there
// is none. Example: "job-1234567-x" gives "1234567"; "ab12345" has only five digits and is
// returned whole.
std::string YamlResultParser::_parse_result_id(const Value& str_) {
    // The id must be text; a number under `id` is a TypeError.
    const std::string& s = text(str_, "id");
    std::size_t run_start = 0, run_len = 0, pos = 0;
    while (pos < s.size()) {
        // Runs are counted in code points, not bytes, so any Unicode decimal digit counts. The
        // substring is still cut by byte offsets.
        const auto [c, len] = platform::text::decode_at(s, pos);
        if (platform::text::is_decimal_digit(c)) {
            if (run_len == 0) run_start = pos;
            ++run_len;
        } else {
            // A run ends at a non-digit; the first run long enough wins, and later runs are never
            // looked at.
            if (run_len >= 6) return s.substr(run_start, pos - run_start);
            run_len = 0;
        }
        pos += len;
    }
    // Handles a run that goes on to the end of the text.
    if (run_len >= 6) return s.substr(run_start);
    return s;
}

// The runtime is passed through unchanged, whatever its type.
Value YamlResultParser::_process_runtime(const Value& runtime) { return runtime; }

namespace {

// _process_datetime of a value the caller gives up: a text is changed in place.
Value datetime_value(Value&& dt) {
    // Values that are not text (tagged date-times included) take the copying path.
    if (!dt.is_string()) return YamlResultParser::_process_datetime(dt);
    std::string& s = dt.get_ref<std::string&>();
    // Only a text whose eleventh code point is a blank is treated as a date-time to rewrite.
    const std::size_t at10 = code_point_offset(s, 10);
    // The first blank in the text becomes 'T'. No new string is made, because the caller gave the
    // value up.
    if (at10 != std::string::npos && s[at10] == ' ') s[s.find(' ')] = 'T';
    return std::move(dt);
}

}  // namespace

Value YamlResultParser::_process_datetime(const Value& dt) {
    // A tagged date-time holds its str() text; dates and raw bytes have other subtypes and give
    // null.
    if (dt.is_binary()) {
        const auto& b = dt.get_binary();
        if (!b.has_subtype() || b.subtype() != DATETIME_SUBTYPE) return nullptr;
        std::string s(b.begin(), b.end());
        s[10] = 'T';  // str() puts the blank at index 10, isoformat the "T"
        return s;
    }
    // Numbers, nulls and collections give null.
    if (!dt.is_string()) return nullptr;
    const std::string& s = dt.get_ref<const std::string&>();
    const std::size_t at10 = code_point_offset(s, 10);
    // Texts without the blank at that place are returned unchanged.
    if (at10 == std::string::npos || s[at10] != ' ') return s;
    std::string out = s;
    out[out.find(' ')] = 'T';
    return out;
}

// ---------------------------------------------------------------------------------------
// Script list and job plugins

void YamlResultParser::_parse_job(Value& root_element) {
    // The empty list is written first, so `results["scripts"]` exists even when the first lookup
    // throws.
    results["scripts"] = Value::array();
    Value scripts = Value::array();
    // Whatever was built stays in `results` when a step fails.
    struct Keep {
        // Writes the built list into `results` when the scope ends, whether or not an exception
        // occurred.
        Value& target;
        Value& built;
        ~Keep() { target["scripts"] = std::move(built); }
    } keep{results, scripts};

    static const Value EMPTY_MAP = Value::object();
    // `plugins` must be a mapping when present; its `pre` and `post` lists each add one record per
    // plugin.
    Value* plugins = lookup(root_element, "plugins");
    if (plugins != nullptr) mapping(*plugins, "plugins");
    // A missing `plugins`, or a missing `pre` or `post` list, adds nothing.
    auto job_plugins = [&](const char* which) {
        if (plugins == nullptr) return;
        Value* list = lookup(*plugins, which);
        if (list == nullptr) return;
        walk_list(*list, which, [&](Value& plugin) { scripts.push_back(_parse_job_plugins(plugin)); });
    };

    // The script list keeps this order: job pre-plugins, then tasks, then job post-plugins.
    job_plugins("pre");
    if (Value* tasks = lookup(root_element, "tasks")) {
        walk_list(*tasks, "tasks", [&](Value& task) {
            // Each task record gets `meta`, `sections` and `summary`.
            Value record = new_record(3);
            put(record, "meta", _parse_script_info(task));
            put(record, "sections", _parse_script(task));
            // `summary` is required for every task. A zero total there falls back to the task's
            // plugin summary.
            Value summary = _parse_summary(required(task, "summary"));
            try {
                // `summary` is only replaced once the plugin summary has parsed, so failure leaves
                // the task's own counters.
                if (equals_zero(summary.at("total_tasks"))) summary = _parse_summary(required(task, "pluginsummary"));
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception&) {
                // A missing or unusable plugin summary leaves the task's own counters.
            }
            put(record, "summary", std::move(summary));
            scripts.push_back(std::move(record));
            // Handed over only after the task's record has been pushed.
            release(task);
        });
    }
    job_plugins("post");
}

Value YamlResultParser::_parse_job_plugins(Value& element) {
    // Job plugins have no task path, so `path` is always empty.
    Value meta = new_record(3);
    put(meta, "task_id", get_or(element, "name", ""));
    put(meta, "name", get_or(element, "logfile", ""));
    put(meta, "path", "");
    Value record = new_record(3);
    put(record, "meta", std::move(meta));
    // `sections` and `summary` are left out entirely when unset, not written as null.
    if (is_set(lookup(element, "sections"))) put(record, "sections", _parse_top_level_plugin(element));
    if (const Value* summary = lookup(element, "summary"); is_set(summary)) {
        put(record, "summary", _parse_summary(*summary));
    }
    return record;
}

// ---------------------------------------------------------------------------------------
// Task scripts

Value YamlResultParser::_parse_script_info(const Value& script_element) {
    // The record gets task_id, name and path.
    Value meta = new_record(3);
    put(meta, "task_id", required(script_element, "id"));
    std::string name = text(required(script_element, "name"), "name");
    // ".py" is appended unless the name already ends with it, so "run" becomes "run.py".
    if (!name.ends_with(".py")) name += ".py";
    put(meta, "name", std::move(name));
    // posixpath.dirname: the text before the last "/", trailing "/" removed unless all "/".
    const Value testscript = get_or(script_element, "testscript", "");
    // A missing testscript gives "", and then an empty path.
    const std::string& path = text(testscript, "testscript");
    const std::size_t slash = path.rfind('/');
    // `head` keeps everything up to and including the last '/'. Example: "a/b/c.py" gives "a/b/",
    // and "c.py" gives "".
    std::string head = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    // Trailing slashes are removed unless `head` is nothing but slashes. Example: "a//b" gives
    // "a", and "/x.py" stays "/".
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
        head.erase(head.find_last_not_of('/') + 1);
    }
    put(meta, "path", std::move(head));
    return meta;
}

Value YamlResultParser::script_record(const Value& element) {
    // 24 entries: every put here, the optional testscript_type, source_hash and git_info included.
    Value s = new_record(24);
    put(s, "start_time", _process_datetime(required(element, "starttime")));
    put(s, "stop_time", _process_datetime(required(element, "stoptime")));
    put(s, "run_time", _process_runtime(required(element, "runtime")));
    const Value& name = required(element, "name");
    put(s, "section_name", name);
    // A task without `id` uses its `name` as section_id.
    Value section_id = get_or(element, "id", name);
    put(s, "section_id", section_id);
    put(s, "section_type", "testscript");
    if (const Value* v = lookup(element, "script_type"); is_set(v)) put(s, "testscript_type", *v);
    put(s, "log_file", get_or(element, "logfile", ""));
    put(s, "log_start", 0);
    put(s, "log_size", -1);
    put(s, "result", "");
    put(s, "description", get_or(element, "description", ""));
    put(s, "parent_id", nullptr);
    put(s, "parents", Value::array());
    const Value* fullid = lookup(element, "fullid");
    // The fullid falls back to section_id when unset, so a top-level task's fullid is its own id.
    put(s, "fullid", is_set(fullid) ? *fullid : section_id);
    put(s, "source_file", get_or(element, "testscript", ""));
    put(s, "source_line", 0);
    if (const Value* v = lookup(element, "testscript_hash"); is_set(v)) put(s, "source_hash", *v);
    // The script takes the next number from the counter shared by every record of the job. Its
    // `id` is that number as text.
    _sequence_number += 1;
    put(s, "sequence_number", _sequence_number);
    put(s, "id", std::to_string(_sequence_number));
    put(s, "params", get_or(element, "params", nullptr));
    put(s, "extra", get_or(element, "extra", nullptr));
    if (const Value* xref = lookup(element, "xref")) {
        if (const Value* git = lookup(mapping(*xref, "xref"), "git"); is_set(git)) put(s, "git_info", *git);
    }
    put(s, "processors", Value::object());
    return s;
}

void YamlResultParser::script_sections_into(Value& element, Value& out) {
    Value script = script_record(element);
    // Built from the record before it is moved into `out`. The Parent's pointers stay valid
    // because moving the record keeps its entries in place.
    const Parent parent(script);
    out.push_back(std::move(script));
    // The task's `plugins` must be a mapping when present; pre and post lists attach their records
    // under the script.
    Value* plugins = lookup(element, "plugins");
    if (plugins != nullptr) mapping(*plugins, "plugins");
    auto task_plugins = [&](const char* which) {
        if (plugins == nullptr) return;
        if (Value* list = lookup(*plugins, which)) {
            walk_list(*list, which, [&](Value& plugin) { top_level_plugin_into(plugin, &parent, out); });
        }
    };
    // Order in `sections`: the script record, its pre-plugins, the task's flattened sections, then
    // its post-plugins.
    task_plugins("pre");
    // The task element itself is flattened. Its type usually marks it as a container, so its
    // sections hang directly under the script.
    flat_sections_into(element, &parent, out);
    task_plugins("post");
}

// Wraps script_sections_into for callers that want a fresh list.
Value YamlResultParser::_parse_script(Value& element) {
    Value out = Value::array();
    script_sections_into(element, out);
    return out;
}

// ---------------------------------------------------------------------------------------
// Sections and processors

namespace {

// The entries of a report section that its record reads, found in one pass over it.
struct SectionEntries {
    // Only mappings can be scanned. For anything else, the lookup raises the same TypeError the
    // first single lookup would have.
    explicit SectionEntries(Value& element) {
        if (!element.is_object()) lookup(element, "result");  // the error of the first look-up
        for (auto& [k, v] : element.get_ref<Object&>()) {
            // Keys this record never reads get no slot and are left alone.
            if (Value** slot = slot_of(k)) *slot = &v;
        }
    }

    // Each field points at the element's own entry, or is nullptr when that key is absent. A key
    // appearing twice ends on its last entry.
    Value* result = nullptr;
    Value* logs = nullptr;
    Value* xref = nullptr;
    Value* starttime = nullptr;
    Value* stoptime = nullptr;
    Value* runtime = nullptr;
    Value* description = nullptr;
    Value* details = nullptr;
    Value* extra = nullptr;
    Value* type = nullptr;
    Value* name = nullptr;
    Value* id = nullptr;
    Value* fullid = nullptr;
    Value* testcase_type = nullptr;

private:
    // Switching on length first means most keys are rejected without any string compare.
    Value** slot_of(const std::string& k) {
        switch (k.size()) {
            case 2: return k == "id" ? &id : nullptr;
            case 4: return k == "logs" ? &logs : k == "xref" ? &xref : k == "type" ? &type : k == "name" ? &name : nullptr;
            case 5: return k == "extra" ? &extra : nullptr;
            case 6: return k == "result" ? &result : k == "fullid" ? &fullid : nullptr;
            case 7: return k == "runtime" ? &runtime : k == "details" ? &details : nullptr;
            case 8: return k == "stoptime" ? &stoptime : nullptr;
            case 9: return k == "starttime" ? &starttime : nullptr;
            case 11: return k == "description" ? &description : nullptr;
            case 13: return k == "testcase_type" ? &testcase_type : nullptr;
            default: return nullptr;
        }
    }
};

// Throws the same KeyError text as required() for an entry the scan did not find.
Value& need(Value* v, std::string_view key) {
    if (v == nullptr) throw platform::KeyError(fmt::format("missing key '{}'", key));
    return *v;
}

}  // namespace

Value YamlResultParser::section_record(Value& element, const Parent* parent) {
    // A value of the report for the record: moved when the walk may consume the report.
    auto own = [this](Value& v) -> Value { return consume_ ? std::move(v) : v; };
    auto own_or = [&](Value* v, Value fallback) -> Value { return v == nullptr ? std::move(fallback) : own(*v); };
    // Date-times are rewritten in place when consuming, and through the copying _process_datetime
    // otherwise.
    auto datetime = [&](Value& v) { return consume_ ? datetime_value(std::move(v)) : _process_datetime(v); };

    SectionEntries e(element);
    // `result`, `logs` and `xref` only add their entries when they are set mappings; other values
    // are skipped here.
    const bool with_result = is_set(e.result) && e.result->is_object();
    const bool with_logs = is_set(e.logs) && e.logs->is_object();
    const bool with_source = is_set(e.xref) && e.xref->is_object();
    // The entries the record gets (one more for the `processors` a walk adds), so that it is
    // made at its size: an ordered_map that grows copies its values.
    std::size_t entries = 15 + (with_result ? 2 : 0) + (with_logs ? 3 : 0) + (with_source ? 2 : 0) +
                          (is_set(e.testcase_type) ? 1 : 0) + (parent != nullptr ? 1 : 0);
    if (e.xref != nullptr && e.xref->is_object()) {
        entries += is_set(lookup(*e.xref, "source_hash")) + is_set(lookup(*e.xref, "git"));
    }

    Value s = new_record(entries);
    // `result` is the report's result.value, or "" when there is no result mapping or no value.
    put(s, "result", with_result ? own_or(lookup(*e.result, "value"), "") : Value(""));
    if (with_result) {
        put(s, "result_reason", own_or(lookup(*e.result, "reason"), nullptr));
        put(s, "result_data", own_or(lookup(*e.result, "data"), nullptr));
    }
    if (with_logs) {
        // A logs mapping must hold `file`; begin defaults to 0 and size to -1.
        put(s, "log_file", own(need(lookup(*e.logs, "file"), "file")));
        put(s, "log_start", own_or(lookup(*e.logs, "begin"), 0));
        put(s, "log_size", own_or(lookup(*e.logs, "size"), -1));
    }
    if (with_source) {
        put(s, "source_file", own_or(lookup(*e.xref, "file"), ""));
        put(s, "source_line", own_or(lookup(*e.xref, "line"), 0));
    }
    if (e.xref != nullptr) {
        // A present `xref` that is not a mapping (even an unset one) is a TypeError here.
        mapping(*e.xref, "xref");
        if (Value* v = lookup(*e.xref, "source_hash"); is_set(v)) put(s, "source_hash", own(*v));
        if (Value* v = lookup(*e.xref, "git"); is_set(v)) put(s, "git_info", own(*v));
    }
    // starttime, stoptime and runtime are required for every section record.
    put(s, "start_time", datetime(need(e.starttime, "starttime")));
    put(s, "stop_time", datetime(need(e.stoptime, "stoptime")));
    put(s, "run_time", own(need(e.runtime, "runtime")));
    put(s, "description", own_or(e.description, ""));
    // Records with no parent get an empty `parents` list.
    put(s, "parents", parent != nullptr ? parent->child_parents() : Value::array());
    put(s, "details", own_or(e.details, nullptr));
    put(s, "extra", own_or(e.extra, nullptr));
    Value& type = need(e.type, "type");
    // Called only for its check: the type must be text before its string is lowered in place.
    text(type, "type");
    Value section_type = own(type);
    std::string& lowered = section_type.get_ref<std::string&>();
    lowered = platform::text::lower(lowered);
    Value& name = need(e.name, "name");
    // section_id is copied from `name` before `name` is moved out further down, so this order must
    // stay.
    Value section_id = e.id != nullptr ? own(*e.id) : Value(name);
    // `testcase_type` is kept only for sections whose lowered type is "testcase".
    Value* testcase_type = lowered == "testcase" ? e.testcase_type : nullptr;
    Value fullid = own_or(e.fullid, "");
    // An unset fullid is derived from the parent's fullid and this section_id. section_id must not
    // be moved yet, which it is not until the put below.
    if (parent != nullptr && !is_set(fullid)) fullid = parent->child_fullid(section_id);
    put(s, "section_type", std::move(section_type));
    put(s, "section_id", std::move(section_id));
    put(s, "section_name", own(name));
    if (is_set(testcase_type)) put(s, "testcase_type", own(*testcase_type));
    put(s, "fullid", std::move(fullid));
    // `parent_id` is only added when there is a parent record; records with no parent lack the
    // key.
    if (parent != nullptr) put(s, "parent_id", parent->parent_id());
    // Each section consumes the next number, in the order records are built.
    _sequence_number += 1;
    put(s, "sequence_number", _sequence_number);
    put(s, "id", std::to_string(_sequence_number));
    return s;
}

// Builds from a copy, so `element` is untouched even while consuming.
Value YamlResultParser::_parse_section(const Value& element, const Value* parent_dict) {
    Value copy = element;
    // An unset parent record, null or empty, counts as no parent.
    if (parent_dict != nullptr && is_set(*parent_dict)) {
        const Parent parent(*parent_dict);
        return section_record(copy, &parent);
    }
    return section_record(copy, nullptr);
}

namespace {

// Keys a processor record may gain over its report entry.
constexpr std::size_t kProcessorKeys = 17;

// Room for `more` entries in a mapping that grows in place: an ordered_map that grows copies
// its values (its entries cannot be moved without the risk of a throw), so it is rebuilt once
// with the room, its values moved.
void make_room(Value& m, std::size_t more) {
    // Caller guarantees `m` is a mapping; get_ref throws otherwise.
    auto& obj = m.get_ref<Object&>();
    // Nothing is rebuilt when the capacity already holds `more` entries beyond the current size.
    if (obj.capacity() >= obj.size() + more) return;
    Value grown(Value::value_t::object);
    auto& entries = grown.get_ref<Object&>();
    // Example: 5 entries and more = 17 reserve 22, so none of the assignments in processors_into
    // has to grow the map.
    entries.reserve(obj.size() + more);
    // The base container's emplace_back appends without a key search; the keys are already unique.
    for (auto& kv : obj) entries.Container::emplace_back(kv.first, std::move(kv.second));
    m = std::move(grown);
}

// Removes `key` and gives its value, or `fallback` when absent.
Value pop(Value& m, const char* key, Value fallback) {
    // Returns `fallback` when the key is absent and leaves the map unchanged.
    auto it = m.find(key);
    if (it == m.end()) return fallback;
    Value v = std::move(*it);
    m.erase(it);
    return v;
}

}  // namespace

void YamlResultParser::processors_into(Value* element, const Parent* parent, Value& out) {
    // A missing or unset processors entry adds nothing.
    if (element == nullptr || !is_set(*element)) return;
    walk_list(*element, "processors", [&](Value& p) {
        // Every processor must be a mapping. It is rewritten in place into its record and then
        // moved into `out`.
        mapping(p, "processor");
        // 17 is the number of keys added to the record below; existing keys like result, id or
        // fullid are overwritten, not added.
        make_room(p, kProcessorKeys);
        // Report names are renamed to tree names; missing times become "" and a missing runtime is
        // "".
        p["start_time"] = datetime_value(pop(p, "starttime", ""));
        p["stop_time"] = datetime_value(pop(p, "stoptime", ""));
        p["run_time"] = _process_runtime(pop(p, "runtime", ""));
        // A logs mapping must hold `file`. The values are copied before `logs` is erased, because
        // they live inside it.
        if (auto logs = p.find("logs"); logs != p.end() && is_set(*logs) && logs->is_object()) {
            Value file = required(*logs, "file");
            Value begin = get_or(*logs, "begin", 0);
            Value size = get_or(*logs, "size", -1);
            p["log_file"] = std::move(file);
            p["log_start"] = std::move(begin);
            p["log_size"] = std::move(size);
            p.erase("logs");
        }
        // With no parent the record gets an empty `parents` list and no `parent_id`.
        if (parent != nullptr) {
            p["parent_id"] = parent->parent_id();
            p["parents"] = parent->child_parents();
        } else {
            p["parents"] = Value::array();
        }
        if (auto r = p.find("result"); r != p.end() && is_set(*r) && r->is_object()) {
            // The three values are copied out before `result` is overwritten with `value`, because
            // they live inside it.
            Value reason = get_or(*r, "reason", nullptr);
            Value data = get_or(*r, "data", nullptr);
            Value value = get_or(*r, "value", "");
            p["result_reason"] = std::move(reason);
            p["result_data"] = std::move(data);
            p["result"] = std::move(value);
        } else {
            p["result"] = "";
        }
        Value type = pop(p, "type", "");
        // A missing type defaults to "" and gives section_type ""; a type that is not text is a
        // TypeError.
        p["section_type"] = lower(text(type, "type"));
        Value name = pop(p, "name", "");
        p["section_name"] = name;
        // section_id is read from the old `id` (else the name) before `id` is replaced by the
        // sequence number text.
        Value section_id = get_or(p, "id", name);
        p["section_id"] = section_id;
        _sequence_number += 1;
        p["sequence_number"] = _sequence_number;
        p["id"] = std::to_string(_sequence_number);
        Value fullid = get_or(p, "fullid", "");
        // An unset fullid is derived from the parent and the section_id, as for other sections.
        if (parent != nullptr && !is_set(fullid)) fullid = parent->child_fullid(section_id);
        p["fullid"] = std::move(fullid);
        // The processor's own entry in the report's list is left moved-from.
        out.push_back(std::move(p));
    });
}

Value YamlResultParser::_parse_processor(Value* element, const Value* parent_dict) {
    Value out = Value::array();
    if (parent_dict != nullptr && is_set(*parent_dict)) {
        const Parent parent(*parent_dict);
        processors_into(element, &parent, out);
    } else {
        processors_into(element, nullptr, out);
    }
    // The report's list is replaced by a copy of the records. A list that produced no records is
    // left as it was.
    if (element != nullptr && element->is_array() && !out.empty()) {
        // The report's own list, now holding the records.
        *element = out;
    }
    return out;
}

void YamlResultParser::flat_sections_into(Value& element, const Parent* parent, Value& out) {
    // The type must be text. "Task" is matched exactly and the plugin and standalone types
    // case-insensitively.
    const std::string& type = text(required(element, "type"), "type");
    bool container = type == "Task";
    if (!container) {
        const std::string lt = lower(type);
        container = lt == "prejobplugin" || lt == "postjobplugin" || lt == "standalone";
    }
    std::optional<Parent> own;
    const Parent* current = parent;
    // A non-container level gets its own record with an empty `processors` mapping and becomes the
    // parent of everything below it.
    if (!container) {
        Value record = section_record(element, parent);
        put(record, "processors", Value::object());
        own.emplace(record);
        current = &*own;
        out.push_back(std::move(record));
    } else if (parent == nullptr) {
        throw platform::TypeError("a container level needs a parent record");
    }
    Value* processors = lookup(element, "processors");
    // `processors` must be a mapping when present. Its pre list comes before the child sections
    // and its post list after.
    if (processors != nullptr) mapping(*processors, "processors");
    if (processors != nullptr) processors_into(lookup(*processors, "pre"), current, out);
    if (Value* sections = lookup(element, "sections"); is_set(sections)) {
        // Children are flattened depth-first into the same list and handed to release() once
        // flattened.
        walk_list(*sections, "sections", [&](Value& child) {
            flat_sections_into(child, current, out);
            release(child);
        });
    }
    if (processors != nullptr) processors_into(lookup(*processors, "post"), current, out);
}

// Wraps flat_sections_into; an unset parent record counts as none.
Value YamlResultParser::_flat_sections(Value& element, const Value* parent_dict) {
    Value out = Value::array();
    if (parent_dict != nullptr && is_set(*parent_dict)) {
        const Parent parent(*parent_dict);
        flat_sections_into(element, &parent, out);
    } else {
        flat_sections_into(element, nullptr, out);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Plugin sections

void YamlResultParser::top_level_plugin_into(Value& element, const Parent* parent, Value& out) {
    // 21 entries: every put here; plugin records have no processors entry.
    Value s = new_record(21);
    put(s, "start_time", _process_datetime(required(element, "starttime")));
    put(s, "stop_time", _process_datetime(required(element, "stoptime")));
    put(s, "run_time", _process_runtime(required(element, "runtime")));
    const Value& name = required(element, "name");
    put(s, "section_name", name);
    Value section_id = get_or(element, "id", name);
    put(s, "section_id", section_id);
    // The type must be text and is stored lowered.
    put(s, "section_type", lower(text(required(element, "type"), "type")));
    put(s, "log_file", get_or(element, "logfile", ""));
    put(s, "log_start", 0);
    put(s, "log_size", -1);
    put(s, "result", "");
    put(s, "description", get_or(element, "description", ""));
    // A Parent built from an empty record counts as no parent.
    const bool with_parent = parent != nullptr && parent->set;
    put(s, "parents",
        with_parent && parent->has_sequence_number() ? parent->child_parents() : Value::array());
    put(s, "parent_id", with_parent ? parent->parent_id() : Value(nullptr));
    const Value* fullid = lookup(element, "fullid");
    // The fullid falls back to section_id when unset; it is not derived from the parent.
    put(s, "fullid", is_set(fullid) ? *fullid : section_id);
    put(s, "source_file", get_or(element, "testscript", ""));
    put(s, "source_line", 0);
    // The plugin takes the next sequence number, and its `id` is that number as text.
    _sequence_number += 1;
    put(s, "sequence_number", _sequence_number);
    put(s, "steps", Value::array());
    put(s, "params", get_or(element, "params", nullptr));
    put(s, "extra", get_or(element, "extra", nullptr));
    put(s, "id", std::to_string(_sequence_number));
    // Built before the move; the record's entries stay in place, so the pointers stay valid.
    const Parent own(s);
    out.push_back(std::move(s));
    // The plugin element itself is flattened. A type ending in "plugin" makes it a container, so
    // its sections attach to this record.
    if (is_set(lookup(element, "sections"))) flat_plugin_sections_into(element, &own, out);
}

// Wraps top_level_plugin_into; an unset parent record counts as none.
Value YamlResultParser::_parse_top_level_plugin(Value& element, const Value* parent_dict) {
    Value out = Value::array();
    if (parent_dict != nullptr && is_set(*parent_dict)) {
        const Parent parent(*parent_dict);
        top_level_plugin_into(element, &parent, out);
    } else {
        top_level_plugin_into(element, nullptr, out);
    }
    return out;
}

void YamlResultParser::flat_plugin_sections_into(Value& element, const Parent* parent, Value& out) {
    const std::string type = lower(text(required(element, "type"), "type"));
    // Types are lowered first, so any case of "…plugin" or "standalone" marks a container.
    const bool container = type.ends_with("plugin") || type == "standalone";
    std::optional<Parent> own;
    const Parent* current = parent;
    // Only non-container levels get a record, and only they walk their pre processors.
    if (!container) {
        Value record = section_record(element, parent);
        put(record, "processors", Value::object());
        own.emplace(record);
        current = &*own;
        out.push_back(std::move(record));
        // `processors` must be a mapping when present.
        if (Value* processors = lookup(element, "processors")) {
            mapping(*processors, "processors");
            processors_into(lookup(*processors, "pre"), current, out);
        }
    }
    if (Value* sections = lookup(element, "sections"); is_set(sections)) {
        // Children are flattened depth-first into the same list and handed to release() once
        // flattened.
        walk_list(*sections, "sections", [&](Value& child) {
            flat_plugin_sections_into(child, current, out);
            release(child);
        });
    }
    // Post processors are walked only under a set current record: a non-container's own record, or
    // the parent a container passes on.
    if (current != nullptr && current->set) {
        if (Value* processors = lookup(element, "processors")) {
            mapping(*processors, "processors");
            processors_into(lookup(*processors, "post"), current, out);
        }
    }
}

// Wraps flat_plugin_sections_into; an unset parent record counts as none.
Value YamlResultParser::_flat_plugin_sections(Value& element, const Value* parent_dict) {
    Value out = Value::array();
    if (parent_dict != nullptr && is_set(*parent_dict)) {
        const Parent parent(*parent_dict);
        flat_plugin_sections_into(element, &parent, out);
    } else {
        flat_plugin_sections_into(element, nullptr, out);
    }
    return out;
}

}  // namespace tesmar::log::commands::parser::yaml_reader
