// The device-clean reader on reports written at test time: numbering of tasks, devices and
// steps, the single-task form, job facts and counters as loaded, the task total, the steps it
// drops or keeps half-read, bad documents, and a generated archive read through the archive.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_clean.hpp"
#include "jobgen.hpp"
#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "support/temp.hpp"
#include "tesmar/log/commands/archive.hpp"
#include "tesmar/log/commands/parser/florrin_reader/florrin_reader.hpp"
#include "tesmar/log/commands/parser/directory_archive.hpp"

namespace {

namespace fs = std::filesystem;
namespace tg = tesmar::testsupport;
using tesmar::log::commands::archive::Archive;
using tesmar::log::commands::parser::ReaderOptions;
using tesmar::log::commands::parser::florrin_reader::FlorrinReader;
using Value = nlohmann::ordered_json;

// Parses a JSON literal into an ordered_json value, so expected records can be written inline.
// ordered_json keeps insertion order, which the key-order checks below rely on.
Value J(const char* text) { return Value::parse(text); }

// Collects an object's keys in iteration order. With ordered_json that is insertion order, so
// comparing the returned vector checks both which keys the reader wrote and the order it wrote
// them in.
std::vector<std::string> keys(const Value& m) {
    std::vector<std::string> k;
    for (auto it = m.begin(); it != m.end(); ++it) k.push_back(it.key());
    return k;
}

// begin_lines is always 0 and size_lines always 1. The reader writes them as log_start_line and
// log_size_line on tasks and devices, but as log_line_start and log_line_size on steps.
Value logfile(const std::string& name, int begin = 0, int size = 10) {
    return {{"name", name}, {"begin", begin}, {"size", size}, {"begin_lines", 0}, {"size_lines", 1}};
}

// Start, stop, run time and result, which every task, device and step carries. Removing stoptime,
// runtime or result from a step makes the whole read throw KeyError.
Value timed(const char* result = "passed") {
    return {{"starttime", "2024-03-05 10:00:01"}, {"stoptime", "2024-03-05 10:00:02"}, {"runtime", 1.0},
            {"result", result}};
}

// A step is a name plus the timed facts and a log file. The reader takes the record's name from
// the `name` field, not from the key the step is stored under.
Value step(const std::string& name) {
    Value s = {{"name", name}};
    s.update(timed());
    s["logfile"] = logfile("TaskLog.x");
    return s;
}

// A device with the named steps (none: no `steps` key).
Value device(const std::vector<std::string>& steps) {
    // A device is the timed facts and a log file, with steps added only when some are named.
    Value d = timed();
    d["logfile"] = logfile("TaskLog.x");
    // An empty list leaves `steps` out instead of writing an empty mapping, so the device yields
    // only its own testcase record.
    if (!steps.empty()) {
        Value m = Value::object();
        // Keys are k1, k2, ... in the given order. The ordered map keeps that order, and the
        // reader numbers the steps in it.
        for (std::size_t i = 0; i < steps.size(); ++i) m["k" + std::to_string(i + 1)] = step(steps[i]);
        d["steps"] = m;
    }
    return d;
}

// The summary's total of 99 is ignored by the reader, which derives total_tasks from pass + fail.
// With the default arguments a task therefore reports 1.
Value task(const Value& devices, int pass = 1, int fail = 0) {
    Value t = timed();
    t["logfile"] = logfile("TaskLog.x");
    t["devices"] = devices;
    t["summary"] = {{"pass", pass}, {"fail", fail}, {"total", 99}};
    return t;
}

// The job level holds the initinfo facts, the job times, and a summary whose total of 5 differs
// from pass 3 + fail 1.
Value report(const Value& tasks) {
    Value r = J(R"({"initinfo": {"resultid": "R-1", "submitter": "me", "cli": "clean all", "host": "harbor"},
                    "starttime": "2024-03-05 10:00:00", "stoptime": "2024-03-05 10:05:00", "runtime": 300.0,
                    "summary": {"pass": 3, "fail": 1, "total": 5}})");
    // A null argument leaves out the tasks key, which selects the single-task form. To get an
    // explicit `tasks: null`, tests append that text by hand.
    if (!tasks.is_null()) r["tasks"] = tasks;
    return r;
}

