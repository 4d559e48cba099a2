#include "tesmar/log/commands/parser/robot_reader/robot_reader.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "tesmar/log/commands/parser/archive_access.hpp"

namespace tesmar::log::commands::parser::robot_reader {

namespace {

// Used only in the text of error messages; parse_robot_time checks the layout by hand.
constexpr std::string_view kRobotTimeFormat = "%Y%m%d %H:%M:%S.%f";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of `n` digits at `pos`, or -1 when they are not all digits.
int digits_at(std::string_view s, std::size_t pos, std::size_t n) {
    // Callers guarantee that pos + n fits in s, since nothing here checks bounds. Leading zeros
    // simply vanish: "0315" read with n 4 gives 315.
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!is_digit(s[i])) return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// Checks the same six characters as isspace in the C locale, without depending on the current
// locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// int() of a decimal text: blanks around it, a sign, and single "_" between digits allowed.
std::int64_t decimal(const std::string& text) {
    // Worked example: " -1_000 " trims to "-1_000", the sign sets negative, and the digits give
    // 1000, so the result is -1000. The texts "1__0", "_1" and "" all throw the same ValueError,
    // which quotes the untrimmed text.
    std::string_view s = text;
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    auto invalid = [&text] {
        return platform::ValueError(fmt::format("invalid literal for int() with base 10: '{}'", text));
    };
    if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) throw invalid();
    std::int64_t v = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            if (!is_digit(s[i + 1])) throw invalid();  // s ends with a digit, so i + 1 exists
            continue;
        }
        if (!is_digit(s[i])) throw invalid();
        const int d = s[i] - '0';
        // The check comes before the multiplication, so v * 10 + d never passes the int64 maximum;
        // a value that would exceed it throws instead of wrapping.
        if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) throw invalid();
        v = v * 10 + d;
    }
    return negative ? -v : v;
}

// A new mapping with room for `n` keys: records are built key by key, hundreds of
// thousands of times for a large output.
Value new_mapping(std::size_t n) {
    Value m = Value::object();
    m.get_ref<Value::object_t&>().reserve(n);
    return m;
}

std::string result_word(const std::string& status) {
    // Any other status, such as "SKIP", is kept exactly as written.
    if (status == "PASS") return "passed";
    if (status == "FAIL") return "failed";
    return status;
}

// The three time keys of a record, from the element's first `status`.
void put_times(Value& record, const Element& element) {
    // A missing `status` element or an empty time attribute yields "", which is shorter than 19
    // characters. parse_robot_time then throws ValueError, so the time keys are never silently
    // left out.
    const platform::text::DateTime start = parse_robot_time(RobotReader::_get_attrib(element, "status", "starttime"));
    const platform::text::DateTime stop = parse_robot_time(RobotReader::_get_attrib(element, "status", "endtime"));
    record["start_time"] = platform::text::datetime_str(start);
    record["stop_time"] = platform::text::datetime_str(stop);
    // run_time is stop minus start in microseconds, formatted by timedelta_str.
    record["run_time"] = platform::text::timedelta_str(platform::text::to_microseconds(stop) -
                                                       platform::text::to_microseconds(start));
}

Value zero_summary() {
    // Holds eleven counters, all 0. The code here only ever changes pass, fail, total_tasks and
    // applicable_tasks.
    Value s = Value::object();
    for (const char* key : {"abort", "applicable_tasks", "block", "error", "fail", "never_ran", "pass", "passx", "skip",
                            "total_tasks", "unknown"})
        s[key] = 0;
    return s;
}

void take_counts(Value& summary, const Element& stat) {
    // Attributes such as pass=" 7 " or pass="1_024" parse; a non-numeric one throws ValueError.
    summary["pass"] = decimal(stat.attribute("pass"));
    summary["fail"] = decimal(stat.attribute("fail"));
}

void finish_summary(Value& summary) {
    const std::int64_t pass = summary.at("pass").get<std::int64_t>();
    const std::int64_t fail = summary.at("fail").get<std::int64_t>();
    std::int64_t total = 0;
    // Example: pass 3 and fail 2 give total_tasks 5, and applicable_tasks then copies that 5.
    if (__builtin_add_overflow(pass, fail, &total)) {
        throw platform::ValueError(
            fmt::format("the total of pass {} and fail {} does not fit in 64 bits", pass, fail));
    }
    summary["total_tasks"] = total;
    summary["applicable_tasks"] = summary.at("total_tasks");
}

