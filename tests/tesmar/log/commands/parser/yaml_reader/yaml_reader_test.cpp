// The job results reader on reports written at test time: counters, job meta, time texts,
// numbering of plugins, scripts, sections and processors, file choice and bad input.
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobgen.hpp"
#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "platform/json/json.hpp"
#include "platform/yaml/yaml.hpp"
#include "tesmar/log/commands/parser/yaml_reader/yaml_reader.hpp"
#include "tesmar/log/commands/parser/directory_archive.hpp"

namespace {

namespace fs = std::filesystem;
using tesmar::log::commands::parser::ReaderOptions;
using tesmar::log::commands::parser::yaml_reader::YamlResultParser;
using Value = nlohmann::ordered_json;

// Parses into ordered_json, so the keys keep the order of the literal; every key-order check below
// depends on that.
Value J(const char* text) { return Value::parse(text); }

// Binary and truncating, so the file holds exactly `text` with no newline translation and replaces
// whatever a previous call wrote under the same name.
void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Collects keys in stored order, which for ordered_json is insertion order; the tests compare it
// with the exact sequence the reader is expected to build.
std::vector<std::string> keys(const Value& m) {
    std::vector<std::string> k;
    for (auto it = m.begin(); it != m.end(); ++it) k.push_back(it.key());
    return k;
}

// A minimal report the reader accepts.
Value base_report() {
    // Holds the keys that _parse_job_info and _parse_job_summary require: name, id, submitter,
    // runtime, starttime, stoptime and summary. JobMetaFailures drops each required key in turn to
    // get a KeyError.
    return J(R"({"name": "job", "id": "JOB-1234567", "submitter": "me", "runtime": 1.5,
                 "starttime": "2024-03-05 10:20:30", "stoptime": "2024-03-05 10:21:30",
                 "summary": {"passed": 1}})");
}

// Supplies the time fields that _parse_section needs, so a caller only picks type and name; both
// are set after the parse and override nothing else.
Value section(const char* type, const char* name) {
    Value s = J(R"({"starttime": "2024-03-05 10:20:30", "stoptime": "2024-03-05 10:20:31", "runtime": 1.0})");
    s["type"] = type;
    s["name"] = name;
    return s;
}

// Each test gets a fresh DirectoryArchive and a YamlResultParser bound to it; files are written
// into archive.dir and the reader finds them there by name.
class YamlReaderTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, not list order, so `reader(archive)` works
    // only because `archive` is declared first below.
    YamlReaderTest() : archive(fs::temp_directory_path() / "no-such-archive.zip"), reader(archive) {}

    // Writes the report as the named results file and parses it.
    void parse_file(const std::string& file_name, const std::string& text) {
        // Writes the file, then drives the coroutine to completion; any exception from the parse
        // comes out of run_sync to the caller.
        write(archive.dir / file_name, text);
        platform::async::run_sync(reader.async_parse());
    }
    // Wraps the report under the top-level "report" key, the form both results files use, and
    // always writes it as results.json.
    void parse_report(const Value& report) {
        Value doc = {{"report", report}};
        parse_file("results.json", doc.dump());
    }
    // Both accessors use at(), so they throw if the parse never wrote the entry rather than
    // inserting an empty one.
    const Value& meta() const { return reader.results.at("meta"); }
    const Value& scripts() const { return reader.results.at("scripts"); }

    // Must stay declared before `reader`, which is built from it in the constructor.
    testsupport::DirectoryArchive archive;
    YamlResultParser reader;
};

// ---------------------------------------------------------------------------------------
// Counters

TEST(YamlReaderSummary, TotalsAndOrder) {
    // Each case pairs a summary mapping with the exact counters expected, key order and number
    // types included.
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {R"({})",
         R"({"pass":0,"passx":0,"fail":0,"skip":0,"unknown":0,"block":0,"abort":0,"error":0,"success_rate":0,
             "never_run":0,"total_tasks":0,"applicable_tasks":0})"},
        // success_rate is not summed
        {R"({"passed":3,"failed":1,"skipped":2,"success_rate":50.0})",
         R"({"pass":3,"passx":0,"fail":1,"skip":2,"unknown":0,"block":0,"abort":0,"error":0,"success_rate":50.0,
             "never_run":0,"total_tasks":6,"applicable_tasks":4})"},
        // a given total wins over the counters
        {R"({"passed":3,"skipped":2,"total":10})",
         R"({"pass":3,"passx":0,"fail":0,"skip":2,"unknown":0,"block":0,"abort":0,"error":0,"success_rate":0,
             "never_run":0,"total_tasks":10,"applicable_tasks":8})"},
        // a key of its own is counted, a float makes the total a float, true counts as 1
        {R"({"passed":1,"retried":2,"never_run":0.5,"blocked":true})",
         R"({"pass":1,"passx":0,"fail":0,"skip":0,"unknown":0,"block":true,"abort":0,"error":0,"success_rate":0,
             "never_run":0.5,"total_tasks":4.5,"applicable_tasks":4.5})"},
    };
    // Worked numbers: passed 3, failed 1, skipped 2 give total_tasks 6 and applicable_tasks 4
    // (total minus skip); a given total of 10 with skip 2 gives 8; 1 + 2 + 0.5 + true(1) gives
    // 4.5.
    for (const auto& c : cases) {
        Value got = YamlResultParser::_parse_summary(J(c.input));
        // Comparing dumps rather than Values makes 50.0 and 50 differ and checks key order, so an
        // integer counter turning into a float fails here.
        EXPECT_EQ(got.dump(), J(c.expected).dump()) << c.input;
    }
}

// Texts, null, a text total and a non-mapping input all throw TypeError; none of them is skipped
// or counted as zero.
TEST(YamlReaderSummary, ValuesThatCannotBeSummedFail) {
    EXPECT_THROW(YamlResultParser::_parse_summary(J(R"({"passed":1,"note":"x"})")), platform::TypeError);
    EXPECT_THROW(YamlResultParser::_parse_summary(J(R"({"passed":null})")), platform::TypeError);
    EXPECT_THROW(YamlResultParser::_parse_summary(J(R"({"total":"7"})")), platform::TypeError);
    EXPECT_THROW(YamlResultParser::_parse_summary(J(R"([1, 2])")), platform::TypeError);
}

// The job's own summary has total 0, so the plugin counters are used instead: pass 2 and
// total_tasks 2.
TEST_F(YamlReaderTest, JobSummaryFallsBackToPluginSummaryOnlyWhenItCountsNothing) {
    Value r = base_report();
    r["summary"] = J(R"({"total": 0})");
    r["pluginsummary"] = J(R"({"passed": 2})");
    reader._parse_job_summary(r);
    EXPECT_EQ(reader.results.at("summary").at("pass"), 2);
    EXPECT_EQ(reader.results.at("summary").at("total_tasks"), 2);

    // Missing or unusable plugin counters leave the zero counters and the parse goes on.
    for (const char* plugins : {R"(null)", R"({"passed": "two"})", R"([])"}) {
        // A null, a text counter or a list in pluginsummary is ignored without throwing, and the
        // zero counters of the job summary stay.
        r["pluginsummary"] = J(plugins);
        reader._parse_job_summary(r);
        EXPECT_EQ(reader.results.at("summary").at("total_tasks"), 0) << plugins;
    }
    // With the plugin counters gone entirely the result is the same zero total.
    r.erase("pluginsummary");
    reader._parse_job_summary(r);
    EXPECT_EQ(reader.results.at("summary").at("total_tasks"), 0);

    // The job summary now counts 1, so pluginsummary is not read even though it counts more.
    r["summary"] = J(R"({"passed": 1})");
    r["pluginsummary"] = J(R"({"passed": 9})");
    reader._parse_job_summary(r);
    EXPECT_EQ(reader.results.at("summary").at("pass"), 1);

    // The job summary itself is required: without it the call throws KeyError even though
    // pluginsummary is still present in `r`.
    r.erase("summary");
    EXPECT_THROW(reader._parse_job_summary(r), platform::KeyError);
}