// The tests write the report into archive.dir and the reader finds it there. The archive's zip
// path is never created, so archive_location names a file that does not exist.
class FlorrinReaderTest : public ::testing::Test {
protected:
    // archive is declared before reader, so it is fully constructed before the reader is given it.
    FlorrinReaderTest() : archive(fs::temp_directory_path() / "no-such-archive.zip"), reader(archive) {}

    void parse_text(const std::string& text) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the parse starts. trunc makes each call replace the previous report.
        std::ofstream(archive.dir / "CleanResultsDetails.yaml", std::ios::binary | std::ios::trunc) << text;
        // run_sync drives the parse to its end and lets its errors escape, which is why tests can
        // wrap parse in EXPECT_THROW.
        platform::async::run_sync(reader.async_parse());
    }
    // Tests that need shapes the builders cannot express, such as a null tasks value or keys that
    // are not text, call parse_text directly.
    void parse(const Value& doc) { parse_text(tg::to_yaml(doc)); }
    // at() throws when the entry is missing, so a test that expects a section the reader never
    // wrote fails loudly instead of reading null.
    const Value& meta() const { return reader.results.at("meta"); }
    const Value& scripts() const { return reader.results.at("scripts"); }
    // Every section record of every script, in order.
    std::vector<Value> sections() const {
        // Flattens the script lists in script order, so index i lines up with the global sequence
        // numbering that spans all tasks.
        std::vector<Value> all;
        for (const auto& s : scripts()) {
            for (const auto& r : s.at("sections")) all.push_back(r);
        }
        return all;
    }

    testsupport::DirectoryArchive archive;
    FlorrinReader reader;
};

// ---------------------------------------------------------------------------------------
// Tasks, devices and steps

TEST_F(FlorrinReaderTest, TasksDevicesAndStepsAreNumberedInPreOrderAcrossTasks) {
    // Pre-order numbering gives A=1, A1=2, s1=3, s2=4, A2=5, B=6, B1=7. B1's parent is therefore
    // 6, which shows that numbers continue across tasks instead of restarting.
    Value tasks = Value::object();
    tasks["A"] = task({{"A1", device({"s1", "s2"})}, {"A2", device({})}});
    tasks["B"] = task({{"B1", device({})}});
    parse(report(tasks));

    // The top level holds exactly meta, scripts and summary, in that order.
    EXPECT_EQ(keys(reader.results), (std::vector<std::string>{"meta", "scripts", "summary"}));
    ASSERT_EQ(scripts().size(), 2u);
    // task_id and name are both the task's key, and path is empty.
    EXPECT_EQ(scripts()[0].at("meta"), J(R"({"task_id": "A", "name": "A", "path": ""})"));
    EXPECT_EQ(keys(scripts()[0]), (std::vector<std::string>{"meta", "sections", "summary"}));

    // parent_id is the text id of the nearest enclosing record, or null for a task. parents lists
    // the integer sequence numbers of all ancestors, outermost first.
    struct Want {
        const char* name;
        const char* type;
        Value parent_id;
        Value parents;
    } want[] = {
        {"A", "testscript", nullptr, J("[]")}, {"A1", "testcase", "1", J("[1]")}, {"s1", "step", "2", J("[1, 2]")},
        {"s2", "step", "2", J("[1, 2]")},      {"A2", "testcase", "1", J("[1]")}, {"B", "testscript", nullptr, J("[]")},
        {"B1", "testcase", "6", J("[6]")},
    };
    const auto all = sections();
    ASSERT_EQ(all.size(), std::size(want));
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        const Value& r = all[i];
        EXPECT_EQ(r.at("section_name"), want[i].name);
        EXPECT_EQ(r.at("section_id"), want[i].name);
        EXPECT_EQ(r.at("section_type"), want[i].type);
        // sequence_number is an integer, and id is the same number as text.
        EXPECT_EQ(r.at("sequence_number"), static_cast<int>(i + 1));
        EXPECT_EQ(r.at("id"), std::to_string(i + 1));
        EXPECT_EQ(r.at("parent_id"), want[i].parent_id);
        EXPECT_EQ(r.at("parents"), want[i].parents);
    }
    // Each level's keys in their own order; the line pair is named apart on steps.
    EXPECT_EQ(keys(all[0]),
              (std::vector<std::string>{"start_time", "stop_time", "run_time", "section_name", "section_id",
                                        "section_type", "log_file", "log_start", "log_size", "log_start_line",
                                        "log_size_line", "result", "description", "parent_id", "parents",
                                        "source_file", "source_line", "sequence_number", "id"}));
    // Devices put parent_id first and order the rest differently from tasks.
    EXPECT_EQ(keys(all[1]),
              (std::vector<std::string>{"parent_id", "start_time", "stop_time", "run_time", "result", "parents",
                                        "sequence_number", "id", "section_id", "section_name", "section_type",
                                        "description", "log_file", "log_start", "log_size", "log_start_line",
                                        "log_size_line", "source_file", "source_line"}));
    // Steps use the names log_line_start and log_line_size, and put section_type last.
    EXPECT_EQ(keys(all[2]),
              (std::vector<std::string>{"start_time", "stop_time", "run_time", "result", "sequence_number", "id",
                                        "section_name", "section_id", "parent_id", "parents", "log_file",
                                        "log_start", "log_size", "log_line_start", "log_line_size", "source_file",
                                        "source_line", "section_type"}));
    // source_line is the integer 0 on tasks and devices but empty text on steps.
    EXPECT_EQ(all[0].at("source_line"), 0);
    EXPECT_EQ(all[1].at("source_line"), 0);
    EXPECT_EQ(all[2].at("source_line"), "");
    // Every record is indexed by its id.
    ASSERT_TRUE(reader.sections_dict);
    EXPECT_EQ(reader.sections_dict->size(), 7u);
    EXPECT_EQ(reader.get_section("3")->data.at("section_name"), "s1");
}

