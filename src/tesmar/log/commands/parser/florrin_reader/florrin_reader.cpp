/*
 * Reads a Florrin YAML result file from the archive's working directory and builds the reader's
 * results tree from it. async_parse loads the document on a worker, then fills meta, the scripts
 * and the job summary in that order before parse() runs. Each task becomes a script whose sections
 * list holds a testscript record, then for each device a testcase record followed by a step record
 * for each step that could be read. The reader's _sequence_number is the state all records share:
 * each record takes the next number as its sequence_number and its text id, so numbers follow the
 * order in which records are made.
 */
#include "tesmar/log/commands/parser/florrin_reader/florrin_reader.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "platform/text/text.hpp"
#include "tesmar/log/commands/parser/archive_access.hpp"
#include "tesmar/log/commands/parser/record.hpp"
#include "tesmar/log/commands/parser/yaml_reader/yaml_reader.hpp"

namespace tesmar::log::commands::parser::florrin_reader {

namespace {

using Object = Value::object_t;
using platform::yaml::Kind;

// A loaded value as the tree holds it: the same kind where JSON has one; a date-time or date
// as its str() text, which is also what the cache and the browser get.
Value copy(const Node& node) {
    Value v = yaml_reader::yaml_to_value(node);
    yaml_reader::binary_to_text(v);
    return v;
}

std::string_view kind_of(const Node& node) { return platform::yaml::kind_name(node.kind()); }

// A malformed report fails with a message naming the key: TypeError when the node is no mapping,
// KeyError when the key is missing.
const Node& at(const Node& m, std::string_view key) {
    if (!m.is_map()) throw platform::TypeError(fmt::format("cannot look up '{}' in a {}", key, kind_of(m)));
    const Node* v = m.find(key);
    if (v == nullptr) throw platform::KeyError(fmt::format("missing key '{}'", key));
    return *v;
}

// Empty as a truth test sees it: null, false, zero, or an empty text, list or mapping.
bool truthy(const Node& n) {
    switch (n.kind()) {
        case Kind::Null: return false;
        case Kind::Bool: return n.as_bool();
        // Zero always fits in int64, so an integer too large for it is non-zero and counts as true
        // without being read.
        case Kind::Int: return !n.fits_int64() || n.as_int() != 0;
        case Kind::Float: return n.as_float() != 0.0;
        case Kind::Str: return !n.as_str().empty();
        case Kind::Binary: return !n.as_binary().empty();
        case Kind::Seq:
        case Kind::Map: return n.size() != 0;
        // Timestamps and dates count as true whatever they hold.
        case Kind::Timestamp:
        case Kind::Date: return true;
    }
    // Reached only if kind() gives a value that none of the cases above names.
    return true;
}

// The entries of a mapping that is walked key by key. An empty text or list walks as
// nothing, as a loop over it would; anything else that is no mapping cannot be walked.
const platform::yaml::Map& entries(const Node& n, std::string_view what) {
    static const platform::yaml::Map none;
    if (n.is_map()) return n.as_map();
    // For example `devices: []` or `devices: ""` walks as no devices, while a null, a number or a
    // non-empty list throws TypeError.
    if ((n.is_seq() || n.is_str() || n.is_binary()) && !truthy(n)) return none;
    throw platform::TypeError(fmt::format("{} is not a mapping but a {}", what, kind_of(n)));
}

// Gives null both for a value that is no object and for a missing key, so parent records can be
// probed without checks.
const Value* entry(const Value& m, std::string_view key) {
    if (!m.is_object()) return nullptr;
    auto it = m.find(key);
    return it == m.end() ? nullptr : &*it;
}

// The five keys of a log-file mapping, under the names the record gives the line pair.
void put_logfile(Value& rec, const Node& logfile, std::string_view line_start, std::string_view line_size) {
    put(rec, "log_file", copy(at(logfile, "name")));
    put(rec, "log_start", copy(at(logfile, "begin")));
    put(rec, "log_size", copy(at(logfile, "size")));
    put(rec, line_start, copy(at(logfile, "begin_lines")));
    put(rec, line_size, copy(at(logfile, "size_lines")));
}

// The eleven counters, zero.
Value zero_summary() {
    Value s = Value::object();
    for (const char* key : {"abort", "applicable_tasks", "block", "error", "fail", "never_ran", "pass", "passx",
                            "skip", "total_tasks", "unknown"}) {
        // Counters a report does not give still appear, at 0.
        put(s, key, 0);
    }
    return s;
}

// pass + fail of a task. Counts that are text would otherwise join ("3" + "1" = "31"), so
// only numbers are added: integers and booleans as integers, a float makes the sum a float.
Value add_counts(const Node& pass, const Node& fail) {
    // Text, null or collections throw TypeError rather than being joined or added.
    auto number = [](const Node& n) { return n.is_int() || n.is_bool() || n.is_float(); };
    if (!number(pass) || !number(fail)) {
        throw platform::TypeError(fmt::format("a task's summary counts must be numbers to be added: pass is {}, fail is {}",
                                              kind_of(pass), kind_of(fail)));
    }
    auto as_int = [](const Node& n, std::int64_t& out) {
        if (n.is_bool()) {
            out = n.as_bool() ? 1 : 0;
            return true;
        }
        if (n.is_int() && n.fits_int64()) {
            out = n.as_int();
            return true;
        }
        return false;
    };
    auto as_double = [](const Node& n) {
        if (n.is_bool()) return n.as_bool() ? 1.0 : 0.0;
        if (n.is_float()) return n.as_float();
        // An integer beyond int64 is read from its text as a double.
        return n.fits_int64() ? static_cast<double>(n.as_int()) : std::stod(n.int_text());
    };
    std::int64_t a = 0, b = 0, sum = 0;
    // Example: pass 3 and fail true give 4; pass 2.5 and fail 1 give 3.5; pass INT64_MAX and fail
    // 1 overflow the integer sum and give the double sum instead.
    if (as_int(pass, a) && as_int(fail, b) && !__builtin_add_overflow(a, b, &sum)) return sum;
    return as_double(pass) + as_double(fail);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Loading, job information and summaries

Node FlorrinReader::get_yaml_data() { return platform::yaml::load_file(archive.working_dir() / RESULT_FILE); }

boost::asio::awaitable<void> FlorrinReader::async_parse() {
    // Only the file load is blocking, so only it goes to a worker; the parsers below run on the
    // caller's context.
    const Node document = co_await platform::async::run_blocking([this] { return get_yaml_data(); });
    _parse_job_info(document, "florrin");
    _parse_job(document);
    _parse_job_summary(document);
    parse();
    co_return;
}

void FlorrinReader::_parse_job_summary(const Node& element) {
    // The job summary takes total as given, while a script's total is computed as pass + fail.
    Value summary = _parse_summary(at(element, "summary"));
    results["summary"] = std::move(summary);
}

Value FlorrinReader::_parse_summary(const Node& summary_element) {
    Value s = zero_summary();
    s["pass"] = copy(at(summary_element, "pass"));
    s["fail"] = copy(at(summary_element, "fail"));
    s["total_tasks"] = copy(at(summary_element, "total"));
    // applicable_tasks repeats total_tasks.
    s["applicable_tasks"] = s.at("total_tasks");
    return s;
}

void FlorrinReader::_parse_job_info(const Node& dataMap, std::string_view _format) {
    Value meta = Value::object();
    const Node& initinfo = at(dataMap, "initinfo");
    put(meta, "suite_name", "");
    // A result_id set on the reader wins; initinfo.resultid is read, and required, only when
    // result_id is empty.
    put(meta, "result_id", !result_id.empty() ? Value(result_id) : copy(at(initinfo, "resultid")));
    put(meta, "result_format", std::string(_format));
    const Node& submitter = at(initinfo, "submitter");
    // A submitter that is null, false or empty becomes "".
    put(meta, "submitter", truthy(submitter) ? copy(submitter) : Value(""));
    const Node* user = initinfo.find("user");
    // user and testbed_name may be missing and then become "", but a null one is copied as null.
    put(meta, "user", user != nullptr ? copy(*user) : Value(""));
    put(meta, "cli", copy(at(initinfo, "cli")));
    put(meta, "start_time", copy(at(dataMap, "starttime")));
    put(meta, "stop_time", copy(at(dataMap, "stoptime")));
    put(meta, "run_time", copy(at(dataMap, "runtime")));
    const Node* testbed = initinfo.find("testbed_name");
    put(meta, "testbed", testbed != nullptr ? copy(*testbed) : Value(""));
    put(meta, "kav_tree", "");
    put(meta, "exec_host", copy(at(initinfo, "host")));
    put(meta, "archive_location", archive.zip_path().string());
    put(meta, "related_id", related_id);
    put(meta, "component", component);
    put(meta, "branch", branch);
    put(meta, "created_by", created_by);
    // job repeats suite_name, which is always "" here.
    put(meta, "job", meta.at("suite_name"));
    put(meta, "meta_info", meta_info);
    results["meta"] = std::move(meta);
}

Value FlorrinReader::_parse_script_summary(const Node& element) {
    Value s = zero_summary();
    const Node& summary = at(element, "summary");
    const Node& pass = at(summary, "pass");
    s["pass"] = copy(pass);
    const Node& fail = at(summary, "fail");
    s["fail"] = copy(fail);
    s["total_tasks"] = add_counts(pass, fail);
    s["applicable_tasks"] = s.at("total_tasks");
    return s;
}

// ---------------------------------------------------------------------------------------
// Tasks, devices and steps

void FlorrinReader::_parse_job(const Node& dataMap) {
    // A report without `tasks` is one task: the whole document, named after its testbed.
    const Node* tasks = dataMap.is_map() ? dataMap.find("tasks") : nullptr;
    // Holds the whole document under one key when there is no `tasks`, so the loop below handles
    // both shapes alike.
    platform::yaml::Map single;
    if (tasks == nullptr) {
        Node name("__dummy_testbed");
        if (const Node* initinfo = dataMap.is_map() ? dataMap.find("initinfo") : nullptr;
            initinfo != nullptr && initinfo->is_map()) {
            // A testbed_name that is missing, null or empty keeps the name "__dummy_testbed".
            if (const Node* testbed = initinfo->find("testbed_name"); testbed != nullptr && truthy(*testbed)) {
                name = *testbed;
            }
        }
        single.emplace_back(std::move(name), dataMap);
    }
    const platform::yaml::Map& collection = tasks != nullptr ? entries(*tasks, "tasks") : single;

    results["scripts"] = Value::array();
    // Each task gives one script holding its meta, its sections and its summary; a missing summary
    // throws only after the task's sections are numbered.
    for (const auto& [task_id, task] : collection) {
        Value script = Value::object();
        put(script, "meta", _parse_script_info(task_id));
        put(script, "sections", _parse_script(task_id, task));
        put(script, "summary", _parse_script_summary(task));
        results["scripts"].push_back(std::move(script));
    }
}

// The task's key serves as both task_id and name.
Value FlorrinReader::_parse_script_info(const Node& script) {
    Value meta = Value::object();
    put(meta, "task_id", copy(script));
    put(meta, "name", copy(script));
    put(meta, "path", "");
    return meta;
}

Value FlorrinReader::_parse_script(const Node& task_id, const Node& task) {
    Value sections = Value::array();
    Value rec = Value::object();
    put(rec, "start_time", copy(at(task, "starttime")));
    put(rec, "stop_time", copy(at(task, "stoptime")));
    put(rec, "run_time", copy(at(task, "runtime")));
    put(rec, "section_name", copy(task_id));
    put(rec, "section_id", copy(task_id));
    put(rec, "section_type", "testscript");
    put_logfile(rec, at(task, "logfile"), "log_start_line", "log_size_line");
    put(rec, "result", copy(at(task, "result")));
    put(rec, "description", "");
    put(rec, "parent_id", nullptr);
    put(rec, "parents", Value::array());
    put(rec, "source_file", "");
    put(rec, "source_line", 0);
    // Incremented before use, so a record's number is taken only once the task's times, log file
    // and result have been read.
    ++_sequence_number;
    put(rec, "sequence_number", _sequence_number);
    put(rec, "id", std::to_string(_sequence_number));
    // Worked example: a task numbered 1 gives each device parent_id "1" and parents [1]; a device
    // numbered 2 then gives its steps parents [1, 2].
    const Value parent = rec.at("id");
    // A copy of the task's empty list, so the task record's own parents stays empty while its
    // devices' chain gains its number.
    Value parents = rec.at("parents");
    parents.push_back(rec.at("sequence_number"));
    sections.push_back(std::move(rec));

    for (const auto& [device_id, device] : entries(at(task, "devices"), "devices")) {
        for (auto& record : _parse_testcase(device_id, device, parent, parents)) sections.push_back(std::move(record));
    }
    return sections;
}

Value FlorrinReader::_parse_testcase(const Node& device_id, const Node& device, Value parent, Value parents) {
    // The true passed for with_initinfo is ignored by _parse_section.
    return _parse_section(device_id, device, true, std::move(parent), "testcase", std::move(parents));
}

Value FlorrinReader::_parse_section(const Node& device_id, const Node& element, bool /*with_initinfo*/,
                                    Value parent, std::string_view section_type, Value parents) {
    Value out = Value::array();
    Value rec = Value::object();
    put(rec, "parent_id", std::move(parent));
    put(rec, "start_time", copy(at(element, "starttime")));
    put(rec, "stop_time", copy(at(element, "stoptime")));
    put(rec, "run_time", copy(at(element, "runtime")));
    put(rec, "result", copy(at(element, "result")));
    put(rec, "parents", std::move(parents));
    ++_sequence_number;
    put(rec, "sequence_number", _sequence_number);
    put(rec, "id", std::to_string(_sequence_number));
    // The device's own keys and log fields are added after the common ones; a missing logfile key
    // throws here, after the device's number was taken.
    Value info = _parse_init_info(device_id, element, section_type);
    for (auto& [key, value] : info.get_ref<Object&>()) put(rec, key, std::move(value));
    out.push_back(std::move(rec));

    // Steps that are no mapping give the device alone; a step that cannot be read is dropped.
    const Node* steps = element.find("steps");
    // Steps that are missing or no mapping leave the device alone.
    if (steps != nullptr && steps->is_map()) {
        // Taken by value because push_back may reallocate `out` and leave a reference to back()
        // dangling.
        const Value device = out.back();  // a copy: `out` grows below
        for (const auto& [step_id, step] : steps->as_map()) {
            Value record = _parse_step_info(step_id, step, device);
            // A record is empty only when name, starttime or anything before the first put was
            // missing; a later failure keeps a partial record.
            if (!record.empty()) out.push_back(std::move(record));
        }
    }
    return out;
}

Value FlorrinReader::_parse_init_info(const Node& device_id, const Node& element, std::string_view section_type) {
    Value info = Value::object();
    put(info, "section_id", copy(device_id));
    put(info, "section_name", copy(device_id));
    put(info, "section_type", std::string(section_type));
    put(info, "description", "");
    put_logfile(info, at(element, "logfile"), "log_start_line", "log_size_line");
    put(info, "source_file", "");
    put(info, "source_line", 0);
    return info;
}

Value FlorrinReader::_parse_step_info(const Node& /*step_id*/, const Node& element, const Value& parent_dict) {
    Value rec = Value::object();
    try {
        const Node& name = at(element, "name");
        put(rec, "start_time", copy(at(element, "starttime")));
        put(rec, "stop_time", copy(at(element, "stoptime")));
        put(rec, "run_time", copy(at(element, "runtime")));
        put(rec, "result", copy(at(element, "result")));
        // A step missing name, starttime, stoptime, runtime or result fails before this point and
        // takes no number.
        ++_sequence_number;
        put(rec, "sequence_number", _sequence_number);
        put(rec, "id", std::to_string(_sequence_number));
        put(rec, "section_name", copy(name));
        put(rec, "section_id", copy(name));
        const Value* id = entry(parent_dict, "id");
        put(rec, "parent_id", id != nullptr ? *id : Value(nullptr));
        const Value* parents = entry(parent_dict, "parents");
        const Value* number = entry(parent_dict, "sequence_number");
        // A parents that is no list, or a missing sequence_number, throws here; the catch below
        // then returns the record with its id but without parents or log fields.
        if (parents == nullptr || number == nullptr || !parents->is_array()) {
            throw platform::KeyError("the device record has no usable parents");
        }
        Value chain = *parents;
        chain.push_back(*number);
        put(rec, "parents", std::move(chain));
        put_logfile(rec, at(element, "logfile"), "log_line_start", "log_line_size");
        put(rec, "source_file", "");
        // Steps get source_line as empty text, where tasks and devices get 0.
        put(rec, "source_line", "");
        put(rec, "section_type", "step");
    } catch (const std::exception&) {
        // The step is kept as far as it was read: an empty record is dropped by the caller,
        // one without an id fails the indexing of the whole tree.
    }
    return rec;
}

}  // namespace tesmar::log::commands::parser::florrin_reader