// ---------------------------------------------------------------------------------------
// Result id and time texts

TEST(YamlReaderResultId, LeftmostRunOfSixOrMoreDigits) {
    // Each case pairs an id text with the result id expected from it.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"JOB-20240305101500-7f3a", "20240305101500"},
        {"abc12345678-x9", "12345678"},
        {"run-123456-and-9876543", "123456"},
        {"12345", "12345"},
        {"ab12345cd", "ab12345cd"},
        {"", ""},
        // Unicode decimal digits count (Arabic-Indic digits here)
        {"id-\u0661\u0662\u0663\u0664\u0665\u0666-z", "\u0661\u0662\u0663\u0664\u0665\u0666"},
        {"x\u00e912345678", "12345678"},
    };
    // Traced: "run-123456-and-9876543" yields the leftmost run, not the longest; "12345" and
    // "ab12345cd" hold no run of six and come back whole; the empty text stays empty.
    for (const auto& c : cases) EXPECT_EQ(YamlResultParser::_parse_result_id(Value(c.in)), c.out) << c.in;
    // A number is not turned into text: the id must already be a string.
    EXPECT_THROW(YamlResultParser::_parse_result_id(Value(12345678)), platform::TypeError);
}

// Cases pair an input value with the text or null that _process_datetime gives back.
TEST(YamlReaderDateTime, TextFromJson) {
    struct Case {
        Value in;
        Value out;
    } cases[] = {
        {"2024-03-05 10:20:30", "2024-03-05T10:20:30"},
        {"2024-03-05 10:20:30.500000", "2024-03-05T10:20:30.500000"},
        {"2024-03-05T10:20:30", "2024-03-05T10:20:30"},
        {"2024-03-05", "2024-03-05"},
        {"", ""},
        {"short text", "short text"},
        // the first blank is replaced, wherever it stands, when index 10 holds a blank
        {"a b c d ef k", "aTb c d ef k"},
        // index 10 counts characters, not bytes
        {"\u00e9\u00e9\u00e9\u00e9-03-05 10:20", "\u00e9\u00e9\u00e9\u00e9-03-05T10:20"},
        {"2024-03-05x10:20:30 z", "2024-03-05x10:20:30 z"},
        {nullptr, nullptr},
        {42, nullptr},
        {Value::array({"2024-03-05 10:20:30"}), nullptr},
    };
    // A text whose character at index 10 is a blank gets its first blank replaced by T; any other
    // text comes back as it is, and a value that is neither text nor null gives null.
    for (const auto& c : cases) {
        // The input is dumped into the failure message, so null and number cases stay readable.
        EXPECT_EQ(YamlResultParser::_process_datetime(c.in), c.out) << c.in.dump();
    }
    // Runtime values are passed through: a text stays the same text and null stays null.
    EXPECT_EQ(YamlResultParser::_process_runtime(Value("12s")), "12s");
    EXPECT_EQ(YamlResultParser::_process_runtime(Value(nullptr)), nullptr);
}

TEST(YamlReaderDateTime, YamlTimestampsAndDates) {
    const char* doc = R"(
a: 2024-03-05 10:20:30
b: 2024-03-05 10:20:30.5
c: 2024-03-05t10:20:30Z
d: 2024-03-05 10:20:30.25 -05:30
e: 2024-03-05
f: "2024-03-05 10:20:30.5"
)";
    // YAML's own timestamp type is kept through yaml_to_value, so unquoted times reach
    // _process_datetime as something other than text.
    Value v = tesmar::log::commands::parser::yaml_reader::yaml_to_value(platform::yaml::load(doc));
    // A timestamp is written with a T separator and its fraction padded to six digits: .5 becomes
    // .500000.
    EXPECT_EQ(YamlResultParser::_process_datetime(v.at("a")), "2024-03-05T10:20:30");
    EXPECT_EQ(YamlResultParser::_process_datetime(v.at("b")), "2024-03-05T10:20:30.500000");
    // A Z zone becomes an explicit +00:00 offset; a given offset such as -05:30 is kept after the
    // padded fraction.
    EXPECT_EQ(YamlResultParser::_process_datetime(v.at("c")), "2024-03-05T10:20:30+00:00");
    EXPECT_EQ(YamlResultParser::_process_datetime(v.at("d")), "2024-03-05T10:20:30.250000-05:30");
    // A bare YAML date gives null here, while the same characters as JSON text come back unchanged
    // in TextFromJson.
    EXPECT_EQ(YamlResultParser::_process_datetime(v.at("e")), nullptr);   // a date alone
    // Quoted in YAML it is plain text, so only the blank is replaced and the fraction is not
    // padded.
    EXPECT_EQ(YamlResultParser::_process_datetime(v.at("f")), "2024-03-05T10:20:30.5");  // quoted: text

    // Copied elsewhere, the values become their text.
    tesmar::log::commands::parser::yaml_reader::binary_to_text(v);
    // The date alone becomes its own text rather than null once it is copied this way.
    EXPECT_EQ(v.at("b"), "2024-03-05 10:20:30.500000");
    EXPECT_EQ(v.at("e"), "2024-03-05");
}