TEST_F(FlorrinReaderTest, AReportWithoutTasksIsOneTaskNamedAfterItsTestbed) {
    // A truthy testbed_name is used as loaded, whether it is text or a nonzero number. An empty,
    // null, zero or absent value falls back to __dummy_testbed.
    struct Case {
        const char* initinfo_extra;  // merged into initinfo
        Value name;
    } cases[] = {
        {R"({"testbed_name": "lab-tb1"})", "lab-tb1"},
        {R"({"testbed_name": 12})", 12},
        {R"({"testbed_name": ""})", "__dummy_testbed"},
        {R"({"testbed_name": null})", "__dummy_testbed"},
        {R"({"testbed_name": 0})", "__dummy_testbed"},
        {R"({})", "__dummy_testbed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initinfo_extra);
        testsupport::DirectoryArchive archive(fs::temp_directory_path() / "no-such-archive.zip");
        FlorrinReader reader(archive);
        // With no tasks key, the logfile, result and devices set at the top level make the whole
        // document read as one task.
        Value doc = report(nullptr);
        doc["initinfo"].update(J(c.initinfo_extra));
        doc["logfile"] = logfile("TaskLog.x");
        doc["result"] = "passed";
        doc["devices"] = {{"D1", device({"s1"})}};
        std::ofstream(archive.dir / "CleanResultsDetails.yaml") << tg::to_yaml(doc);
        platform::async::run_sync(reader.async_parse());

        const Value& scripts = reader.results.at("scripts");
        ASSERT_EQ(scripts.size(), 1u);
        EXPECT_EQ(scripts[0].at("meta").at("task_id"), c.name);
        EXPECT_EQ(scripts[0].at("meta").at("name"), c.name);
        const Value& top = scripts[0].at("sections")[0];
        EXPECT_EQ(top.at("section_id"), c.name);
        EXPECT_EQ(top.at("section_name"), c.name);
        // The task's facts are the document's own top level.
        EXPECT_EQ(top.at("start_time"), "2024-03-05 10:00:00");
        EXPECT_EQ(top.at("run_time"), 300.0);
        // The three sections are the task, D1 and step s1.
        EXPECT_EQ(scripts[0].at("sections").size(), 3u);
        // 4 is the document summary's pass 3 + fail 1, not its total of 5, because the document's
        // summary also serves as the task's.
        EXPECT_EQ(scripts[0].at("summary").at("total_tasks"), 4);
    }
}

TEST_F(FlorrinReaderTest, TasksPresentButEmptyGiveNoScriptsAndNullFailsTheRead) {
    // An empty mapping, an empty list and an empty string each give an empty scripts array without
    // error.
    for (const char* empty : {"{}", "[]", "\"\""}) {
        testsupport::DirectoryArchive archive(fs::temp_directory_path() / "no-such-archive.zip");
        FlorrinReader reader(archive);
        std::ofstream(archive.dir / "CleanResultsDetails.yaml") << tg::to_yaml(report(J(empty)));
        platform::async::run_sync(reader.async_parse());
        EXPECT_EQ(reader.results.at("scripts"), Value::array()) << empty;
    }
    // Only a null tasks value throws TypeError.
    EXPECT_THROW(parse_text(tg::to_yaml(report(nullptr)) + "tasks: null\n"), platform::TypeError);
}

// YAML loads these keys as an integer, a boolean and a timestamp. The reader copies them into
// task_id, name and section_id without turning them into text.
TEST_F(FlorrinReaderTest, KeysThatAreNotTextAreCopiedAsLoaded) {
    // Integer task key, boolean device key, timestamp device key, integer step keys (unused).
    const std::string text = tg::to_yaml(report(nullptr)) +
                             "tasks:\n"
                             "  7:\n" +
                             "    starttime: 2024-03-05 10:00:01\n    stoptime: 2024-03-05 10:00:02\n    runtime: 1\n"
                             "    result: passed\n"
                             "    logfile: {name: TaskLog.7, begin: 0, size: 5, begin_lines: 0, size_lines: 1}\n"
                             "    summary: {pass: 1, fail: 1}\n"
                             "    devices:\n"
                             "      true:\n"
                             "        starttime: x\n        stoptime: y\n        runtime: 1\n        result: passed\n"
                             "        logfile: {name: TaskLog.7, begin: 0, size: 5, begin_lines: 0, size_lines: 1}\n"
                             "        steps:\n"
                             "          1: {name: 2024-03-05 10:00:03, starttime: a, stoptime: b, runtime: 1, "
                             "result: passed, logfile: {name: L, begin: 0, size: 1, begin_lines: 0, size_lines: 1}}\n"
                             "      2024-03-05 10:00:00:\n"
                             "        starttime: x\n        stoptime: y\n        runtime: 1\n        result: failed\n"
                             "        logfile: {name: TaskLog.7, begin: 0, size: 5, begin_lines: 0, size_lines: 1}\n";
    // Step key 1 is not used for naming; only the step's `name` is.
    parse_text(text);
    const Value& script = scripts()[0];
    EXPECT_EQ(script.at("meta").at("task_id"), 7);
    EXPECT_EQ(script.at("meta").at("name"), 7);
    const auto all = sections();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].at("section_id"), 7);
    EXPECT_EQ(all[1].at("section_id"), true);
    // A timestamp, whether a step name or a device key, comes out as text in the form it was
    // written.
    EXPECT_EQ(all[2].at("section_name"), "2024-03-05 10:00:03");
    EXPECT_EQ(all[3].at("section_id"), "2024-03-05 10:00:00");
    // run_time keeps the loaded integer 1 and is not turned into a float.
    EXPECT_EQ(all[0].at("run_time"), 1);
    // 2 is pass 1 + fail 1.
    EXPECT_EQ(script.at("summary").at("total_tasks"), 2);
}

