/*
 * Reads an xUnit report, "xunit.xml" in the archive's working directory, into suites of test
 * cases, replays each suite's cases into a test result to count errors, failures and skips, and
 * then builds the common result tree from them. async_parse loads the document on the worker pool,
 * and parse_root turns it into suite and result pairs. organize_result then fills
 * results["summary"], results["meta"] and results["scripts"] in that order before the base parse
 * runs. The module functions convert the report's time and count texts. Section records are
 * numbered from the shared counter _sequence_number, so each suite record takes the next number
 * and its cases take the ones that follow.
 */
#include "tesmar/log/commands/parser/xunit_reader/xunit_reader.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <typeinfo>

#include <fmt/format.h>

#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/space.hpp"
#include "platform/text/str.hpp"
#include "tesmar/log/commands/parser/archive_access.hpp"
#include "tesmar/log/commands/parser/record.hpp"

namespace tesmar::log::commands::parser::xunit_reader {

namespace {

using Object = Value::object_t;

// True only for a text that exists and is non-empty, so an empty string counts the same as no
// text.
bool present(const Text& t) { return t.has_value() && !t->empty(); }


// The largest duration the platform's time span holds: 999999999 days, less one second.
constexpr double kMaxSeconds = 999999999.0 * 86400.0 + 86399.0;

// An absent text becomes a JSON null rather than an empty string.
Value text_or_null(const Text& t) { return t ? Value(*t) : Value(nullptr); }

// str() of an optional text, for the skip reason and the case's names.
std::string text_of(const Text& t) { return platform::text::str(text_or_null(t)); }

// Linear search in attribute order. The first pair with the name wins, and nullptr means none; the
// pointer stays valid only while `attrs` lives.
const std::string* find_attr(const Attributes& attrs, std::string_view name) {
    for (const auto& [k, v] : attrs) {
        if (k == name) return &v;
    }
    return nullptr;
}

// Run time of a section: the duration text of a present, non-zero duration, else "00:00:00".
std::string section_run_time(const Duration& d) {
    // A zero duration is reported like a missing one. Any other duration goes through
    // duration_text, e.g. 75 seconds gives "0:01:15", with the hour not padded.
    if (!d || d->count() == 0) return "00:00:00";
    return duration_text(*d);
}

// The first word of a suite's "script" property (empty when it holds none).
std::string script_token(const std::string& value) {
    // Empty when split yields no words at all.
    const auto words = platform::text::split(value);
    return words.empty() ? std::string() : std::string(words.front());
}

// The part after the last "/", or the whole token when it has none: "a/b/c.py" gives "c.py" and
// "dir/" gives "".
std::string token_basename(const std::string& token) {
    const auto slash = token.rfind('/');
    return slash == std::string::npos ? token : token.substr(slash + 1);
}

// The directory of a token, as a path's directory part: up to its last "/", trailing slashes
// removed unless nothing else is left.
std::string token_dirname(const std::string& token) {
    // "a/b/c.py" keeps "a/b/" and then drops the slash to give "a/b". "a//b" gives "a", and a
    // token with no slash gives "".
    const auto slash = token.rfind('/');
    if (slash == std::string::npos) return {};
    std::string head = token.substr(0, slash + 1);
    // A head made only of slashes is kept whole, e.g. "/x" gives "/" and "//x" gives "//", so a
    // root directory is not emptied.
    if (head.find_first_not_of('/') == std::string::npos) return head;
    while (!head.empty() && head.back() == '/') head.pop_back();
    return head;
}

// The tag of an element compared as written: an element in a namespace matches none.
bool tag_is(const platform::xml::Element& e, std::string_view tag) { return e.tag() == tag; }

// The leading text when present and non-empty.
Text leading_text(const platform::xml::Element& e) {
    // An empty text is reset to none, so callers that test `if (Text t = ...)` skip it.
    Text t = e.text();
    if (t && t->empty()) t.reset();
    return t;
}

// An attribute that is present but empty is treated as absent, e.g. classname="" makes
// parse_testcase fall back to the suite's name.
Text non_empty_attr(const platform::xml::Element& e, std::string_view name) {
    Text t = e.get(name);
    if (t && t->empty()) t.reset();
    return t;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Module functions

Duration to_timedelta(const Text& val) {
    // An absent text gives no duration. The stripped text may carry a sign, a decimal point and an
    // exponent. Whole seconds are kept by truncation toward zero: "1.9" gives 1 s, "-1.9" gives -1
    // s and "1e3" gives 1000 s.
    if (!val) return std::nullopt;
    const std::string& s = *val;
    const std::string_view body = platform::text::strip(s);
    // The message quotes the text as given, before stripping.
    auto fail = [&]() -> platform::ValueError {
        return platform::ValueError(fmt::format("could not convert string to float: '{}'", s));
    };

    std::string_view rest = body;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    // "nan", "+NaN" and "-nan" in any letter case all give no duration instead of an error.
    if (platform::text::ascii_iequals(rest, "nan")) return std::nullopt;
    if (platform::text::ascii_iequals(rest, "inf") || platform::text::ascii_iequals(rest, "infinity")) {
        throw platform::ValueError(fmt::format("cannot convert float {}infinity to a duration", negative ? "-" : ""));
    }
    // digits [ "." digits ] | "." digits, then an optional exponent.
    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i, ++int_digits;
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i, ++frac_digits;
    }
    // Rejects texts with no digits, such as "", ".", "+" or "e5".
    if (int_digits + frac_digits == 0) throw fail();
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i, ++exp_digits;
        // An exponent marker needs digits, so "1e" and "1e+" fail.
        if (exp_digits == 0) throw fail();
    }
    // Any trailing character fails, e.g. "1.5s" or "0x10". This means only the grammar above ever
    // reaches strtod.
    if (i != rest.size()) throw fail();