// A list of the given parents followed by `number`.
Value parents_with(const Value& parents, std::int64_t number) {
    // A null or other non-array `parents` counts as empty: (null, 4) gives [4] and ([1], 4) gives
    // [1, 4]. The given list is copied, not changed.
    Value out = parents.is_array() ? parents : Value::array();
    out.push_back(number);
    return out;
}

}  // namespace

platform::text::DateTime parse_robot_time(std::string_view text) {
    auto mismatch = [text] {
        return platform::ValueError(fmt::format("time data '{}' does not match format '{}'", text, kRobotTimeFormat));
    };
    // "YYYYMMDD HH:MM:SS." then one to six digits.
    if (text.size() < 19 || text.size() > 24 || text[8] != ' ' || text[11] != ':' || text[14] != ':' ||
        text[17] != '.')
        throw mismatch();
    platform::text::DateTime t;
    t.year = digits_at(text, 0, 4);
    t.month = digits_at(text, 4, 2);
    t.day = digits_at(text, 6, 2);
    t.hour = digits_at(text, 9, 2);
    t.minute = digits_at(text, 12, 2);
    t.second = digits_at(text, 15, 2);
    // The fixed part takes 18 characters, so the size check leaves between 1 and 6 fraction
    // digits; a 21-character text has 3.
    const std::size_t fraction_digits = text.size() - 18;
    int fraction = digits_at(text, 18, fraction_digits);
    // digits_at returns -1 for a non-digit, which fails these range checks, so a letter in any
    // field gives the same mismatch error. Day 31 in a short month passes here and is caught by
    // is_valid below.
    if (t.year < 0 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour < 0 || t.hour > 23 ||
        t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59 || fraction < 0)
        throw mismatch();
    // Pads the fraction to microseconds: "123" becomes 123000 and "5" becomes 500000.
    for (std::size_t i = fraction_digits; i < 6; ++i) fraction *= 10;
    t.microsecond = fraction;
    // Year 0 gets its own message; every other is_valid failure is reported as a day out of range.
    if (!platform::text::is_valid(t))
        throw platform::ValueError(t.year == 0 ? "year 0 is out of range" : "day is out of range for month");
    return t;
}

platform::xml::Document RobotReader::get_root() {
    // The XML library is linked, not loaded on demand, so there is no missing library to report.
    return platform::xml::Document::load_file(archive.working_dir() / "output.xml");
}

boost::asio::awaitable<void> RobotReader::async_parse() {
    // Nothing else touches this reader until its parse has ended.
    co_await platform::async::run_blocking([this] {
        // The load, all three fills and the base parse run inside one worker call, so the document
        // is also freed on the worker when the lambda ends.
        const platform::xml::Document document = get_root();
        const Element root = document.root();
        _parse_job_info(root, "robot");
        _parse_job(root);
        _parse_job_summary(root);
        // parse() runs only after meta, scripts and summary are all in `results`.
        parse();
    });
}

void RobotReader::_parse_job_summary(const Element& element) {
    // Only the first statistics element is used; _parse_job makes the same check on its own.
    const std::vector<Element> statistics = element.xpath("statistics");
    if (statistics.empty()) throw platform::KeyError("the output has no statistics");
    results["summary"] = _parse_summary(statistics.front());
}

void RobotReader::_parse_job_info(const Element& root_element, const std::string& _format) {
    Value meta = Value::object();
    // The name comes from the root's first `suite` child; an empty name gives "".
    meta["suite_name"] = _get_attrib(root_element, "suite", "name");
    meta["result_id"] = result_id;
    meta["result_format"] = _format;
    // submitter, testbed, kav_tree and exec_host have no source in this reader and are left empty.
    meta["submitter"] = "";
    meta["testbed"] = "";
    const platform::text::DateTime start = parse_robot_time(_get_attrib(root_element, "suite/status", "starttime"));
    meta["start_time"] = platform::text::datetime_str(start);
    const platform::text::DateTime stop = parse_robot_time(_get_attrib(root_element, "suite/status", "endtime"));
    meta["stop_time"] = platform::text::datetime_str(stop);
    meta["run_time"] =
        platform::text::timedelta_str(platform::text::to_microseconds(stop) - platform::text::to_microseconds(start));
    meta["kav_tree"] = "";
    meta["exec_host"] = "";
    meta["archive_location"] = archive.zip_path().string();
    // job repeats suite_name.
    meta["job"] = meta.at("suite_name");
    meta["related_id"] = related_id;
    meta["component"] = component;
    meta["branch"] = branch;
    meta["created_by"] = created_by;
    meta["meta_info"] = meta_info;
    results["meta"] = std::move(meta);
}