// Only the job's and sections' start and stop times go through _process_datetime; timestamps
// elsewhere in the tree, as in extra and params, become plain text with a blank separator.
TEST_F(YamlReaderTest, YamlTimestampsInTheTree) {
    parse_file("results.yaml", R"(report:
  name: job
  id: JOB-1234567
  submitter: me
  runtime: 3
  starttime: 2024-03-05 10:20:30.5
  stoptime: "2024-03-05 10:20:33.5"
  extra: {testbed: tb, when: 2024-03-06 01:02:03}
  summary: {passed: 1}
  tasks:
    - {type: Task, id: T1, name: t, starttime: 2024-03-05, stoptime: 2024-03-05 10:20:33, runtime: 3,
       summary: {total: 1}, params: {at: 2024-03-05 10:20:31}}
)");
    // Unquoted start time: padded fraction; the quoted stop time keeps its one-digit fraction and
    // only gains the T.
    EXPECT_EQ(meta().at("start_time"), "2024-03-05T10:20:30.500000");
    EXPECT_EQ(meta().at("stop_time"), "2024-03-05T10:20:33.5");
    EXPECT_EQ(meta().at("extra").at("when"), "2024-03-06 01:02:03");
    const Value& script = scripts().at(0).at("sections").at(0);
    // The task's starttime is a bare YAML date, so its start_time is null.
    EXPECT_EQ(script.at("start_time"), nullptr);
    EXPECT_EQ(script.at("stop_time"), "2024-03-05T10:20:33");
    EXPECT_EQ(script.at("params").at("at"), "2024-03-05 10:20:31");
    // Nothing binary is left anywhere: the tree dumps as plain JSON.
    EXPECT_NO_THROW(platform::json::dump_cache(reader.results));
    EXPECT_EQ(reader.results.dump().find("bytes"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Job meta

TEST_F(YamlReaderTest, JobMetaEntriesInOrder) {
    // Every field the job meta reads, with extra holding each promoted key plus one of its own.
    Value r = J(R"({"name": "nightly", "suite_name": "Nightly suite", "id": "JOB-20240305-1", "submitter": "jdoe",
        "user": "jd", "runtime": 12.5, "starttime": "2024-03-05 10:20:30", "stoptime": "2024-03-05T10:20:42",
        "tesmarpath": "/opt/env", "host": "harbor", "jobfile": "/j/nightly.py", "jobfile_hash": "abc",
        "job_type": "std", "totaltasks": 3,
        "extra": {"testbed": "tb1", "component": "c", "branch": "b", "image": "i", "release": "r", "label": "l",
                  "request_id": "q", "backend": "k", "own": 1},
        "xref": {"git": {"commit": "a1"}}, "summary": {}})");
    // Values held on the reader rather than in the report also land in meta: related_id,
    // created_by and meta_info.
    reader.related_id = "REL-1";
    reader.created_by = "ci";
    reader.meta_info = J(R"({"origin": "upload"})");
    reader._parse_job_info(r);
    // Meta keys come in this fixed order, not in the report's order; the known keys of extra are
    // copied to the top level while "own" stays only inside extra.
    const std::vector<std::string> expected_keys = {
        "suite_name", "result_id", "result_format", "submitter", "user", "testbed", "run_time", "start_time",
        "stop_time", "kav_tree", "exec_host", "extra", "job", "jobfile", "jobfile_hash", "job_type",
        "archive_location", "totaltasks", "related_id", "component", "branch", "image", "release", "label",
        "request_id", "backend", "created_by", "meta_info", "git_info"};
    EXPECT_EQ(keys(meta()), expected_keys);
    EXPECT_EQ(meta().at("suite_name"), "Nightly suite");
    // The leftmost run of six or more digits, eight here, so the trailing "-1" is dropped.
    EXPECT_EQ(meta().at("result_id"), "20240305");
    // The format entry is "yaml" here although the report was given as a JSON value.
    EXPECT_EQ(meta().at("result_format"), "yaml");
    EXPECT_EQ(meta().at("testbed"), "tb1");
    EXPECT_EQ(meta().at("run_time"), 12.5);
    EXPECT_EQ(meta().at("start_time"), "2024-03-05T10:20:30");
    EXPECT_EQ(meta().at("stop_time"), "2024-03-05T10:20:42");
    // tesmarpath is stored as kav_tree and host as exec_host.
    EXPECT_EQ(meta().at("kav_tree"), "/opt/env");
    EXPECT_EQ(meta().at("exec_host"), "harbor");
    EXPECT_EQ(meta().at("extra"), r.at("extra"));
    EXPECT_EQ(meta().at("job"), "nightly");
    // The location comes from the archive object, not from the report.
    EXPECT_EQ(meta().at("archive_location"), archive.file.string());
    EXPECT_EQ(meta().at("related_id"), "REL-1");
    EXPECT_EQ(meta().at("backend"), "k");
    EXPECT_EQ(meta().at("created_by"), "ci");
    EXPECT_EQ(meta().at("meta_info"), J(R"({"origin": "upload"})"));
    // git_info is the "git" mapping inside xref, not xref itself.
    EXPECT_EQ(meta().at("git_info"), J(R"({"commit": "a1"})"));
}

// Entries left out or empty in the report get defaults rather than failing.
TEST_F(YamlReaderTest, JobMetaDefaultsAndOptionalEntries) {
    Value r = base_report();
    r["suite_name"] = nullptr;
    r["jobfile_hash"] = "";
    r["xref"] = J(R"({"git": {}})");
    reader._parse_job_info(r);
    EXPECT_EQ(meta().at("suite_name"), nullptr);
    EXPECT_EQ(meta().at("job"), "job");
    EXPECT_EQ(meta().at("result_id"), "1234567");
    // user, kav_tree, exec_host and jobfile default to empty text; totaltasks defaults to null,
    // and related_id becomes "N/A" when the reader holds none.
    EXPECT_EQ(meta().at("user"), "");
    EXPECT_EQ(meta().at("kav_tree"), "");
    EXPECT_EQ(meta().at("exec_host"), "");
    EXPECT_EQ(meta().at("jobfile"), "");
    EXPECT_EQ(meta().at("totaltasks"), nullptr);
    EXPECT_EQ(meta().at("related_id"), "N/A");
    for (const char* k : {"extra", "testbed", "component", "branch", "image", "release", "label", "request_id",
                          "backend"}) {
        EXPECT_EQ(meta().at(k), nullptr) << k;
    }
    // An empty jobfile_hash, a missing job_type and an empty git mapping leave their keys out
    // instead of writing empty values.
    for (const char* k : {"jobfile_hash", "job_type", "git_info"}) EXPECT_FALSE(meta().contains(k)) << k;
    // 29 keys of the full case minus the three left out give 26.
    EXPECT_EQ(meta().size(), 26u);
}

// With result_id given in ReaderOptions that value is used and the report's id is never looked at,
// so a report without id still parses.
TEST_F(YamlReaderTest, ResultIdGivenToTheReaderIsKeptAndIdIsNotRead) {
    ReaderOptions options;
    options.result_id = "LOG0000007";
    YamlResultParser given(archive, options);
    Value r = base_report();
    r.erase("id");
    given._parse_job_info(r);
    EXPECT_EQ(given.results.at("meta").at("result_id"), "LOG0000007");
    // The fixture's reader has no such option, so the same report fails for want of id.
    EXPECT_THROW(reader._parse_job_info(r), platform::KeyError);
}

// Missing required keys throw KeyError; wrongly typed values throw TypeError.
TEST_F(YamlReaderTest, JobMetaFailures) {
    struct Case {
        const char* what;
        std::function<void(Value&)> change;
        bool key_error;
    } cases[] = {
        {"no name, even with suite_name", [](Value& r) { r.erase("name"); r["suite_name"] = "s"; }, true},
        {"no submitter", [](Value& r) { r.erase("submitter"); }, true},
        {"no runtime", [](Value& r) { r.erase("runtime"); }, true},
        {"no starttime", [](Value& r) { r.erase("starttime"); }, true},
        {"no stoptime", [](Value& r) { r.erase("stoptime"); }, true},
        {"extra is null", [](Value& r) { r["extra"] = nullptr; }, false},
        {"extra is a list", [](Value& r) { r["extra"] = Value::array(); }, false},
        {"xref is null", [](Value& r) { r["xref"] = nullptr; }, false},
        {"id is a number", [](Value& r) { r["id"] = 12345678; }, false},
    };
    for (const auto& c : cases) {
        Value r = base_report();
        c.change(r);
        // Suite_name does not stand in for a missing name.
        if (c.key_error) {
            EXPECT_THROW(reader._parse_job_info(r), platform::KeyError) << c.what;
        } else {
            EXPECT_THROW(reader._parse_job_info(r), platform::TypeError) << c.what;
        }
        // Meta is written only after all its entries are built, so no failing case leaves a
        // partial meta behind, even though all cases share the same reader.
        EXPECT_FALSE(reader.results.contains("meta")) << c.what;
    }
}

// ---------------------------------------------------------------------------------------
// Script list, tasks, sections, processors, plugins

TEST_F(YamlReaderTest, ScriptInfoNamesAndPaths) {
    // Cases give the task name, the testscript value (null meaning the key is left out), and the
    // expected meta name and path.
    struct Case {
        const char* name;
        Value testscript;
        const char* meta_name;
        const char* path;
    } cases[] = {
        {"check.py", "/home/u/scripts/check.py", "check.py", "/home/u/scripts"},
        {"check", "scripts//check.py", "check.py", "scripts"},
        {"CHECK.PY", "check.py", "CHECK.PY.py", ""},
        {"c", "/check.py", "c.py", "/"},
        {"c", "//check.py", "c.py", "//"},
        {"c", nullptr, "c.py", ""},
    };
    // Traced: a name without a ".py" ending gains one, with a case-sensitive check, so "CHECK.PY"
    // becomes "CHECK.PY.py"; the path is the directory part of testscript, "scripts//check.py"
    // giving "scripts", "/check.py" giving "/" and "//check.py" giving "//".
    for (const auto& c : cases) {
        Value task = {{"id", "T1"}, {"name", c.name}};
        if (!c.testscript.is_null()) task["testscript"] = c.testscript;
        Value meta = reader._parse_script_info(task);
        // The meta name comes from the task's name, never from the testscript file name.
        EXPECT_EQ(keys(meta), (std::vector<std::string>{"task_id", "name", "path"}));
        EXPECT_EQ(meta.at("name"), c.meta_name) << c.name;
        EXPECT_EQ(meta.at("path"), c.path) << c.testscript.dump();
    }
    // Both id and name are required.
    EXPECT_THROW(reader._parse_script_info(J(R"({"id": "T1"})")), platform::KeyError);
    EXPECT_THROW(reader._parse_script_info(J(R"({"name": "x"})")), platform::KeyError);
}

// A task with no sections gives a list with only its own testscript record.
TEST_F(YamlReaderTest, ScriptSectionOfATaskWithoutBody) {
    Value task = section("Task", "check");
    task["id"] = "T1";
    task["logfile"] = "TaskLog.T1";
    task["result"] = J(R"({"value": "passed"})");
    // A false script_type adds no testscript_type key.
    task["script_type"] = false;
    Value list = reader._parse_script(task);
    ASSERT_EQ(list.size(), 1u);
    const Value& s = list.at(0);
    EXPECT_EQ(keys(s), (std::vector<std::string>{"start_time", "stop_time", "run_time", "section_name", "section_id",
                                                 "section_type", "log_file", "log_start", "log_size", "result",
                                                 "description", "parent_id", "parents", "fullid", "source_file",
                                                 "source_line", "sequence_number", "id", "params", "extra",
                                                 "processors"}));
    // The type is "testscript" whatever the task's own type text.
    EXPECT_EQ(s.at("section_type"), "testscript");
    EXPECT_EQ(s.at("section_name"), "check");
    EXPECT_EQ(s.at("section_id"), "T1");
    // Without its own fullid the task's fullid is its id.
    EXPECT_EQ(s.at("fullid"), "T1");
    EXPECT_EQ(s.at("log_file"), "TaskLog.T1");
    // log_start 0 with log_size -1 marks the whole log file rather than a slice.
    EXPECT_EQ(s.at("log_start"), 0);
    EXPECT_EQ(s.at("log_size"), -1);
    // The script record's result is empty text even though the task has a result value.
    EXPECT_EQ(s.at("result"), "");
    EXPECT_EQ(s.at("parent_id"), nullptr);
    EXPECT_EQ(s.at("parents"), Value::array());
    EXPECT_EQ(s.at("source_file"), "");
    // Ids come from a counter held on the reader, so the first record made by this reader is "1".
    EXPECT_EQ(s.at("id"), "1");
    EXPECT_EQ(s.at("processors"), Value::object());

    // A truthy script_type, a testscript_hash and xref.git add testscript_type, source_hash and
    // git_info; a fullid given in the task is kept.
    task["script_type"] = "aetest";
    task["testscript_hash"] = "h";
    task["xref"] = J(R"({"git": {"c": 1}})");
    task["fullid"] = "job.T1";
    Value again = reader._parse_script(task);
    EXPECT_EQ(again.at(0).at("testscript_type"), "aetest");
    EXPECT_EQ(again.at(0).at("source_hash"), "h");
    EXPECT_EQ(again.at(0).at("git_info"), J(R"({"c": 1})"));
    EXPECT_EQ(again.at(0).at("fullid"), "job.T1");
    // The counter is not reset between calls: a second script on the same reader continues at "2".
    EXPECT_EQ(again.at(0).at("id"), "2");  // the counter runs on
}

// A section record built under a parent record that supplies parents, sequence_number, fullid and
// id.
TEST_F(YamlReaderTest, SectionRecordKeysAndValues) {
    Value el = section("TestCase", "tc");
    el["id"] = "tc-1";
    el["result"] = J(R"({"value": "failed", "reason": "boom"})");
    el["logs"] = J(R"({"file": "TaskLog.T1", "begin": 10, "size": 20})");
    el["xref"] = J(R"({"file": "s.py", "line": 7, "source_hash": "sh", "git": {"c": 2}})");
    el["details"] = J(R"(["d"])");
    el["testcase_type"] = "smoke";
    Value parent = J(R"({"parents": [1], "sequence_number": 4, "fullid": "T1.cs", "id": "4"})");
    Value s = reader._parse_section(el, &parent);
    // Record keys follow this fixed order, with result_reason, result_data and testcase_type
    // present here because the inputs allow them.
    EXPECT_EQ(keys(s), (std::vector<std::string>{"result", "result_reason", "result_data", "log_file", "log_start",
                                                 "log_size", "source_file", "source_line", "source_hash",
                                                 "git_info", "start_time", "stop_time", "run_time", "description",
                                                 "parents", "details", "extra", "section_type", "section_id",
                                                 "section_name", "testcase_type", "fullid", "parent_id",
                                                 "sequence_number", "id"}));
    EXPECT_EQ(s.at("result"), "failed");
    EXPECT_EQ(s.at("result_reason"), "boom");
    // The result mapping has no data entry, so result_data is null.
    EXPECT_EQ(s.at("result_data"), nullptr);
    EXPECT_EQ(s.at("log_start"), 10);
    // The section type is the element's type lower-cased.
    EXPECT_EQ(s.at("section_type"), "testcase");
    // Parents are the parent's parents plus the parent's sequence number: [1] plus 4 gives [1, 4].
    EXPECT_EQ(s.at("parents"), J("[1, 4]"));
    // fullid is the parent's fullid, a dot and the element's id.
    EXPECT_EQ(s.at("fullid"), "T1.cs.tc-1");
    EXPECT_EQ(s.at("parent_id"), "4");
    EXPECT_EQ(el.at("id"), "tc-1");  // the element is not changed
}

// Each shape below is accepted, and the keys it cannot fill are left out rather than written
// empty.
TEST_F(YamlReaderTest, SectionEdgeCases) {
    // result text, logs with file only, logs as text, empty xref, xref with file only
    Value a = section("Step", "a");
    a["result"] = "passed";
    a["logs"] = J(R"({"file": "L"})");
    a["xref"] = Value::object();
    Value sa = reader._parse_section(a);
    // A result given as text, not as a mapping, gives empty text and no result_reason.
    EXPECT_EQ(sa.at("result"), "");
    EXPECT_FALSE(sa.contains("result_reason"));
    // Logs naming only a file start at 0 with size -1.
    EXPECT_EQ(sa.at("log_start"), 0);
    EXPECT_EQ(sa.at("log_size"), -1);
    for (const char* k : {"source_file", "source_line", "source_hash", "git_info", "parent_id", "testcase_type"}) {
        EXPECT_FALSE(sa.contains(k)) << k;
    }
    // With no parent the fullid is empty and no parent_id is written; without an id the section id
    // is the name.
    EXPECT_EQ(sa.at("fullid"), "");
    EXPECT_EQ(sa.at("section_id"), "a");

    Value b = section("step", "b");
    b["logs"] = "TaskLog";
    b["xref"] = J(R"({"file": "f.py"})");
    b["testcase_type"] = "smoke";  // not a testcase: never copied
    Value sb = reader._parse_section(b);
    // Logs given as text give no log_file key at all.
    EXPECT_FALSE(sb.contains("log_file"));
    // An xref with only a file gives source_line 0.
    EXPECT_EQ(sb.at("source_line"), 0);
    EXPECT_FALSE(sb.contains("testcase_type"));

    struct Bad {
        const char* what;
        std::function<void(Value&)> change;
    } bad[] = {
        {"no type", [](Value& e) { e.erase("type"); }},
        {"no name, even with id", [](Value& e) { e.erase("name"); e["id"] = "x"; }},
        {"no starttime", [](Value& e) { e.erase("starttime"); }},
        {"no runtime", [](Value& e) { e.erase("runtime"); }},
        {"logs without file", [](Value& e) { e["logs"] = J(R"({"begin": 3})"); }},
        {"xref is null", [](Value& e) { e["xref"] = nullptr; }},
        {"type is a number", [](Value& e) { e["type"] = 3; }},
    };
    // Each change must throw some platform::Error; the test does not fix which kind.
    for (const auto& c : bad) {
        Value e = section("Step", "s");
        c.change(e);
        EXPECT_THROW(reader._parse_section(e), platform::Error) << c.what;
    }
}

// Processor entries are turned into records inside the list they came from.
TEST_F(YamlReaderTest, ProcessorsBecomeRecordsInPlace) {
    Value list = J(R"([
        {"type": "Pre", "name": "p1", "id": 7, "starttime": "2024-03-05 10:20:30", "stoptime": "2024-03-05 10:20:31",
         "runtime": 1, "logs": {"file": "L", "begin": 5}, "result": {"value": "passed", "data": [1]},
         "details": "kept", "own": true},
        {"logs": "text stays", "result": "x"}
    ])");
    Value parent = J(R"({"parents": [1], "sequence_number": 2, "fullid": "T1.s", "id": "2"})");
    Value out = reader._parse_processor(&list, &parent);
    ASSERT_EQ(out.size(), 2u);
    const Value& p1 = out.at(0);
    EXPECT_EQ(keys(p1), (std::vector<std::string>{"id", "result", "details", "own", "start_time", "stop_time",
                                                  "run_time", "log_file", "log_start", "log_size", "parent_id",
                                                  "parents", "result_reason", "result_data", "section_type",
                                                  "section_name", "section_id", "sequence_number", "fullid"}));
    // The reader's counter replaces the entry's id, while the entry's own id 7 becomes section_id.
    EXPECT_EQ(p1.at("id"), "1");
    // The entry's own keys such as details and own are kept ahead of the added ones.
    EXPECT_EQ(p1.at("section_id"), 7);
    EXPECT_EQ(p1.at("section_type"), "pre");
    EXPECT_EQ(p1.at("result"), "passed");
    EXPECT_EQ(p1.at("result_data"), J("[1]"));
    // Logs without size give -1.
    EXPECT_EQ(p1.at("log_size"), -1);
    EXPECT_EQ(p1.at("parents"), J("[1, 2]"));
    // fullid is the parent's fullid, a dot and section_id: "T1.s" and 7 give "T1.s.7".
    EXPECT_EQ(p1.at("fullid"), "T1.s.7");

    const Value& p2 = out.at(1);
    // A text logs value is kept under "logs" and no log keys are added.
    EXPECT_EQ(p2.at("logs"), "text stays");
    EXPECT_EQ(p2.at("result"), "");
    // Missing time, name and id fields become empty text, so the fullid ends with a bare dot.
    EXPECT_EQ(p2.at("start_time"), "");
    EXPECT_EQ(p2.at("section_name"), "");
    EXPECT_EQ(p2.at("section_id"), "");
    EXPECT_EQ(p2.at("fullid"), "T1.s.");
    // The returned records equal the report's list, which was changed in place.
    EXPECT_EQ(list, out);  // the report's own list holds the records

    // An empty list and a null pointer both give an empty result and take no number: the counter
    // stays at 2 from p1 and p2.
    Value empty = Value::array();
    EXPECT_TRUE(reader._parse_processor(&empty, &parent).empty());
    EXPECT_TRUE(reader._parse_processor(nullptr, &parent).empty());
    EXPECT_EQ(reader._sequence_number, 2);  // nothing numbered for empty lists
    Value not_maps = J(R"(["p"])");
    // A list entry that is not a mapping throws TypeError.
    EXPECT_THROW(reader._parse_processor(&not_maps, &parent), platform::TypeError);
}

// Records come in pre-order: pre processors before the section's children, post processors after
// them.
TEST_F(YamlReaderTest, TaskWalkNumbering) {
    // A task with one section that has a pre processor, a child and a post processor.
    Value task = section("Task", "t");
    task["id"] = "T1";
    Value s = section("Testcase", "tc");
    s["processors"] = {{"pre", Value::array({{{"name", "pre"}}})}, {"post", Value::array({{{"name", "post"}}})}};
    s["sections"] = Value::array({section("Step", "child")});
    task["sections"] = Value::array({s});
    // One task, one section, a pre, a child and a post processor give five records.
    Value list = reader._parse_script(task);
    ASSERT_EQ(list.size(), 5u);
    const char* names[] = {"t", "tc", "pre", "child", "post"};
    // The task gets parents [] and the section [1]; the processors and the child all hang under
    // the section as [1, 2].
    const char* parents[] = {"[]", "[1]", "[1, 2]", "[1, 2]", "[1, 2]"};
    const Value parent_ids[] = {nullptr, "1", "2", "2", "2"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(list.at(i).at("section_name"), names[i]);
        EXPECT_EQ(list.at(i).at("sequence_number"), i + 1);
        EXPECT_EQ(list.at(i).at("parents"), J(parents[i])) << i;
        EXPECT_EQ(list.at(i).at("parent_id"), parent_ids[i]) << i;
    }
    // The child has no id, so its name makes the last part of the fullid.
    EXPECT_EQ(list.at(3).at("fullid"), "T1.tc.child");
}

// A container gives no record of its own, only records for its sections; other types give their
// own record.
TEST_F(YamlReaderTest, ContainerTestsOfTheTwoWalks) {
    Value parent = J(R"({"parents": [], "sequence_number": 1, "fullid": "T1", "id": "1", "processors": {}})");
    // Task walk: "Task" exactly, or prejobplugin / postjobplugin / standalone in any case.
    for (const char* type : {"Task", "PreJobPlugin", "POSTJOBPLUGIN", "Standalone"}) {
        Value el = section(type, "c");
        el["sections"] = Value::array({section("Step", "s")});
        // The task walk treats these types as containers, so only the child "s" comes out.
        Value out = reader._flat_sections(el, &parent);
        ASSERT_EQ(out.size(), 1u) << type;
        EXPECT_EQ(out.at(0).at("section_name"), "s") << type;
    }
    // Lower-case "task", "TaskPlugin" and "Plugins" are no containers for the task walk, so the
    // element itself is the single record.
    for (const char* type : {"task", "TaskPlugin", "Plugins"}) {
        Value el = section(type, "c");
        Value out = reader._flat_sections(el, &parent);
        ASSERT_EQ(out.size(), 1u) << type;
        EXPECT_EQ(out.at(0).at("section_name"), "c") << type;
    }
    // Plugin walk: a type ending with "plugin" in any case, or standalone.
    for (const char* type : {"MyPlugin", "standalone", "TaskPLUGIN"}) {
        Value el = section(type, "c");
        el["sections"] = Value::array({section("Step", "s")});
        Value out = reader._flat_plugin_sections(el, &parent);
        ASSERT_EQ(out.size(), 1u) << type;
    }
    Value plugins = section("Plugins", "c");
    // "Plugins" does not end in "plugin", so it is its own record even in the plugin walk.
    EXPECT_EQ(reader._flat_plugin_sections(plugins, &parent).size(), 1u);
}

// A job plugin's own record comes first, then its section levels in pre-order.
TEST_F(YamlReaderTest, PluginRecordsAndContainers) {
    // A job plugin with a section level holding a further section level.
    Value plugin = section("PreJobPlugin", "Check");
    plugin["logfile"] = "JobLog";
    plugin["result"] = J(R"({"value": "failed"})");
    Value outer = section("Step", "outer");
    outer["sections"] = Value::array({section("Step", "inner")});
    plugin["sections"] = Value::array({outer});
    Value out = reader._parse_top_level_plugin(plugin);
    // Three records: the plugin, "outer" and "inner".
    ASSERT_EQ(out.size(), 3u);
    const Value& p = out.at(0);
    EXPECT_EQ(keys(p), (std::vector<std::string>{"start_time", "stop_time", "run_time", "section_name", "section_id",
                                                 "section_type", "log_file", "log_start", "log_size", "result",
                                                 "description", "parents", "parent_id", "fullid", "source_file",
                                                 "source_line", "sequence_number", "steps", "params", "extra",
                                                 "id"}));
    EXPECT_EQ(p.at("section_type"), "prejobplugin");
    // As with script records, the plugin record's result is empty text.
    EXPECT_EQ(p.at("result"), "");
    EXPECT_EQ(p.at("log_file"), "JobLog");
    // The plugin's fullid is its name; it has no parent.
    EXPECT_EQ(p.at("fullid"), "Check");
    EXPECT_EQ(p.at("parent_id"), nullptr);
    // Nesting numbers by sequence number: outer under the plugin [1], inner under outer [1, 2].
    EXPECT_EQ(out.at(1).at("parents"), J("[1]"));
    EXPECT_EQ(out.at(1).at("processors"), Value::object());
    EXPECT_EQ(out.at(2).at("parents"), J("[1, 2]"));
    EXPECT_EQ(out.at(2).at("parent_id"), "2");

    // A plugin whose own type is no container gives two records for itself.
    Value odd = section("Hook", "h");
    odd["sections"] = Value::array({section("Step", "s")});
    Value odd_out = reader._parse_top_level_plugin(odd);
    ASSERT_EQ(odd_out.size(), 3u);
    EXPECT_EQ(odd_out.at(1).at("section_name"), "h");
    EXPECT_EQ(odd_out.at(1).at("parent_id"), odd_out.at(0).at("id"));

    // A container level: its pre processors are not read, its post processors follow its
    // sub-levels and hang under its parent.
    Value container = section("Standalone", "c");
    container["processors"] = {{"pre", Value::array({{{"name", "ignored"}}})},
                               {"post", Value::array({{{"name", "after"}}})}};
    container["sections"] = Value::array({section("Step", "s")});
    Value holder = section("PostJobPlugin", "Collect");
    holder["sections"] = Value::array({container});
    Value c_out = reader._parse_top_level_plugin(holder);
    // Three records: the holder plugin, "s" and "after".
    ASSERT_EQ(c_out.size(), 3u);
    EXPECT_EQ(c_out.at(1).at("section_name"), "s");
    EXPECT_EQ(c_out.at(2).at("section_name"), "after");
    // With no record of its own, the container's post processor is given the plugin's id as
    // parent_id.
    EXPECT_EQ(c_out.at(2).at("parent_id"), c_out.at(0).at("id"));
}

// Job plugins without sections give script entries that take no number, so the task's first record
// is still "1".
TEST_F(YamlReaderTest, JobPluginsWithoutSectionsTakeNoNumber) {
    Value r = base_report();
    Value quiet = {{"name", "Quiet"}, {"summary", J(R"({"total": 0})")}};
    Value empty_summary = {{"logfile", "JobLog"}, {"summary", Value::object()}, {"sections", Value::array()}};
    Value with = section("PostJobPlugin", "Loud");
    with["sections"] = Value::array({section("Step", "s")});
    // "post" is inserted before "pre", yet pre plugins come first and post plugins last in the
    // scripts.
    r["plugins"] = {{"post", Value::array({with})}, {"pre", Value::array({quiet, empty_summary})}};
    Value task = section("Task", "t");
    task["id"] = "T1";
    task["summary"] = J(R"({"passed": 0, "total": 0})");
    task["pluginsummary"] = J(R"({"passed": 3})");
    r["tasks"] = Value::array({task});
    reader._parse_job(r);
    const Value& s = scripts();
    ASSERT_EQ(s.size(), 4u);
    // A plugin without sections gets a meta naming it by its name, and its summary is parsed into
    // counters.
    EXPECT_EQ(s.at(0), J(R"({"meta": {"task_id": "Quiet", "name": "", "path": ""},
        "summary": {"pass":0,"passx":0,"fail":0,"skip":0,"unknown":0,"block":0,"abort":0,"error":0,
                    "success_rate":0,"never_run":0,"total_tasks":0,"applicable_tasks":0}})"));
    // Without a name the meta uses the logfile as its name; an empty summary mapping gives no
    // summary entry.
    EXPECT_EQ(s.at(1), J(R"({"meta": {"task_id": "", "name": "JobLog", "path": ""}})"));
    EXPECT_EQ(s.at(2).at("sections").at(0).at("id"), "1");       // the task takes the first number
    // The task's own summary counts nothing, so its pluginsummary gives pass 3.
    EXPECT_EQ(s.at(2).at("summary").at("pass"), 3);               // task pluginsummary fallback
    EXPECT_EQ(s.at(3).at("sections").at(0).at("id"), "2");       // post plugins come last
    // Task script entries hold meta, sections and summary in this order.
    EXPECT_EQ(keys(s.at(2)), (std::vector<std::string>{"meta", "sections", "summary"}));
}

// A report without tasks or plugins still writes all three entries and builds an empty index.
TEST_F(YamlReaderTest, EmptyReportGivesEmptyScripts) {
    parse_report(base_report());
    // The top-level entries are written in this order.
    EXPECT_EQ(keys(reader.results), (std::vector<std::string>{"meta", "summary", "scripts"}));
    EXPECT_EQ(scripts(), Value::array());
    EXPECT_NE(reader.meta, nullptr);
    EXPECT_EQ(reader.sections_dict->size(), 0u);
}

// Each malformed part of the walk must throw some platform::Error.
TEST_F(YamlReaderTest, WalkFailures) {
    struct Case {
        const char* what;
        std::function<void(Value&)> change;
    } cases[] = {
        {"plugins is null", [](Value& r) { r["plugins"] = nullptr; }},
        {"pre is a number", [](Value& r) { r["plugins"] = {{"pre", 3}}; }},
        {"tasks is a mapping", [](Value& r) { r["tasks"] = {{"a", 1}}; }},
        {"task is a text", [](Value& r) { r["tasks"] = Value::array({"t"}); }},
        {"task without summary", [](Value& r) { r["tasks"] = Value::array({section("Task", "t")}); r["tasks"][0]["id"] = "T"; }},
        {"task without type", [](Value& r) {
             Value t = section("Task", "t");
             t.erase("type");
             t["id"] = "T";
             t["summary"] = Value::object();
             r["tasks"] = Value::array({t});
         }},
        {"sections is a text", [](Value& r) {
             Value t = section("Task", "t");
             t["id"] = "T";
             t["summary"] = Value::object();
             t["sections"] = "abc";
             r["tasks"] = Value::array({t});
         }},
        {"processors is null", [](Value& r) {
             Value t = section("Task", "t");
             t["id"] = "T";
             t["summary"] = Value::object();
             t["processors"] = nullptr;
             r["tasks"] = Value::array({t});
         }},
        {"job plugin with sections but no name", [](Value& r) {
             Value p = section("PreJobPlugin", "x");
             p.erase("name");
             p["sections"] = Value::array({section("Step", "s")});
             r["plugins"] = {{"pre", Value::array({p})}};
         }},
    };
    for (const auto& c : cases) {
        Value r = base_report();
        c.change(r);
        EXPECT_THROW(reader._parse_job(r), platform::Error) << c.what;
    }
}

// ---------------------------------------------------------------------------------------
// The small fixture, both file forms: numbering written out by hand

struct Expected {
    // One row per expected record, all compared as text or parsed JSON.
    const char* id;
    const char* section_type;
    const char* section_id;
    // Written as JSON text and parsed for the comparison.
    const char* parents;
    const char* parent_id;  // nullptr: none
    const char* fullid;
};

// Every record of the small job, in pre-order.
const Expected SMALL_JOB[] = {
    {"1", "prejobplugin", "DeviceCheck", "[]", nullptr, "DeviceCheck"},
    {"2", "pluginstep", "connect_all", "[1]", "1", "DeviceCheck.connect_all"},
    {"3", "testscript", "Task-1", "[]", nullptr, "Task-1"},
    {"4", "pretaskplugin", "prepare", "[3]", "3", "prepare"},
    {"5", "pluginstep", "load testbed", "[3, 4]", "4", "prepare.load testbed"},
    {"6", "processor", "setup_env", "[3]", "3", "Task-1.setup_env"},
    {"7", "commonsetup", "common_setup", "[3]", "3", "Task-1.common_setup"},
    {"8", "subsection", "connect", "[3, 7]", "7", "Task-1.common_setup.connect"},
    {"9", "subsection", "configure", "[3, 7]", "7", "Task-1.common_setup.configure"},
    {"10", "testcase", "ClockTest", "[3]", "3", "Task-1.ClockTest"},
    {"11", "processor", "pre-1", "[3, 10]", "10", "Task-1.ClockTest.pre-1"},
    {"12", "step", "show clock", "[3, 10]", "10", "Task-1.ClockTest.step-1"},
    {"13", "step", "verify", "[3, 10, 12]", "12", "Task-1.ClockTest.step-1.verify"},
    {"14", "processor", "collect_logs", "[3, 10]", "10", "Task-1.ClockTest.collect_logs"},
    {"15", "commoncleanup", "common_cleanup", "[3]", "3", "Task-1.common_cleanup"},
    {"16", "processor", "report_result", "[3]", "3", "Task-1.report_result"},
    {"17", "testscript", "Task-2", "[]", nullptr, "Task-2"},
    {"18", "testcase", "PingTest", "[17]", "17", "Task-2.PingTest"},
    {"19", "step", "ping", "[17, 18]", "18", "Task-2.PingTest.ping"},
    {"20", "postjobplugin", "ArchiveCollector", "[]", nullptr, "ArchiveCollector"},
    {"21", "pluginstep", "gather", "[20]", "20", "ArchiveCollector.gather"},
    {"22", "processor", "upload", "[20]", "20", "ArchiveCollector.upload"},
};

// Flattens the sections of all five scripts in order and compares them with SMALL_JOB row by row;
// that the sequence numbers run from 1 to 22 across scripts shows one counter numbers the whole
// job.
void check_small_job(const YamlResultParser& reader) {
    const Value& scripts = reader.results.at("scripts");
    ASSERT_EQ(scripts.size(), 5u);
    // The pre plugin gives 2 records, the sectionless plugin 0, the two tasks 14 and 3, the post
    // plugin 3, which adds up to 22.
    const std::size_t per_script[] = {2, 0, 14, 3, 3};
    std::vector<const Value*> records;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        const Value& s = scripts.at(i);
        // A script entry without sections counts as zero records.
        const std::size_t n = s.contains("sections") ? s.at("sections").size() : 0;
        EXPECT_EQ(n, per_script[i]) << "script " << i;
        if (n != 0) {
            for (const auto& r : s.at("sections")) records.push_back(&r);
        }
    }
    // The plugin meta takes its name from the logfile.
    EXPECT_EQ(scripts.at(0).at("meta"), J(R"({"task_id": "DeviceCheck", "name": "JobLog.plugins", "path": ""})"));
    EXPECT_EQ(scripts.at(1).at("meta"), J(R"({"task_id": "Telemetry", "name": "", "path": ""})"));
    EXPECT_TRUE(scripts.at(1).contains("summary"));
    EXPECT_EQ(scripts.at(2).at("meta"),
              J(R"({"task_id": "Task-1", "name": "clock_check.py", "path": "/home/jdoe/scripts"})"));
    EXPECT_EQ(scripts.at(3).at("meta"), J(R"({"task_id": "Task-2", "name": "ping_check.py", "path": ""})"));
    EXPECT_EQ(scripts.at(2).at("summary").at("fail"), 1);
    EXPECT_EQ(scripts.at(3).at("summary").at("pass"), 1);

    ASSERT_EQ(records.size(), std::size(SMALL_JOB));
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Value& r = *records[i];
        const Expected& e = SMALL_JOB[i];
        SCOPED_TRACE(e.fullid);
        EXPECT_EQ(r.at("id"), e.id);
        EXPECT_EQ(r.at("sequence_number"), i + 1);
        EXPECT_EQ(r.at("section_type"), e.section_type);
        EXPECT_EQ(r.at("section_id"), e.section_id);
        EXPECT_EQ(r.at("parents"), J(e.parents));
        if (e.parent_id == nullptr) {
            // value() with a null default makes a missing parent_id and a null one pass alike.
            EXPECT_EQ(r.value("parent_id", Value()), nullptr);
        } else {
            EXPECT_EQ(r.at("parent_id"), e.parent_id);
        }
        EXPECT_EQ(r.at("fullid"), e.fullid);
    }
    // A few values carried from the report.
    const Value& clock = *records[9];
    EXPECT_EQ(clock.at("result"), "failed");
    EXPECT_EQ(clock.at("result_reason"), "clock drift above threshold");
    EXPECT_EQ(clock.at("result_data"), J(R"({"drift_ms": 1532})"));
    EXPECT_EQ(clock.at("testcase_type"), "smoke");
    EXPECT_EQ(clock.at("source_line"), 40);
    EXPECT_EQ(records[6]->at("description"), "V\u00e9rifie la connexion");
    // Index 13 is collect_logs, id 14, and index 3 is prepare, id 4.
    EXPECT_FALSE(records[13]->contains("log_file"));  // collect_logs has no logs
    EXPECT_EQ(records[3]->at("source_file"), "/opt/tesmar/plugins/prepare.py");
    EXPECT_EQ(reader.results.at("meta").at("exec_host"), "harbor");
    EXPECT_EQ(reader.results.at("meta").at("result_id"), "20240305101500");
    // The unquoted start time in the fixture carries a fraction and a zone, hence the six-digit
    // fraction and the +00:00 offset.
    EXPECT_EQ(reader.results.at("meta").at("start_time"), "2024-03-05T10:15:00.250000+00:00");
    EXPECT_EQ(reader.results.at("summary").at("total_tasks"), 2);
    EXPECT_EQ(reader.results.at("summary").at("applicable_tasks"), 2);
    // The base parse indexed every record by its id.
    ASSERT_TRUE(reader.sections_dict.has_value());
    // The base parse indexes every record, plugin records included: 22 entries.
    EXPECT_EQ(reader.sections_dict->size(), std::size(SMALL_JOB));
}