    // The grammar above is a subset of what strtod reads, so it reads all of it.
    const std::string number(body);
    // strtod reads the stripped body, sign included.
    const double value = std::strtod(number.c_str(), nullptr);
    // A text that fits the grammar can still overflow, e.g. "1e400" gives infinity here.
    if (std::isinf(value)) throw platform::ValueError(fmt::format("cannot convert float {} to a duration", s));
    const double whole = std::trunc(value);
    // The bound applies to the truncated seconds of either sign, matching the time span's limit.
    if (std::fabs(whole) > kMaxSeconds) throw platform::ValueError(fmt::format("duration out of range: '{}'", s));
    // Because |whole| is at most kMaxSeconds, about 8.64e13, the value fits in 64 bits.
    return Seconds(static_cast<std::int64_t>(whole));
}

// Formats seconds as "[D day(s), ]H:MM:SS". 90061 gives 1 day and a remainder of 3661, so "1 day,
// 1:01:01". -1 gives rem 86399 and days -1, so "-1 day, 23:59:59".
std::string duration_text(Seconds d) {
    const std::int64_t total = d.count();
    // Floor division: the day count carries the sign, the time of day is never negative.
    std::int64_t days = total / 86400;
    std::int64_t rem = total % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    const std::int64_t h = rem / 3600, m = rem % 3600 / 60, s = rem % 60;
    std::string out;
    // Any count other than 1 or -1 takes "days", e.g. "2 days, 0:00:00".
    if (days != 0) out = fmt::format("{} day{}, ", days, (days == 1 || days == -1) ? "" : "s");
    out += fmt::format("{}:{:02}:{:02}", h, m, s);
    return out;
}

// Parses a stripped, optionally signed decimal integer in which single underscores may sit between
// digits. "1_000" gives 1000, while "_1", "1__0", "1_", "+" and "" all fail.
std::int64_t to_int(std::string_view text) {
    auto fail = [&]() -> platform::ValueError {
        return platform::ValueError(fmt::format("invalid literal for int() with base 10: '{}'", text));
    };
    std::string_view s = platform::text::strip(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) throw fail();
    std::int64_t value = 0;
    bool last_digit = false;
    for (char c : s) {
        if (c == '_') {
            if (!last_digit) throw fail();
            last_digit = false;
            continue;
        }
        if (c < '0' || c > '9') throw fail();
        const int digit = c - '0';
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, negative ? -digit : digit, &value)) {
            throw platform::ValueError(fmt::format("integer out of range: '{}'", text));
        }
        last_digit = true;
    }
    // Catches a trailing underscore, which the loop accepts until the end.
    if (!last_digit) throw fail();
    return value;
}

