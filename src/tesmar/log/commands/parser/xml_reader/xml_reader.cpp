/*
 * Reads the movrel results XML into `results`. async_parse loads the tree on a worker, builds
 * meta, summary and scripts outside the worker, frees the tree on a worker, then runs the base
 * parse. Paths use the "x" prefix and are compiled into namespace-qualified child steps, matched
 * by walking child lists. Each testscript becomes a flat, document-order list of section records:
 * script, commonSetup with subsections, testcases with subtests and testsections, then
 * commonCleanup. All records share one _sequence_number and are linked by parent_id and a parents
 * list of ancestor numbers. Each section's nested steps are flattened into its steps list.
 */
#include "tesmar/log/commands/parser/xml_reader/xml_reader.hpp"

#include <uuid/uuid.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "platform/text/numbers.hpp"
#include "platform/text/text.hpp"
#include "tesmar/log/commands/parser/archive_access.hpp"
#include "tesmar/log/commands/parser/record.hpp"

namespace tesmar::log::commands::parser::xml_reader {

namespace {

using Object = Value::object_t;

Value lowered(Value v) {
    // Only strings are lower-cased, so "PASSED" becomes "passed", while a non-string default from
    // _get_text comes back untouched.
    if (v.is_string()) return platform::text::lower(v.get_ref<const std::string&>());
    return v;
}

std::string new_step_id() {
    // Produces a random UUID in lower-case 8-4-4-4-12 form: 36 characters plus the terminating NUL
    // written by uuid_unparse_lower, hence a buffer of 37.
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

// A path as its steps, each a namespace URI and a local name: views into the prefix map and the
// path text, so a lookup allocates nothing for them. "." steps are dropped; an unprefixed step
// names an element in no namespace.
struct Step {
    // An empty uri means no namespace, which is what compile leaves for an unprefixed step.
    std::string_view uri;
    std::string_view local;
};
struct Path {
    // Holds at most eight steps once "." steps are dropped; compile throws rather than grow beyond
    // that.
    std::array<Step, 8> steps;
    std::size_t size = 0;
};

Path compile(std::string_view path) {
    // Example: "./x:testsuite/x:summary" gives two steps, both in the report namespace. "a//b", a
    // trailing "/" and "" each yield an empty step and throw.
    Path out;
    std::size_t pos = 0;
    // The <= lets the text after the last slash be read: at the end, find returns npos, slash is
    // clamped to size, and pos moves past size, which stops the loop.
    while (pos <= path.size()) {
        const std::size_t slash = std::min(path.find('/', pos), path.size());
        const std::string_view step = path.substr(pos, slash - pos);
        if (step.empty()) throw platform::ValueError(fmt::format("invalid element path '{}'", path));
        if (step != ".") {
            if (out.size == out.steps.size()) throw platform::ValueError(fmt::format("element path '{}' is too long", path));
            Step& s = out.steps[out.size++];
            const std::size_t colon = step.find(':');
            if (colon == std::string_view::npos) {
                s.local = step;
            } else {
                // Only prefixes in NS resolve. The uri view then points into that static map, so
                // it outlives any Path.
                const auto uri = MovrelXMLResultParser::NS.find(step.substr(0, colon));
                if (uri == MovrelXMLResultParser::NS.end()) {
                    throw platform::ValueError(
                        fmt::format("prefix '{}' of path '{}' is not in the prefix map", step.substr(0, colon), path));
                }
                s.uri = uri->second;
                s.local = step.substr(colon + 1);
            }
        }
        pos = slash + 1;
    }
    return out;
}

// Every match below `element` from step `i` on, in document order (depth first over the steps
// gives the order of evaluating the path step by step over sets).
void collect(const Element& element, const Path& path, std::size_t i, std::vector<Element>& out) {
    // Each step matches direct children only, with no descendant search. For "x:a/x:b", every b
    // under the first a comes before any b under the next a.
    if (i == path.size) {
        out.push_back(element);
        return;
    }
    const Step& step = path.steps[i];
    for (auto c = element.first_child(); c; c = c->next_sibling()) {
        if (c->is(step.uri, step.local)) collect(*c, path, i + 1, out);
    }
}

std::optional<Element> first_match(const Element& element, const Path& path, std::size_t i) {
    // Backtracks: if the first matching a has no matching b, the next a is tried. The result is
    // therefore the element find_all would list first.
    if (i == path.size) return element;
    const Step& step = path.steps[i];
    for (auto c = element.first_child(); c; c = c->next_sibling()) {
        if (c->is(step.uri, step.local)) {
            if (auto found = first_match(*c, path, i + 1)) return found;
        }
    }
    return std::nullopt;
}

std::optional<Element> first_of(const Element& element, std::string_view path) {
    return first_match(element, compile(path), 0);
}

// The first element at `path`; platform::NotFoundError naming what is missing when there is
// none (the report's skeleton requires it).
Element first(const Element& element, std::string_view path) {
    auto found = first_of(element, path);
    if (!found) {
        throw platform::NotFoundError(fmt::format("<{}> at line {} has no element at {}",
                                                  MovrelXMLResultParser::_remove_ns(element.tag()), element.line(),
                                                  path));
    }
    return std::move(*found);
}

// Whether the element's local name, as _remove_ns gives it, is `local`: in the report's
// namespace or in none.
bool local_name_is(const Element& element, std::string_view local) {
    // _remove_ns strips only the report namespace, so an element in any other namespace never
    // matches here.
    return element.is(REPORT_NAMESPACE, local) || element.is({}, local);
}

// A child path's parent list: the parent's own `parents` followed by its sequence number.
Value child_parents(const Value& record) {
    // Example: a testcase with parents [1] and sequence_number 4 gives [1, 4] to its subtests and
    // sections.
    Value out = record.at("parents").is_array() ? record.at("parents") : Value::array();
    out.push_back(record.at("sequence_number"));
    return out;
}

void extend(Value& list, Value more) {
    // Moves each item of `more` to the end of `list`, keeping their order.
    for (auto& item : more) list.push_back(std::move(item));
}

std::string join_source(const std::string& path, const std::string& name) {
    // Examples: ("scripts", "a.py") and ("scripts/", "a.py") both give "scripts/a.py", ("",
    // "a.py") gives "a.py", and a name starting with "/" ignores path.
    if (!name.empty() && name.front() == '/') return name;
    if (path.empty() || path.back() == '/') return path + name;
    return path + "/" + name;
}

// Missing texts can come back as non-strings; here they count as "".
std::string text_or_empty(const Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

// The only prefix paths may use; compile rejects any other.
const std::map<std::string, std::string, std::less<>> MovrelXMLResultParser::NS = {
    {"x", std::string(REPORT_NAMESPACE)}};

// ---------------------------------------------------------------------------------------
// Paths, texts and numbers

std::vector<Element> MovrelXMLResultParser::find_all(const Element& element, std::string_view path) {
    std::vector<Element> out;
    collect(element, compile(path), 0, out);
    return out;
}

Value MovrelXMLResultParser::_get_text(const Element& element, std::string_view path, Value default_) {
    // Returns default_ both when nothing matches and when the text is absent or empty, so an empty
    // <x:name/> looks the same as a missing one.
    const auto found = first_of(element, path);
    if (!found) return default_;
    auto text = found->text();
    if (!text || text->empty()) return default_;
    return std::move(*text);
}

std::string MovrelXMLResultParser::_remove_ns(std::string_view text) {
    // Removes every "{uri}" of the report namespace wherever it occurs: "{uri}testcase" becomes
    // "testcase", while a tag in another namespace keeps its braces.
    const std::string braced = "{" + NS.at("x") + "}";
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = text.find(braced, pos);
        if (at == std::string_view::npos) break;
        out.append(text.substr(pos, at - pos));
        pos = at + braced.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string MovrelXMLResultParser::_parse_result_id(std::string_view str_) {
    // Returns the first run of six or more digits, or else the whole text: "run-1234567-9" gives
    // "1234567", while "job-42" and "" come back unchanged.
    std::size_t run = 0;
    // Running i up to size inclusive flushes a run that ends the text, as in "id123456".
    for (std::size_t i = 0; i <= str_.size(); ++i) {
        if (i < str_.size() && str_[i] >= '0' && str_[i] <= '9') {
            ++run;
            continue;
        }
        if (run >= 6) return std::string(str_.substr(i - run, run));
        run = 0;
    }
    return std::string(str_);
}

Value MovrelXMLResultParser::_process_runtime(const Value& runtime) {
    // Only text with exactly two colons is converted: "1:02:03" gives (1*60+2)*60+3 = 3723.0
    // seconds. "12.5", "02:03" and non-strings are returned unchanged.
    if (!runtime.is_string()) return runtime;
    const auto& text = runtime.get_ref<const std::string&>();
    const std::size_t a = text.find(':');
    if (a == std::string::npos) return runtime;
    const std::size_t b = text.find(':', a + 1);
    if (b == std::string::npos || text.find(':', b + 1) != std::string::npos) return runtime;
    const std::string_view t(text);
    // The sum is formed in 128 bits before it is converted to double.
    const __int128 hours = platform::text::parse_int(t.substr(0, a));
    const __int128 minutes = platform::text::parse_int(t.substr(a + 1, b - a - 1));
    const __int128 seconds = platform::text::parse_int(t.substr(b + 1));
    return static_cast<double>((hours * 60 + minutes) * 60 + seconds);
}

// ---------------------------------------------------------------------------------------
// Loading and the job

Document MovrelXMLResultParser::get_root() { return Document::load_file(archive.working_dir() / RESULTS_FILE); }

boost::asio::awaitable<void> MovrelXMLResultParser::async_parse() {
    // The document lives in an optional so the second worker call can destroy it. The three
    // _parse_ calls run between the two worker calls, not inside either.
    std::optional<Document> document = co_await platform::async::run_blocking([this] { return get_root(); });
    _parse_job_info(*document);
    _parse_job_summary(*document);
    _parse_job(*document);
    // Freeing a large document's tree takes a while: a worker does it, not the loop.
    co_await platform::async::run_blocking([&document] { document.reset(); });
    parse();
    co_return;
}

void MovrelXMLResultParser::_parse_job_info(const Document& root_element) {
    const Element root = root_element.root();
    auto text_at = [&root](std::string_view path) { return _get_text(root, path); };
    Value meta = Value::object();
    put(meta, "suite_name", text_at("./x:testsuite/x:initinfo/x:name"));
    // A result_id given in the options wins; otherwise it is cut from the report's jobid, and a
    // missing jobid gives "".
    if (!result_id.empty()) {
        put(meta, "result_id", result_id);
    } else {
        put(meta, "result_id", _parse_result_id(text_or_empty(text_at("./x:testsuite/x:initinfo/x:jobid"))));
    }
    put(meta, "result_format", "movrel");
    put(meta, "submitter", text_at("./x:testsuite/x:initinfo/x:submitter"));
    put(meta, "user", text_at("./x:testsuite/x:initinfo/x:user"));
    put(meta, "testbed", text_at("./x:testsuite/x:initinfo/x:testbed"));
    // run_time is a number of seconds when the report gives H:M:S, and the report's own text
    // otherwise.
    put(meta, "run_time", _process_runtime(text_at("./x:testsuite/x:runtime")));
    put(meta, "start_time", text_at("./x:testsuite/x:starttime"));
    put(meta, "stop_time", text_at("./x:testsuite/x:stoptime"));
    put(meta, "kav_tree", text_at("./x:testsuite/x:initinfo/x:kav/x:path"));
    put(meta, "exec_host", text_at("./x:testsuite/x:initinfo/x:host"));
    put(meta, "archive_location", archive.zip_path().string());
    // job copies suite_name. put appends without a lookup, so each key here is written exactly
    // once.
    put(meta, "job", meta.at("suite_name"));
    put(meta, "related_id", related_id);
    put(meta, "component", component);
    put(meta, "branch", branch);
    put(meta, "created_by", created_by);
    put(meta, "meta_info", meta_info);
    results["meta"] = std::move(meta);
}

// ---------------------------------------------------------------------------------------
// Summaries

void MovrelXMLResultParser::_parse_job_summary(const Document& element) {
    // The report must have a testsuite holding a summary; otherwise first throws NotFoundError
    // naming the element that is missing.
    const Element suite = first(element.root(), "./x:testsuite");
    results["summary"] = _parse_summary(suite);
}

Value MovrelXMLResultParser::_parse_summary(const Element& element) {
    const Element summary = first(element, "./x:summary");
    Value counts = Value::object();
    std::int64_t total = 0;
    // Every child except <total> is read, keyed by its tag with the report namespace removed.
    for (const auto& child : summary.children()) {
        const std::string tag = _remove_ns(child.tag());
        if (tag == "total") continue;
        const std::string text = child.text().value_or("");
        try {
            // success_rate stays a float and is left out of total_tasks; every other counter is an
            // integer added to the total.
            if (tag == "success_rate") {
                counts[tag] = platform::text::parse_float(text);
                continue;
            }
            const std::int64_t n = platform::text::parse_int(text);
            counts[tag] = n;
            if (__builtin_add_overflow(total, n, &total)) {
                throw platform::ValueError("the counters add up beyond 64 bits");
            }
        } catch (const platform::ValueError& e) {
            // Any parse or overflow error, including the one thrown just above, is rethrown with
            // the counter's tag and line.
            throw platform::ValueError(fmt::format("summary counter <{}> at line {}: {}", tag, child.line(), e.what()));
        }
    }
    // Example: pass 5, fail 2 and skip 1 give total_tasks 8 and applicable_tasks 7. skip must be
    // present, since it is subtracted.
    counts["total_tasks"] = total;
    const auto skip = counts.find("skip");
    if (skip == counts.end()) throw platform::KeyError("the summary has no 'skip' counter");
    std::int64_t applicable = 0;
    if (__builtin_sub_overflow(total, skip->get<std::int64_t>(), &applicable)) {
        throw platform::ValueError("the counters add up beyond 64 bits");
    }
    counts["applicable_tasks"] = applicable;
    return counts;
}

// ---------------------------------------------------------------------------------------
// Section records and steps

Value MovrelXMLResultParser::_parse_section(const Element& element, bool with_initinfo, Value parent,
                                            std::string_view section_type, Value parents) {
    Value s = Value::object();
    // Key order: parent_id, result, the three time keys, parents, sequence_number, id, the nine
    // init keys, then steps, 18 in all.
    s.get_ref<Object&>().reserve(18);
    put(s, "parent_id", std::move(parent));
    put(s, "result", lowered(_get_text(element, "./x:result")));
    put(s, "start_time", _get_text(element, "./x:starttime"));
    put(s, "stop_time", _get_text(element, "./x:stoptime"));
    put(s, "run_time", _process_runtime(_get_text(element, "./x:runtime")));
    put(s, "parents", std::move(parents));
    // With with_initinfo, identity, log, source and steps come from the required initinfo child,
    // but result and times still come from the element itself.
    const Element info = with_initinfo ? first(element, "./x:initinfo") : element;
    // The section is numbered before its children are parsed, so numbers follow document pre-order
    // across the whole parse.
    _sequence_number += 1;
    put(s, "sequence_number", _sequence_number);
    put(s, "id", std::to_string(_sequence_number));
    Value init_info = _parse_init_info(info, section_type);
    // put appends without checking, so init keys must not repeat the keys above; none of the nine
    // do.
    for (auto& [key, value] : init_info.get_ref<Object&>()) put(s, key, std::move(value));
    Value steps = Value::array();
    for (auto child = info.first_child(); child; child = child->next_sibling()) {
        if (local_name_is(*child, "step")) step_info_into(*child, 1, steps);
    }
    // A section with no steps stores "" rather than an empty list.
    put(s, "steps", steps.empty() ? Value("") : std::move(steps));
    return s;
}

Value MovrelXMLResultParser::_parse_init_info(const Element& element, std::string_view section_type) {
    Value info = Value::object();
    Value name = _get_text(element, "./x:name");
    // An empty name falls back to the element's local tag, for example "testcase".
    if (name.is_string() && name.get_ref<const std::string&>().empty()) name = _remove_ns(element.tag());
    put(info, "section_name", name);
    Value section_id = name;
    // section_id is the name attribute of an x:id child when there is one, and the name otherwise.
    if (auto id = first_of(element, "./x:id")) {
        if (auto v = id->get("name")) section_id = std::move(*v);
    }
    put(info, "section_id", std::move(section_id));
    put(info, "section_type", section_type);
    put(info, "description", _get_text(element, "./x:description"));
    put(info, "log_file", _get_text(element, "./x:logfile"));
    // Unlike in steps, logfile and xref are required here: a missing one throws NotFoundError.
    const Element logfile = first(element, "./x:logfile");
    const auto begin = logfile.get("begin");
    const auto size = logfile.get("size");
    // Attribute values are kept as text; an absent begin gives 0 and an absent size gives -1.
    put(info, "log_start", begin ? Value(*begin) : Value(0));
    put(info, "log_size", size ? Value(*size) : Value(-1));
    const Element xref = first(element, "./x:xref");
    put(info, "source_file", _get_text(xref, "./x:file"));
    // source_line defaults to the number 0 but is text when the report gives one.
    put(info, "source_line", _get_text(xref, "./x:line", 0));
    return info;
}

Value MovrelXMLResultParser::_parse_step_info(const Element& element) {
    Value out = Value::array();
    step_info_into(element, 1, out);
    return out;
}

void MovrelXMLResultParser::step_info_into(const Element& element, std::size_t depth, Value& out) {
    // Depth 1 is a section's direct step. Nesting beyond MAX_STEP_DEPTH stops with ParseError
    // instead of recursing further.
    if (depth > MAX_STEP_DEPTH) {
        throw platform::ParseError(
            fmt::format("steps nest deeper than {} levels (line {})", MAX_STEP_DEPTH, element.line()));
    }
    Value rec = Value::object();
    // A step whose own fields cannot all be read is still listed with what was read, and its
    // nested steps are still walked.
    [&] {
        // The early returns leave rec partial. A runtime that fails to parse leaves it {}, no
        // logfile stops after log_file, and no xref stops after log_size. Only a complete step
        // gets an id.
        Value run_time;
        try {
            run_time = _process_runtime(_get_text(element, "./x:runtime"));
        } catch (const platform::ValueError&) {
            return;
        }
        put(rec, "step_id", _get_text(element, "./x:id"));
        put(rec, "step_name", _get_text(element, "./x:name"));
        put(rec, "start_time", _get_text(element, "./x:starttime"));
        put(rec, "stop_time", _get_text(element, "./x:stoptime"));
        put(rec, "run_time", std::move(run_time));
        put(rec, "result", lowered(_get_text(element, "./x:result")));
        put(rec, "log_file", _get_text(element, "./x:logfile"));
        const auto logfile = first_of(element, "./x:logfile");
        if (!logfile) return;
        const auto begin = logfile->get("begin");
        const auto size = logfile->get("size");
        put(rec, "log_start", begin ? Value(*begin) : Value(0));
        put(rec, "log_size", size ? Value(*size) : Value(-1));
        const auto xref = first_of(element, "./x:xref");
        if (!xref) return;
        put(rec, "source_file", _get_text(*xref, "./x:file"));
        put(rec, "source_line", _get_text(*xref, "./x:line", 0));
        put(rec, "id", new_step_id());
    }();
    // The step is added before its nested steps, which follow in pre-order in the same flat list.
    out.push_back(std::move(rec));
    for (auto child = element.first_child(); child; child = child->next_sibling()) {
        if (local_name_is(*child, "step")) step_info_into(*child, depth + 1, out);
    }
}

// ---------------------------------------------------------------------------------------
// Scripts and the section walk

void MovrelXMLResultParser::_parse_job(const Document& root_element) {
    // Only testscripts directly under testsuite/jobexecution are read; each script's summary comes
    // from its own required x:summary.
    const auto testscripts = find_all(root_element.root(), "./x:testsuite/x:jobexecution/x:testscript");
    results["scripts"] = Value::array();
    for (const auto& testscript : testscripts) {
        Value script = Value::object();
        put(script, "meta", _parse_script_info(testscript));
        put(script, "sections", _parse_script(testscript));
        put(script, "summary", _parse_summary(testscript));
        results["scripts"].push_back(std::move(script));
    }
}

Value MovrelXMLResultParser::_parse_script_info(const Element& script_element) {
    Value info = Value::object();
    put(info, "task_id", _get_text(script_element, "./x:initinfo/x:taskid"));
    put(info, "name", _get_text(script_element, "./x:initinfo/x:script/x:name"));
    put(info, "path", _get_text(script_element, "./x:initinfo/x:script/x:path"));
    return info;
}

Value MovrelXMLResultParser::_parse_script(const Element& element) {
    Value sections = Value::array();
    Value s = Value::object();
    // The script's record has the same 18 keys as a section record, in another order; its result
    // and steps are both "".
    s.get_ref<Object&>().reserve(18);
    put(s, "start_time", _get_text(element, "./x:starttime"));
    put(s, "stop_time", _get_text(element, "./x:stoptime"));
    put(s, "run_time", _process_runtime(_get_text(element, "./x:runtime")));
    const Value name = _get_text(element, "./x:initinfo/x:script/x:name");
    put(s, "section_name", name);
    const Value task_id = _get_text(element, "./x:initinfo/x:taskid");
    // section_id is the taskid, or the script name when taskid is missing or empty.
    put(s, "section_id", text_or_empty(task_id).empty() ? name : task_id);
    put(s, "section_type", "testscript");
    put(s, "log_file", _get_text(element, "./x:initinfo/x:logfile"));
    put(s, "log_start", 0);
    put(s, "log_size", -1);
    put(s, "result", "");
    put(s, "description", _get_text(element, "./x:initinfo/x:description"));
    put(s, "parent_id", nullptr);
    put(s, "parents", Value::array());
    put(s, "source_file",
        join_source(text_or_empty(_get_text(element, "./x:initinfo/x:script/x:path")), text_or_empty(name)));
    put(s, "source_line", 0);
    _sequence_number += 1;
    put(s, "sequence_number", _sequence_number);
    put(s, "steps", "");
    put(s, "id", std::to_string(_sequence_number));

    // Copies of id and parents are taken for the children before `s` is moved.
    const Value parent = s.at("id");
    const Value parents = child_parents(s);
    sections.push_back(std::move(s));
    // Child order: the first commonSetup, every testcase, then the first commonCleanup.
    if (auto setup = first_of(element, "./x:commonSetup")) {
        extend(sections, _parse_common_section(*setup, "commonSetup", parent, parents));
    }
    for (const auto& testcase : find_all(element, "./x:testcase")) {
        extend(sections, _parse_testcase(testcase, parent, parents));
    }
    if (auto cleanup = first_of(element, "./x:commonCleanup")) {
        extend(sections, _parse_common_section(*cleanup, "commonCleanup", parent, parents));
    }
    return sections;
}

Value MovrelXMLResultParser::_parse_common_section(const Element& element, std::string_view section_type,
                                                   Value parent, Value parents) {
    Value out = Value::array();
    Value common = _parse_section(element, false, std::move(parent), section_type, std::move(parents));
    // An empty id or name becomes the section type, such as "commonSetup"; non-string values are
    // kept.
    for (const char* key : {"section_id", "section_name"}) {
        Value& v = common.at(key);
        if (v.is_string() && v.get_ref<const std::string&>().empty()) v = section_type;
    }
    const Value id = common.at("id");
    const Value child_list = child_parents(common);
    out.push_back(std::move(common));
    for (const auto& sub : find_all(element, "./x:subSection")) {
        out.push_back(_parse_section(sub, false, id, "subsection", child_list));
    }
    return out;
}

Value MovrelXMLResultParser::_parse_testcase(const Element& element, Value parent, Value parents) {
    Value out = Value::array();
    // Subtests come before the testcase's other sections, wherever they stand among its children.
    Value testcase = _parse_section(element, true, std::move(parent), "testcase", std::move(parents));
    const Value id = testcase.at("id");
    const Value child_list = child_parents(testcase);
    out.push_back(std::move(testcase));
    for (const auto& subtest : find_all(element, "./x:subtest")) extend(out, _parse_subtest(subtest, id, child_list));
    extend(out, _parse_testsections(element, id, child_list));
    return out;
}

Value MovrelXMLResultParser::_parse_subtest(const Element& element, Value parent, Value parents) {
    Value out = Value::array();
    Value subtest = _parse_section(element, true, std::move(parent), "subtest", std::move(parents));
    const Value id = subtest.at("id");
    const Value child_list = child_parents(subtest);
    out.push_back(std::move(subtest));
    extend(out, _parse_testsections(element, id, child_list));
    return out;
}

Value MovrelXMLResultParser::_parse_testsections(const Element& element, Value parent, Value parents) {
    Value out = Value::array();
    for (auto child = element.first_child(); child; child = child->next_sibling()) {
        // Subtests are handled by _parse_testcase. Any other child with an x:result child becomes
        // a testsection, and the rest are skipped.
        if (local_name_is(*child, "subtest")) continue;
        if (!first_of(*child, "./x:result")) continue;
        out.push_back(_parse_section(*child, false, parent, "testsection", parents));
    }
    return out;
}

}  // namespace tesmar::log::commands::parser::xml_reader