// The same checks hold whichever of the two file forms the fixture writes.
TEST_F(YamlReaderTest, SmallJobFromJson) {
    const auto job = tesmar::testsupport::make_small_job();
    parse_file("results.json", job.results_json());
    check_small_job(reader);
}

TEST_F(YamlReaderTest, SmallJobFromYamlGivesTheSameTree) {
    const auto job = tesmar::testsupport::make_small_job();
    parse_file("results.yaml", job.results_yaml());
    check_small_job(reader);

    // A second archive reads the JSON form so the two whole trees can be compared.
    testsupport::DirectoryArchive other(fs::temp_directory_path() / "no-such-archive.zip");
    write(other.dir / "results.json", job.results_json());
    YamlResultParser from_json(other);
    platform::async::run_sync(from_json.async_parse());
    Value a = reader.results, b = from_json.results;
    // archive_location is blanked in both copies, so the comparison covers only what comes from
    // the report.
    a["meta"]["archive_location"] = b["meta"]["archive_location"] = "";
    EXPECT_EQ(a.dump(), b.dump());
}

// ---------------------------------------------------------------------------------------
// File choice and loading failures

TEST_F(YamlReaderTest, JsonIsPreferredWhenBothFilesExist) {
    // Both files exist and differ in name; the JSON one is read.
    Value json_report = base_report();
    json_report["name"] = "from-json";
    write(archive.dir / "results.yaml", "report: {name: from-yaml}\n");
    parse_report(json_report);
    EXPECT_EQ(meta().at("job"), "from-json");
}