void RobotReader::_parse_job(const Element& root_element) {
    const std::vector<Element> suites = root_element.xpath("suite");
    const std::vector<Element> statistics = root_element.xpath("statistics");
    if (statistics.empty()) throw platform::KeyError("the output has no statistics");
    results["scripts"] = Value::array();
    // The index is built once from the first statistics element and shared by every suite's
    // summary lookup.
    const SuiteStats stats(statistics.front());
    for (const Element& suite : suites) {
        Value script = Value::object();
        script["meta"] = _parse_script_info(suite);
        script["sections"] = _parse_script(suite);
        // The lookup uses the suite's id attribute; a suite with no matching statistic gets an
        // all-zero summary.
        script["summary"] = script_summary(stats, suite.attribute("id"));
        results["scripts"].push_back(std::move(script));
    }
}

Value RobotReader::_parse_script_info(const Element& script_element) {
    Value meta = Value::object();
    meta["task_id"] = script_element.attribute("id");
    meta["name"] = script_element.attribute("name");
    meta["path"] = script_element.attribute("source");
    return meta;
}

Value RobotReader::_parse_script(const Element& element) {
    Value sections = Value::array();
    // The suite's record takes the next number before any test does. Example, for the first suite
    // of a parse: suite 1, test A 2, A's documented keywords 3 and 4, then test B 5.
    Value record = new_mapping(17);
    put_times(record, element);
    record["section_name"] = element.attribute("name");
    record["section_id"] = element.attribute("id");
    record["section_type"] = "testscript";
    record["log_file"] = "";
    record["log_start"] = 0;
    record["log_size"] = 0;
    record["result"] = result_word(_get_attrib(element, "status", "status"));
    record["description"] = "";
    // A null parent_id and an empty parents list mark the top of the tree.
    record["parent_id"] = nullptr;
    record["parents"] = Value::array();
    record["source_file"] = element.attribute("source");
    record["source_line"] = 0;
    const std::int64_t number = ++_sequence_number;
    record["sequence_number"] = number;
    record["id"] = std::to_string(number);
    // Copies are taken because `record` is moved into `sections` next. With number 1, each test
    // gets parent_id "1" and parents [1].
    const Value id = record.at("id");
    const Value parents = parents_with(record.at("parents"), number);
    sections.push_back(std::move(record));
    // Only direct `test` children are read; suites nested inside this one are not walked.
    for (const Element& test : element.xpath("test")) {
        for (Value& child : _parse_testcase(test, id, parents)) sections.push_back(std::move(child));
    }
    return sections;
}

Value RobotReader::_parse_testcase(const Element& element, Value parent, Value parents) {
    // The test's record comes first in the returned list, followed by its documented children.
    // Each child has this test's id as parent_id and this test's number appended to its parents.
    Value record = _parse_section(element, true, std::move(parent), "testcase", std::move(parents));
    const Value id = record.at("id");
    const Value inner = parents_with(record.at("parents"), record.at("sequence_number").get<std::int64_t>());
    Value out = Value::array();
    out.push_back(std::move(record));
    for (Value& child : _parse_testsections(element, id, inner)) out.push_back(std::move(child));
    return out;
}

Value RobotReader::_parse_testsections(const Element& element, Value parent, Value parents) {
    Value out = Value::array();
    for (const Element& child : element.children()) {
        // A child counts as a section only when it has a `doc` child. Children without one are
        // skipped together with everything nested under them.
        if (child.xpath("doc").empty()) continue;
        out.push_back(_parse_section(child, false, parent, "testsection", parents));
    }
    return out;
}