// ---------------------------------------------------------------------------------------
// The model

std::string TestResult::_exc_info_to_string(const unittest::ErrInfo& err, const unittest::TestCaseBase&) const {
    // Joins the present parts of the pair (type first, then message) with ": ". The result is
    // empty when both are absent or empty.
    std::string out;
    for (const Text* item : {&err.first, &err.second}) {
        if (!present(*item)) continue;
        if (!out.empty()) out += ": ";
        out += **item;
    }
    return out;
}

std::string TestCase::str() const { return methodname + " (" + text_of(classname) + ")"; }

std::string TestCase::repr() const { return "<" + text_of(classname) + " testMethod=" + methodname + ">"; }

// Combines the dynamic type's hash with the hashes of classname and methodname, in that order. An
// absent classname contributes 0.
std::size_t TestCase::hash() const {
    std::size_t h = typeid(*this).hash_code();
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(classname ? std::hash<std::string>{}(*classname) : 0);
    mix(std::hash<std::string>{}(methodname));
    return h;
}

std::string TestCase::id() const { return text_of(classname) + "." + methodname; }

// `result_` is matched by run() against "success", "skipped", "error" and "failure".
void TestCase::seed(std::string result_, Text typename__, Text message_, Text trace_) {
    result = std::move(result_);
    typename_ = std::move(typename__);
    message = std::move(message_);
    trace = std::move(trace_);
}

// Calls startTest, then one add call chosen by the outcome, then stopTest. Any other outcome text
// gets only the start and stop calls.
TestResult& TestCase::run(TestResult& tr) const {
    tr.startTest(*this);
    if (result == "success") {
        tr.addSuccess(*this);
    } else if (result == "skipped") {
        // A skip reason reads "type: message text", where the message text comes from
        // _textMessage.
        tr.addSkip(*this, text_of(typename_) + ": " + text_of(_textMessage()));
    } else if (result == "error") {
        tr.addError(*this, {typename_, _textMessage()});
    } else if (result == "failure") {
        tr.addFailure(*this, {typename_, _textMessage()});
    }
    tr.stopTest(*this);
    return tr;
}

// Runs this case alone into a fresh TR_CLASS result.
TestResult TestCase::run() const {
    TR_CLASS tr;
    run(tr);
    return tr;
}