// With neither file present the parse throws NotFoundError.
TEST_F(YamlReaderTest, NeitherFile) {
    try {
        platform::async::run_sync(reader.async_parse());
        FAIL() << "parse succeeded";
    } catch (const platform::NotFoundError& e) {
        EXPECT_STREQ(e.what(), "Cannot find results.json or reuslts.yaml");
    }
    // Nothing is written to results before the file is found.
    EXPECT_TRUE(reader.results.empty());
}

// Load failures are ParseError; documents that load but lack the expected shape fail as KeyError
// or TypeError instead.
TEST_F(YamlReaderTest, BadDocuments) {
    const std::string good_yaml = "report:\n  name: j\n  id: JOB-1234567\n  submitter: s\n  runtime: 1\n"
                                  "  starttime: x\n  stoptime: y\n  summary: {}\n";
    struct Case {
        const char* what;
        const char* file;
        std::string text;
        // The flag that picks which exception each case must throw.
        bool parse_error;  // else a key or type failure
    } cases[] = {
        {"malformed JSON (no fallback to YAML)", "results.json", "{\"report\": ", true},
        {"JSON list document", "results.json", "[1, 2]", false},
        {"no report", "results.json", R"({"other": {}})", false},
        {"report is a list", "results.json", R"({"report": []})", false},
        {"empty YAML", "results.yaml", "", false},
        {"two YAML documents", "results.yaml", good_yaml + "---\n" + good_yaml, true},
        {"unknown YAML tag", "results.yaml", "report: !!python/object:os.system {name: x}\n", true},
        {"local YAML tag", "results.yaml", "report: !job {name: x}\n", true},
        {"alias bomb", "results.yaml",
         "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
         "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
         "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
         "g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\nreport: {name: *g}\n",
         true},
    };
    // A fresh archive per case, so no file from an earlier case is present.
    for (const auto& c : cases) {
        testsupport::DirectoryArchive a(fs::temp_directory_path() / "no-such-archive.zip");
        // A valid YAML file sits next to each JSON case, so a JSON failure shows the reader does
        // not fall back to the YAML file.
        if (std::string(c.file) == "results.json") write(a.dir / "results.yaml", good_yaml);
        write(a.dir / c.file, c.text);
        YamlResultParser r(a);
        // Any exception other than the expected kinds escapes and fails the test.
        if (c.parse_error) {
            EXPECT_THROW(platform::async::run_sync(r.async_parse()), platform::ParseError) << c.what;
        } else {
            try {
                platform::async::run_sync(r.async_parse());
                ADD_FAILURE() << c.what << ": parse succeeded";
            } catch (const platform::KeyError&) {
            } catch (const platform::TypeError&) {
            }
        }
    }
}

// Meta, summary and scripts are built in that order; a failure in the summary leaves meta written
// and nothing after it.
TEST_F(YamlReaderTest, FailingStepKeepsEarlierEntries) {
    Value r = base_report();
    r.erase("summary");
    EXPECT_THROW(parse_report(r), platform::KeyError);
    EXPECT_TRUE(reader.results.contains("meta"));
    EXPECT_FALSE(reader.results.contains("summary"));
    EXPECT_FALSE(reader.results.contains("scripts"));
}

}  // namespace

// Section types are lower-cased as Unicode text, not only ASCII.
TEST_F(YamlReaderTest, SectionTypesLowerCaseAsTextDoes) {
    Value parent = J(R"({"parents": [1], "sequence_number": 4, "fullid": "T1", "id": "4"})");
    Value s = reader._parse_section(section("\xc3\x84NDERUNG-\xc4\xb0", "x"), &parent);
    // Non-ASCII capitals are lowered too, and the lowered text can hold more bytes than the input.
    EXPECT_EQ(s.at("section_type"), "\xc3\xa4nderung-i\xcc\x87");
}