Value RobotReader::_parse_section(const Element& element, bool /*with_initinfo*/, Value parent,
                                  const std::string& section_type, Value parents) {
    Value record = new_mapping(17);
    // Key order: parent_id, the three time keys, result, parents, sequence_number, id, then the
    // nine keys of init_info_into, 17 in all.
    record["parent_id"] = std::move(parent);
    put_times(record, element);
    record["result"] = result_word(_get_attrib(element, "status", "status"));
    record["parents"] = std::move(parents);
    // Uses the same counter as the suite and its other tests, so the number is taken before the
    // init info is read.
    const std::int64_t number = ++_sequence_number;
    record["sequence_number"] = number;
    record["id"] = std::to_string(number);
    init_info_into(record, element, section_type);
    return record;
}

Value RobotReader::_parse_init_info(const Element& element, const std::string& section_type) {
    Value info = new_mapping(9);
    init_info_into(info, element, section_type);
    return info;
}

void RobotReader::init_info_into(Value& info, const Element& element, const std::string& section_type) {
    info["section_name"] = element.attribute("name");
    std::optional<std::string> id = element.get("id");
    // Without an id attribute, section_id repeats section_name: a keyword named "Log" gets
    // section_id "Log".
    info["section_id"] = id ? *id : info.at("section_name").get<std::string>();
    info["section_type"] = section_type;
    // Takes the first `doc` child's leading text, or "" when there is none.
    info["description"] = _get_text(element, "doc");
    info["log_file"] = "";
    info["log_start"] = 0;
    info["log_size"] = 0;
    info["source_file"] = "";
    info["source_line"] = 0;
}

Value RobotReader::_parse_summary(const Element& element) {
    Value summary = zero_summary();
    const std::vector<Element> totals = element.xpath("total");
    if (totals.empty()) throw platform::KeyError("the statistics have no total");
    for (const Element& stat : totals.front().children()) {
        // Only a child whose leading text is exactly "All Tests" counts. If none matches, pass and
        // fail stay 0, and so do the totals.
        if (stat.leading_text() == std::optional<std::string>("All Tests")) {
            take_counts(summary, stat);
            break;
        }
    }
    finish_summary(summary);
    return summary;
}

Value RobotReader::_parse_script_summary(const Element& element, const std::string& id) {
    // Builds a fresh index for this one lookup, whereas _parse_job shares one index across all
    // suites.
    return script_summary(SuiteStats(element), id);
}

RobotReader::SuiteStats::SuiteStats(const Element& statistics) {
    // position counts every stat, with or without an id, so find can compare document order across
    // the two members.
    std::size_t position = 0;
    for (const Element& stat : statistics.xpath("suite/stat")) {
        if (std::optional<std::string> id = stat.get("id")) {
            // try_emplace keeps the first stat for a repeated id and ignores later ones.
            first_by_id.try_emplace(std::move(*id), position, stat);
        } else if (!first_without_id) {
            first_without_id.emplace(position, stat);
        }
        ++position;
    }
}

std::optional<Element> RobotReader::SuiteStats::find(const std::string& id) const {
    const auto it = first_by_id.find(id);
    // Example: an id-less stat at position 2 with the match at 5 throws, but a match at 1 is
    // returned because it comes first.
    if (first_without_id && (it == first_by_id.end() || first_without_id->first < it->second.first)) {
        (void)first_without_id->second.attribute("id");  // throws the KeyError of the missing id
    }
    if (it == first_by_id.end()) return std::nullopt;
    return it->second.second;
}

Value RobotReader::script_summary(const SuiteStats& stats, const std::string& id) {
    Value summary = zero_summary();
    if (const std::optional<Element> stat = stats.find(id)) take_counts(summary, *stat);
    finish_summary(summary);
    return summary;
}

std::string RobotReader::_get_text(const Element& element, std::string_view path, const std::string& default_) {
    const std::vector<Element> found = element.xpath(path);
    if (found.empty()) return default_;
    std::optional<std::string> text = found.front().leading_text();
    if (!text || text->empty()) return default_;
    return std::move(*text);
}

std::string RobotReader::_get_attrib(const Element& element, std::string_view path, std::string_view attrib,
                                     const std::string& default_) {
    const std::vector<Element> found = element.xpath(path);
    if (found.empty()) return default_;
    std::string value = found.front().attribute(attrib);
    if (value.empty()) return default_;
    return value;
}

}  // namespace tesmar::log::commands::parser::robot_reader