// Joins message and trace with a blank line between them. Gives none when both are absent or
// empty.
Text TestCase::_textMessage() const {
    std::string out;
    if (present(message)) out = *message;
    if (present(trace)) {
        if (!out.empty()) out += "\n\n";
        out += *trace;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Builds "type: message\n\ntrace", with each absent or empty part and its separator left out.
// Gives none when all three are empty.
Text TestCase::alltext() const {
    std::string head;
    if (present(typename_)) head = *typename_;
    if (present(message)) {
        if (!head.empty()) head += ": ";
        head += *message;
    }
    if (present(trace)) {
        if (!head.empty()) head += "\n\n";
        head += *trace;
    }
    if (head.empty()) return std::nullopt;
    return head;
}

// The classname's part after its last dot, e.g. "pkg.mod.Class" gives "Class". The whole name is
// used when it has no dot.
std::string TestCase::basename() const {
    const std::string name = text_of(classname);
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

// Joins stdout and stderr with a newline. The result is an empty string when neither is present.
std::string TestCase::stdall() const {
    std::string out;
    if (present(stdout_)) out = *stdout_;
    if (present(stderr_)) {
        if (!out.empty()) out += "\n";
        out += *stderr_;
    }
    return out;
}

// Replays every case in suite order into `tr`. parse_testsuite relies on this to produce the
// suite's counts.
void TestSuite::get_tr(TestResult& tr) const {
    for (const TestCase& tc : *this) tc.run(tr);
}

// The value of the first property with that name, or nullptr.
const std::string* TestSuite::property(std::string_view name) const {
    for (const auto& [k, v] : properties) {
        if (k == name) return &v;
    }
    return nullptr;
}

// The name set caches the names in `properties` and is rebuilt only when the two sizes differ.
void TestSuite::sync_property_names() const {
    if (property_names_.size() == properties.size()) return;
    // `properties` was filled directly: take its names first.
    property_names_.clear();
    for (const auto& [k, v] : properties) property_names_.insert(k);
}

bool TestSuite::has_property(const std::string& name) const {
    sync_property_names();
    return property_names_.contains(name);
}

// Returns false and changes nothing when the name is already present, so the first value given is
// kept.
bool TestSuite::add_property(std::string name, std::string value) {
    sync_property_names();
    if (!property_names_.insert(name).second) return false;
    properties.emplace_back(std::move(name), std::move(value));
    return true;
}

// ---------------------------------------------------------------------------------------
// Intake

platform::xml::Document XunitReader::get_root() const {
    // The file name is fixed, and load errors from load_file propagate to async_parse.
    return platform::xml::Document::load_file(archive.working_dir() / "xunit.xml");
}

boost::asio::awaitable<void> XunitReader::async_parse() {
    // Everything here grows with the document, so all of it runs on the shared worker pool and
    // the loop goes on serving. Nothing else touches this reader until its parse has ended.
    co_await platform::async::run_blocking([this] {
        Attributes root_attributes;
        SuitePairs test_suites_obj;
        {
            // The document lives only in this block, so its tree is freed before the result tree
            // is built.
            const platform::xml::Document document = get_root();
            const platform::xml::Element root = document.root();
            test_suites_obj = parse_root(root);
            root_attributes = root.attributes();
        }
        // Only the root's attributes are read from here on: the document is gone.
        organize_result(root_attributes, std::move(test_suites_obj), "xunit");
        parse();
    });
}

// With a <testsuites> root, each child must be a <testsuite> or parse_testsuite throws. Any other
// root is itself parsed as the only suite.
SuitePairs XunitReader::parse_root(const platform::xml::Element& root) const {
    SuitePairs out;
    if (tag_is(root, "testsuites")) {
        for (const auto& child : root.children()) out.push_back(parse_testsuite(child));
    } else {
        out.push_back(parse_testsuite(root));
    }
    return out;
}

SuitePair XunitReader::parse_testsuite(const platform::xml::Element& root) const {
    // The error names the offending element's line and tag.
    if (!tag_is(root, "testsuite")) {
        throw platform::ValueError(
            fmt::format("expected a <testsuite> element at line {}, found <{}>", root.line(), root.tag()));
    }
    // Name and package keep the attribute as written, empty included, while an empty timestamp
    // counts as absent.
    auto ts = std::make_unique<TS_CLASS>();
    ts->name = root.get("name");
    ts->package = root.get("package");
    ts->timestamp = non_empty_attr(root, "timestamp");
    // Children with other tags are ignored, and a later system-out or system-err replaces an
    // earlier one.
    for (const auto& child : root.children()) {
        const std::string tag = child.tag();
        if (tag == "testcase") {
            parse_testcase(child, *ts);
        } else if (tag == "properties") {
            parse_properties(child, *ts);
        } else if (tag == "system-out") {
            if (Text t = leading_text(child)) ts->stdout_ = std::string(platform::text::strip(*t));
        } else if (tag == "system-err") {
            if (Text t = leading_text(child)) ts->stderr_ = std::string(platform::text::strip(*t));
        }
    }
    // The cases are replayed only after all of them are added, so the counts cover the whole
    // suite. The suite's time comes from its own attribute, and a missing or NaN time gives no
    // duration.
    auto tr = std::make_unique<TR_CLASS>();
    ts->get_tr(*tr);
    tr->time = to_timedelta(root.get("time"));
    return {std::move(ts), std::move(tr)};
}

void XunitReader::parse_testcase(const platform::xml::Element& el, TestSuite& ts) const {
    // A missing or empty classname falls back to the suite's name, which may itself be absent.
    Text tc_classname = non_empty_attr(el, "classname");
    if (!tc_classname) tc_classname = ts.name;
    const std::string name = el.attribute("name");
    const Text time_attr = el.get("time");
    auto tc = std::make_unique<TC_CLASS>(tc_classname, name);
    // Each case starts as a success, with its own leading text as the trace.
    tc->seed("success", std::nullopt, std::nullopt, leading_text(el));
    tc->time = to_timedelta(time_attr);
    Text message;
    Text text;
    for (const auto& e : el.children()) {
        const std::string tag = e.tag();
        // `message` and `text` carry over from earlier outcome elements when a later one lacks
        // them, but the type does not. <failure message="m"/> followed by <error type="E"/> gives
        // an error of type E with message m.
        if (tag == "failure" || tag == "error" || tag == "skipped") {
            // A later outcome replaces the case, output captured so far included.
            tc = std::make_unique<TC_CLASS>(tc_classname, name);
            Text typename_ = e.get("type");
            if (Text m = non_empty_attr(e, "message")) message = std::move(m);
            if (Text t = leading_text(e)) text = std::move(t);
            tc->seed(tag, std::move(typename_), message, text);
            // The replacement case needs its time set again because it is a new object.
            tc->time = to_timedelta(time_attr);
        } else if (tag == "system-out") {
            if (Text t = leading_text(e)) tc->stdout_ = std::string(platform::text::strip(*t));
        } else if (tag == "system-err") {
            if (Text t = leading_text(e)) tc->stderr_ = std::string(platform::text::strip(*t));
        }
    }
    // The suite takes ownership of the case.
    ts.addTest(std::move(tc));
}

// Only <property> children are read, and a repeated name throws. This means add_property's false
// result is never reached from here.
void XunitReader::parse_properties(const platform::xml::Element& el, TestSuite& ts) const {
    for (const auto& e : el.children()) {
        if (!tag_is(e, "property")) continue;
        std::string name = e.attribute("name");
        if (ts.has_property(name)) {
            throw platform::ValueError(fmt::format("property '{}' given twice in one suite (line {})", name, e.line()));
        }
        std::string value = e.attribute("value");
        ts.add_property(std::move(name), std::move(value));
    }
}

// ---------------------------------------------------------------------------------------
// The tree

void XunitReader::organize_result(const Attributes& root, SuitePairs test_suites_obj, const std::string& _format) {
    // The order matters: _organize_scripts empties each suite pair as it goes, so it must run
    // after the summary and meta have read them.
    results["summary"] = _organize_summary(root, test_suites_obj);
    results["meta"] = _organize_meta(root, test_suites_obj, _format);
    _organize_scripts(test_suites_obj);
}

// Ten counters, each starting at 0.
Value XunitReader::_init_summary() {
    Value s = new_record(10);
    for (const char* key : {"error", "fail", "skip", "pass", "never_ran", "block", "passx", "unknown", "total_tasks",
                            "applicable_tasks"}) {
        put(s, key, 0);
    }
    return s;
}

namespace {

// pass = total - error - fail - skip, which may be negative but must not overflow. Tests 10,
// errors 1, failures 2, skip 3 give pass 4, and applicable_tasks equals the total.
void set_counts(Value& s, std::int64_t error, std::int64_t fail, std::int64_t skip, std::int64_t total) {
    std::int64_t pass = 0;
    if (__builtin_sub_overflow(total, error, &pass) || __builtin_sub_overflow(pass, fail, &pass) ||
        __builtin_sub_overflow(pass, skip, &pass)) {
        throw platform::ValueError(fmt::format(
            "the passed count, tests {} less errors {}, failures {} and skip {}, does not fit in 64 bits", total,
            error, fail, skip));
    }
    s["error"] = error;
    s["fail"] = fail;
    s["skip"] = skip;
    s["total_tasks"] = total;
    s["applicable_tasks"] = total;
    s["pass"] = pass;
}

}  // namespace

Value XunitReader::_organize_summary(const Attributes& root, const SuitePairs& test_suites_obj) const {
    Value s = _init_summary();
    std::int64_t error = 0, fail = 0, skip = 0, total = 0;
    // When the root has "tests", its counts are taken as given, and a missing "errors", "failures"
    // or "skip" stays 0. Otherwise the counts are summed from each suite's replayed result.
    if (const std::string* tests = find_attr(root, "tests")) {
        total = to_int(*tests);
        if (const std::string* v = find_attr(root, "errors")) error = to_int(*v);
        if (const std::string* v = find_attr(root, "failures")) fail = to_int(*v);
        if (const std::string* v = find_attr(root, "skip")) skip = to_int(*v);
    } else {
        for (const auto& [ts, tr] : test_suites_obj) {
            total += tr->testsRun;
            error += static_cast<std::int64_t>(tr->errors.size());
            fail += static_cast<std::int64_t>(tr->failures.size());
            skip += static_cast<std::int64_t>(tr->skipped.size());
        }
    }
    set_counts(s, error, fail, skip, total);
    return s;
}

Value XunitReader::_organize_meta(const Attributes& root, const SuitePairs& test_suites_obj,
                                  const std::string& _format) const {
    // Seventeen fields, most starting blank or null and filled in below.
    Value m = new_record(17);
    put(m, "suite_name", BLANK);
    put(m, "result_id", result_id);
    put(m, "result_format", _format);
    put(m, "submitter", BLANK);
    put(m, "testbed", BLANK);
    put(m, "run_time", "00:00:00");
    put(m, "start_time", nullptr);
    put(m, "stop_time", nullptr);
    put(m, "kav_tree", BLANK);
    put(m, "exec_host", BLANK);
    put(m, "archive_location", archive.zip_path().string());
    // "job" copies suite_name as it stands at this point.
    put(m, "job", m.at("suite_name"));
    put(m, "related_id", related_id);
    put(m, "component", component);
    put(m, "branch", branch);
    put(m, "created_by", created_by);
    put(m, "meta_info", meta_info);

    // The root's time becomes the run time, e.g. "3725.5" gives 3725 s, shown as "1:02:05". An
    // invalid time throws.
    if (const std::string* time = find_attr(root, "time")) {
        // A NaN time gives no duration: the run time stays as it was.
        if (Duration d = to_timedelta(*time)) m["run_time"] = duration_text(*d);
    }
    // start_time comes from the first suite with a non-empty timestamp, and submitter from the
    // first suite with that property. stop_time comes from the last suite that has a stop_time
    // property.
    for (const auto& [ts, tr] : test_suites_obj) {
        const Value& start = m.at("start_time");
        if ((start.is_null() || (start.is_string() && start.get_ref<const std::string&>().empty())) &&
            present(ts->timestamp)) {
            m["start_time"] = *ts->timestamp;
        }
        if (m.at("submitter").get_ref<const std::string&>().empty()) {
            if (const std::string* v = ts->property("submitter")) m["submitter"] = *v;
        }
        if (const std::string* v = ts->property("stop_time")) m["stop_time"] = *v;
    }
    return m;
}

// Builds one record per suite, in order. Each pair is reset once converted, which frees its suite
// and result and leaves `test_suites_obj` holding empty pairs.
void XunitReader::_organize_scripts(SuitePairs& test_suites_obj) {
    results["scripts"] = Value::array();
    Value& scripts = results["scripts"];
    scripts.get_ref<Value::array_t&>().reserve(test_suites_obj.size());
    for (auto& script : test_suites_obj) {
        Value record = new_record(3);
        put(record, "meta", _parse_script_meta(script));
        put(record, "sections", _parse_script_sections(script));
        put(record, "summary", _parse_script_summary(script));
        scripts.push_back(std::move(record));
        script = SuitePair();
    }
}

// task_id is the suite's name or null. Name and path come from the first word of the "script"
// property, e.g. "tests/a.py" gives name "a.py" and path "tests".
Value XunitReader::_parse_script_meta(const SuitePair& script) const {
    const TestSuite& ts = *script.first;
    Value m = new_record(3);
    put(m, "task_id", text_or_null(ts.name));
    if (const std::string* value = ts.property("script")) {
        const std::string token = script_token(*value);
        put(m, "name", token_basename(token));
        put(m, "path", token_dirname(token));
    } else {
        put(m, "path", BLANK);
        put(m, "name", BLANK);
    }
    return m;
}

// Gives one "testscript" record followed by one "testcase" record per case. With the counter at 4
// beforehand, the suite gets 5 and id "5", and its cases get 6, 7 and so on, each with parent_id
// "5" and parents [5].
Value XunitReader::_parse_script_sections(const SuitePair& script) {
    const TestSuite& ts = *script.first;
    const TestResult& tr = *script.second;
    const std::string* script_value = ts.property("script");
    const std::string token = script_value ? script_token(*script_value) : std::string();
    const std::string name = script_value ? token_basename(token) : BLANK;
    const std::string* log_property = ts.property("log");
    const std::string log_file = log_property ? *log_property : BLANK;
    const std::string* stop_time = ts.property("stop_time");

    Value sections = Value::array();
    auto& list = sections.get_ref<Value::array_t&>();
    list.reserve(ts.countTestCases() + 1);

    Value suite = new_record(18);
    put(suite, "start_time", text_or_null(ts.timestamp));
    put(suite, "stop_time", stop_time ? Value(*stop_time) : Value(nullptr));
    // The suite's run time comes from the time attribute of its <testsuite> element.
    put(suite, "run_time", section_run_time(tr.time));
    put(suite, "section_name", name);
    put(suite, "log_file", log_file);
    put(suite, "section_id", text_or_null(ts.name));
    put(suite, "section_type", "testscript");
    put(suite, "log_start", 0);
    put(suite, "log_size", -1);
    put(suite, "result", BLANK);
    put(suite, "description", "Test Suite Section");
    put(suite, "parent_id", nullptr);
    put(suite, "parents", Value::array());
    put(suite, "source_file", token);
    put(suite, "source_line", 0);
    const std::int64_t suite_number = ++_sequence_number;
    const std::string suite_id = std::to_string(suite_number);
    put(suite, "sequence_number", suite_number);
    put(suite, "id", suite_id);
    put(suite, "steps", "");
    list.push_back(std::move(suite));

    for (const TestCase& tc : ts) {
        Value c = new_record(18);
        put(c, "start_time", nullptr);
        put(c, "stop_time", nullptr);
        put(c, "run_time", section_run_time(tc.time));
        put(c, "section_name", tc.methodname);
        put(c, "section_id", tc.methodname);
        put(c, "section_type", "testcase");
        put(c, "log_file", log_file);
        put(c, "log_start", 0);
        put(c, "log_size", -1);
        // A case that passes success() is reported as "passed", and any other case keeps its raw
        // outcome text, such as "failure", "error" or "skipped".
        put(c, "result", tc.success() ? std::string("passed") : tc.result);
        put(c, "description", "Test Case Section");
        put(c, "parent_id", suite_id);
        Value parents = Value::array();
        parents.push_back(suite_number);
        put(c, "parents", std::move(parents));
        put(c, "source_file", token);
        put(c, "source_line", 0);
        const std::int64_t number = ++_sequence_number;
        put(c, "sequence_number", number);
        put(c, "id", std::to_string(number));
        put(c, "steps", "");
        list.push_back(std::move(c));
    }
    return sections;
}

// The counts come from this suite's replayed result, never from the root's attributes.
Value XunitReader::_parse_script_summary(const SuitePair& script) const {
    const TestResult& tr = *script.second;
    Value s = _init_summary();
    set_counts(s, static_cast<std::int64_t>(tr.errors.size()), static_cast<std::int64_t>(tr.failures.size()),
               static_cast<std::int64_t>(tr.skipped.size()), tr.testsRun);
    return s;
}

}  // namespace tesmar::log::commands::parser::xunit_reader