// ---------------------------------------------------------------------------------------
// Steps that cannot be read whole

TEST_F(FlorrinReaderTest, AStepWithoutANameIsDroppedAndTheNextTakesItsNumber) {
    // s2 loses its name, s3 loses its log file, E's steps are a list rather than a mapping, and D
    // gets a fourth entry that is plain text.
    Value d = device({"s1", "s2", "s3"});
    d["steps"]["k2"].erase("name");
    d["steps"]["k3"].erase("logfile");
    Value d2 = device({});
    d2["steps"] = J(R"(["not", "a", "mapping"])");
    Value tasks = {{"T", task({{"D", d}, {"E", d2}, {"F", device({"f1"})}})}};
    // Added after the task is built, at the end of D's ordered steps, so it is read after s3 and
    // dropped because it is not a mapping.
    tasks["T"]["devices"]["D"]["steps"]["k4"] = "not a step";
    parse(report(tasks));

    const auto all = sections();
    std::vector<std::string> names;
    for (const auto& r : all) names.push_back(r.at("section_name").get<std::string>());
    // Nameless s2 and text k4 are dropped, and E contributes only its testcase record because its
    // steps are not a mapping.
    EXPECT_EQ(names, (std::vector<std::string>{"T", "D", "s1", "s3", "E", "F", "f1"}));
    // Dropped steps use up no sequence number, so the numbering has no gaps.
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].at("sequence_number"), static_cast<int>(i + 1));
    // A step without its log file keeps its number and parents but has no log keys.
    EXPECT_EQ(keys(all[3]), (std::vector<std::string>{"start_time", "stop_time", "run_time", "result",
                                                      "sequence_number", "id", "section_name", "section_id",
                                                      "parent_id", "parents"}));
    // T is 1 and D is 2.
    EXPECT_EQ(all[3].at("parents"), J("[1, 2]"));
}

// Removing stoptime, runtime or result from the first step throws KeyError, yet results already
// holds the tree read so far.
TEST_F(FlorrinReaderTest, AStepMissingItsEndFailsTheWholeRead) {
    for (const char* missing : {"stoptime", "runtime", "result"}) {
        SCOPED_TRACE(missing);
        testsupport::DirectoryArchive archive(fs::temp_directory_path() / "no-such-archive.zip");
        FlorrinReader reader(archive);
        Value d = device({"s1", "s2"});
        d["steps"]["k1"].erase(missing);
        std::ofstream(archive.dir / "CleanResultsDetails.yaml") << tg::to_yaml(report({{"T", task({{"D", d}})}}));
        EXPECT_THROW(platform::async::run_sync(reader.async_parse()), platform::KeyError);
        // The half-read step was kept without a number; the next one took the number.
        const Value& kept = reader.results.at("scripts")[0].at("sections");
        // The four records are T, D, the half-read s1 and s2.
        ASSERT_EQ(kept.size(), 4u);
        // s1 got its start_time but no id. s2 took id "3", the number s1 would have had.
        EXPECT_FALSE(kept[2].contains("id"));
        EXPECT_EQ(kept[2].at("start_time"), "2024-03-05 10:00:01");
        EXPECT_EQ(kept[3].at("id"), "3");
    }
}

// ---------------------------------------------------------------------------------------
// Job facts and counters

TEST_F(FlorrinReaderTest, JobFactsAreCopiedAsLoadedInTheirOrder) {
    // An empty tasks mapping gives no scripts, so only the job facts are under test. Comparing
    // dumps checks key order and value types as well as values.
    Value doc = report(Value::object());
    // user is copied as null, resultid stays an integer, and the unknown key `other` does not
    // appear in meta.
    doc["initinfo"]["user"] = nullptr;
    doc["initinfo"]["testbed_name"] = "lab-tb1";
    doc["initinfo"]["resultid"] = 42;
    doc["initinfo"]["other"] = "ignored";
    parse(doc);
    Value expected = J(R"({"suite_name": "", "result_id": 42, "result_format": "florrin", "submitter": "me",
        "user": null, "cli": "clean all", "start_time": "2024-03-05 10:00:00", "stop_time": "2024-03-05 10:05:00",
        "run_time": 300.0, "testbed": "lab-tb1", "kav_tree": "", "exec_host": "harbor", "archive_location": "",
        "related_id": "N/A", "component": "N/A", "branch": "N/A", "created_by": "", "job": "", "meta_info": {}})");
    // archive_location is the archive's file path as text.
    expected["archive_location"] = archive.file.string();
    EXPECT_EQ(meta().dump(), expected.dump());
}

// submitter turns empty, null, false and 0 into "" but keeps 5. user is "" when absent and keeps
// 0. testbed stays null when given as null and is "" when absent. resultid is kept as loaded.
TEST(FlorrinReaderMeta, SubmitterUserTestbedAndResultId) {
    struct Case {
        const char* yaml;  // initinfo lines besides cli and host
        const char* field;
        Value want;
    } cases[] = {
        {"resultid: R\nsubmitter: ''\n", "submitter", ""},
        {"resultid: R\nsubmitter: null\n", "submitter", ""},
        {"resultid: R\nsubmitter: false\n", "submitter", ""},
        {"resultid: R\nsubmitter: 0\n", "submitter", ""},
        {"resultid: R\nsubmitter: 5\n", "submitter", 5},
        {"resultid: R\nsubmitter: me\n", "user", ""},
        {"resultid: R\nsubmitter: me\nuser: 0\n", "user", 0},
        {"resultid: R\nsubmitter: me\ntestbed_name: null\n", "testbed", nullptr},
        {"resultid: R\nsubmitter: me\n", "testbed", ""},
        {"resultid: 0042\nsubmitter: me\n", "result_id", 34},  // YAML 1.1 octal
        {"resultid: '0042'\nsubmitter: me\n", "result_id", "0042"},
        {"resultid: 2024-03-05 10:00:00.5\nsubmitter: me\n", "result_id", "2024-03-05 10:00:00.500000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        testsupport::DirectoryArchive archive(fs::temp_directory_path() / "no-such-archive.zip");
        FlorrinReader reader(archive);
        // The suffix ends in a newline, so every line found below ends in one and the loop ends
        // exactly at the string's end.
        std::string initinfo = std::string(c.yaml) + "cli: c\nhost: h\n";
        std::string indented;
        // Prefixes each line, with its newline, by two spaces so the facts nest under initinfo.
        for (std::size_t start = 0; start < initinfo.size();) {
            const auto nl = initinfo.find('\n', start);
            indented += "  " + initinfo.substr(start, nl - start + 1);
            start = nl + 1;
        }
        // Calls the job-fact step directly on a loaded document with the format name, skipping the
        // file read. starttime is quoted so it loads as the text '10:00'.
        reader._parse_job_info(platform::yaml::load("initinfo:\n" + indented +
                                                    "starttime: '10:00'\nstoptime: 2\nruntime: 3\n"),
                               "florrin");
        EXPECT_EQ(reader.results.at("meta").at(c.field), c.want);
        EXPECT_EQ(reader.results.at("meta").at("start_time"), "10:00");
    }
}

// The result_id in ReaderOptions replaces the document's, even when the document has no resultid.
// component is taken from the options too.
TEST(FlorrinReaderMeta, AResultIdGivenToTheReaderWinsAndMissingFactsFail) {
    testsupport::DirectoryArchive archive(fs::temp_directory_path() / "no-such-archive.zip");
    ReaderOptions options;
    options.result_id = "LOG0000007";
    options.component = "routing";
    FlorrinReader reader(archive, options);
    reader._parse_job_info(platform::yaml::load("initinfo: {submitter: me, cli: c, host: h}\n"
                                                "starttime: 1\nstoptime: 2\nruntime: 3\n"),
                           "florrin");
    EXPECT_EQ(reader.results.at("meta").at("result_id"), "LOG0000007");
    EXPECT_EQ(reader.results.at("meta").at("component"), "routing");

    FlorrinReader plain(archive);
    // Each document lacks one required fact: resultid, submitter, cli, host, starttime or initinfo
    // itself. Each throws KeyError and leaves no meta entry, so meta is stored only after all
    // facts are read.
    const char* missing[] = {
        "initinfo: {submitter: me, cli: c, host: h}\nstarttime: 1\nstoptime: 2\nruntime: 3\n",  // resultid
        "initinfo: {resultid: R, cli: c, host: h}\nstarttime: 1\nstoptime: 2\nruntime: 3\n",
        "initinfo: {resultid: R, submitter: me, host: h}\nstarttime: 1\nstoptime: 2\nruntime: 3\n",
        "initinfo: {resultid: R, submitter: me, cli: c}\nstarttime: 1\nstoptime: 2\nruntime: 3\n",
        "initinfo: {resultid: R, submitter: me, cli: c, host: h}\nstoptime: 2\nruntime: 3\n",
        "starttime: 1\nstoptime: 2\nruntime: 3\n",
    };
    for (const char* doc : missing) {
        EXPECT_THROW(plain._parse_job_info(platform::yaml::load(doc), "florrin"), platform::KeyError) << doc;
        EXPECT_FALSE(plain.results.contains("meta"));
    }
    // An initinfo that is a list, or a document that is a list, throws TypeError instead.
    EXPECT_THROW(plain._parse_job_info(platform::yaml::load("initinfo: [1]\n"), "florrin"), platform::TypeError);
    EXPECT_THROW(plain._parse_job_info(platform::yaml::load("- 1\n"), "florrin"), platform::TypeError);
}

// The job summary takes pass, fail and total, and both applicable_tasks and total_tasks take the
// total. The other counters are zero, and unknown keys such as `other` are dropped.
TEST(FlorrinReaderSummary, JobAndTaskCountersInTheirOrder) {
    testsupport::DirectoryArchive archive(fs::temp_directory_path() / "no-such-archive.zip");
    FlorrinReader reader(archive);
    const auto summary = platform::yaml::load("summary: {total: 5, fail: 1, pass: 3, other: 9}\n");
    reader._parse_job_summary(summary);
    EXPECT_EQ(reader.results.at("summary").dump(),
              R"({"abort":0,"applicable_tasks":5,"block":0,"error":0,"fail":1,"never_ran":0,"pass":3,"passx":0,)"
              R"("skip":0,"total_tasks":5,"unknown":0})");
    // A task's total is its pass + fail, whatever its own total says.
    EXPECT_EQ(reader._parse_script_summary(summary).dump(),
              R"({"abort":0,"applicable_tasks":4,"block":0,"error":0,"fail":1,"never_ran":0,"pass":3,"passx":0,)"
              R"("skip":0,"total_tasks":4,"unknown":0})");
    // The job's counters are copied as they stand.
    reader._parse_job_summary(platform::yaml::load("summary: {pass: '3', fail: 1.5, total: null}\n"));
    // Text '3' stays text, and a null total gives a null applicable_tasks.
    EXPECT_EQ(reader.results.at("summary").at("pass"), "3");
    EXPECT_EQ(reader.results.at("summary").at("applicable_tasks"), nullptr);
    // Without total the job summary throws KeyError.
    EXPECT_THROW(reader._parse_job_summary(platform::yaml::load("summary: {pass: 3, fail: 1}\n")),
                 platform::KeyError);
}

// The sum is pass + fail. Booleans count as 1 or 0, a float keeps the float type, and the largest
// 64-bit integer plus 1 becomes a float instead of wrapping.
TEST(FlorrinReaderSummary, ATaskTotalAddsNumbersOnly) {
    testsupport::DirectoryArchive archive(fs::temp_directory_path() / "no-such-archive.zip");
    FlorrinReader reader(archive);
    struct Case {
        const char* counts;
        Value total;
    } sums[] = {
        {"pass: 3, fail: 1", 4},
        {"pass: true, fail: 2", 3},
        {"pass: 2, fail: false", 2},
        {"pass: 1.5, fail: 2", 3.5},
        {"pass: 9223372036854775807, fail: 1", 9223372036854775808.0},
    };
    for (const auto& c : sums) {
        const Value s = reader._parse_script_summary(platform::yaml::load(std::string("summary: {") + c.counts + "}"));
        EXPECT_EQ(s.at("total_tasks"), c.total) << c.counts;
        // Checking the type pins 4 as an integer and 3.5 as a float, which equality alone would
        // not.
        EXPECT_EQ(s.at("total_tasks").type(), c.total.type()) << c.counts;
        EXPECT_EQ(s.at("applicable_tasks"), c.total) << c.counts;
    }
    // Text counts would otherwise be joined ("3" + "1" = "31").
    for (const char* counts : {"pass: '3', fail: '1'", "pass: 3, fail: '1'", "pass: null, fail: 1", "pass: [1], fail: 1",
                               "pass: 2024-03-05, fail: 1"}) {
        // Text, null, list and date counts each throw TypeError with "must be numbers" in the
        // message. If no throw happens, ADD_FAILURE records the case.
        try {
            reader._parse_script_summary(platform::yaml::load(std::string("summary: {") + counts + "}"));
            ADD_FAILURE() << counts;
        } catch (const platform::TypeError& e) {
            EXPECT_NE(std::string(e.what()).find("must be numbers"), std::string::npos) << e.what();
        }
    }
}

// The same check runs through a full parse. The message names each count and its loaded type.
TEST_F(FlorrinReaderTest, TextCountsInATaskFailTheParse) {
    Value tasks = {{"T", task(Value::object())}};
    tasks["T"]["summary"] = J(R"({"pass": "3", "fail": "1"})");
    try {
        parse(report(tasks));
        ADD_FAILURE() << "parse succeeded";
    } catch (const platform::TypeError& e) {
        EXPECT_EQ(std::string(e.what()), "a task's summary counts must be numbers to be added: pass is str, fail is str");
    }
}

// ---------------------------------------------------------------------------------------
// Bad documents

TEST_F(FlorrinReaderTest, BadDocumentsFailTheParse) {
    // The fixture's directory has no report yet, so the read throws NotFoundError and stores
    // nothing.
    EXPECT_THROW(platform::async::run_sync(reader.async_parse()), platform::NotFoundError);
    EXPECT_TRUE(reader.results.empty());

    // An empty or list document gives TypeError, and a rejected tag or an unclosed bracket gives
    // ParseError, with nothing stored. A task whose devices are null, a number or a list gives
    // TypeError after meta and scripts are stored. An extra top-level key is accepted.
    struct Case {
        std::string text;
        const char* kind;
        std::vector<std::string> stored;  // entries of `results` left behind
    } cases[] = {
        {"", "type", {}},
        {"- 1\n- 2\n", "type", {}},
        {"initinfo: !!python/object/apply:os.system [echo]\n", "parse", {}},
        {"a: [\n", "parse", {}},
        {tg::to_yaml(report({{"T", task(nullptr)}})), "type", {"meta", "scripts"}},
        {tg::to_yaml(report({{"T", task({{"D", 5}})}})), "type", {"meta", "scripts"}},
        {tg::to_yaml(report({{"T", task(J(R"(["D"])"))}})), "type", {"meta", "scripts"}},
        {tg::to_yaml(report(Value::object())) + "x: 1\n", "", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        testsupport::DirectoryArchive archive(fs::temp_directory_path() / "no-such-archive.zip");
        FlorrinReader r(archive);
        std::ofstream(archive.dir / "CleanResultsDetails.yaml") << c.text;
        try {
            platform::async::run_sync(r.async_parse());
            EXPECT_STREQ(c.kind, "");
        } catch (const platform::TypeError&) {
            EXPECT_STREQ(c.kind, "type");
        } catch (const platform::ParseError&) {
            EXPECT_STREQ(c.kind, "parse");
        }
        // The stored entries are checked only for the cases expected to fail.
        if (*c.kind) {
            EXPECT_EQ(keys(r.results), c.stored);
        }
    }

    // The job's summary is read last: without its total the parse fails after the rest.
    Value doc = report(Value::object());
    // With total removed, the job summary is the only thing that cannot be read.
    doc["summary"].erase("total");
    EXPECT_THROW(parse(doc), platform::KeyError);
    // meta and scripts are already stored when the failure comes, so the job summary is read after
    // the tasks.
    EXPECT_EQ(keys(reader.results), (std::vector<std::string>{"meta", "scripts"}));
}

// ---------------------------------------------------------------------------------------
// A generated archive through the archive's reader walk

TEST(FlorrinReaderArchive, GeneratedArchiveReadsWithItsSlicesAndExecutions) {
    // Generates a device-clean job and writes it as a zip in a temporary directory. The Archive
    // then parses it and picks FlorrinReader as its result parser.
    const tg::DeviceCleanJob job = tg::make_device_clean_job();
    const testsupport::TempDir tmp{"florrin-reader-test"};
    const fs::path zip = tmp.path / "job.zip";
    tg::write_device_clean_zip(job, zip);

    Archive archive(zip);
    platform::async::run_sync(archive.parse_archive());
    ASSERT_TRUE(archive.results);
    EXPECT_EQ(archive._result_parser, "FlorrinReader");
    const Value& tree = archive.results->results;
    EXPECT_EQ(tree.at("meta").at("result_format"), "florrin");
    // The generated start time comes out as text with a six-digit fraction.
    EXPECT_EQ(tree.at("meta").at("start_time"), "2024-03-05 10:15:00.250000");
    EXPECT_EQ(tree.at("summary").at("fail"), 1);
    ASSERT_EQ(tree.at("scripts").size(), 2u);

    std::size_t steps = 0;
    for (const auto& script : tree.at("scripts")) {
        std::string device;
        // Records come in pre-order, so the latest testcase name is the device that owns the steps
        // after it. Step slices are keyed device/step, while tasks and devices are keyed by their
        // name alone.
        for (const auto& rec : script.at("sections")) {
            const std::string name = rec.at("section_name").get<std::string>();
            const std::string type = rec.at("section_type").get<std::string>();
            if (type == "testcase") device = name;
            const std::string slice_name = type == "step" ? device + "/" + name : name;
            SCOPED_TRACE(slice_name);
            auto* section = archive.results->get_section(rec.at("id").get<std::string>());
            ASSERT_NE(section, nullptr);
            // Reads up to 1 << 20 bytes from the section's start. The content must equal the slice
            // the generator wrote for that section.
            const Value chunk = platform::async::run_sync(section->read_logs(0, 1 << 20));
            EXPECT_EQ(chunk.at("file_content"), job.slices.at(slice_name));
            if (type == "step") {
                ++steps;
                // Each step has exactly one execution, tagged with the device that owns it.
                const Value executions = platform::async::run_sync(section->all_executions());
                ASSERT_EQ(executions.size(), 1u);
                EXPECT_EQ(executions[0].at("device"), device);
            }
        }
    }
    // The generated job holds eight steps across its two tasks.
    EXPECT_EQ(steps, 8u);
}

}  // namespace
