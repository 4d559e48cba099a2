// LogSection's reads, Robot messages and device command executions over an archive whose
// working directory the test fills (or, once, a zip the test writes).
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "support/files.hpp"
#include "support/temp.hpp"
#include "tesmar/log/commands/archive.hpp"
#include "tesmar/log/commands/parser/executions/worked_example.hpp"
#include "tesmar/log/commands/parser/reader_base_core.hpp"

namespace fs = std::filesystem;
namespace parser = tesmar::log::commands::parser;
using parser::Value;
using platform::async::run_sync;
using tesmar::log::commands::archive::Archive;

namespace {

// A task-log line with its line end.
std::string task_line(int seq, const std::string& time, const std::string& message) {
    return executions_example::task_line(seq, time, message) + "\n";
}

// The nine lines with their line ends.
const std::vector<std::string> kNine = [] {
    // Built once before any test runs; each line gets its newline, so join(kNine).size() is the
    // exact byte length of the nine lines, which section 2 below uses as its log_size.
    std::vector<std::string> lines = executions_example::nine_lines();
    for (std::string& l : lines) l += "\n";
    return lines;
}();

std::string join(const std::vector<std::string>& lines, std::size_t from = 0, std::size_t to = std::string::npos) {
    std::string out;
    for (std::size_t i = from; i < std::min(to, lines.size()); ++i) out += lines[i];
    return out;
}

using testsupport::write_file;

// The id is stored as a string and also as a numeric sequence_number; get() later looks sections
// up by that string. Keys in `fields` are copied last, so they override these two defaults. For
// example, section(2, ...) gets id "2" and sequence_number 2.
Value section(int id, Value fields) {
    Value s = Value::object();
    s["id"] = std::to_string(id);
    s["sequence_number"] = id;
    for (auto& [k, v] : fields.items()) s[k] = v;
    return s;
}

// Builds a results tree with one script, Task-1, that holds the given sections. Tests pass "yaml"
// for results whose sections read task-log files, and "robot" for results whose messages come from
// output.xml.
Value tree(const std::string& format, Value exec_host, Value sections) {
    Value meta = Value::object();
    meta["suite_name"] = "suite";
    meta["result_format"] = format;
    meta["exec_host"] = std::move(exec_host);
    Value script = Value::object();
    script["meta"] = Value{{"task_id", "Task-1"}, {"name", "t"}, {"path", ""}};
    script["sections"] = std::move(sections);
    script["summary"] = Value::object();
    Value t = Value::object();
    t["meta"] = std::move(meta);
    t["scripts"] = Value::array({std::move(script)});
    t["summary"] = Value::object();
    return t;
}

// An archive whose working directory is filled by the test, marked as already extracted,
// with a plain reader base over `tree` as its parsed reader.
class ArchiveFixture {
public:
    // The default zip path points nowhere, so a test that has not written a zip cannot extract
    // anything. Marking the archive as extracted lets reads go straight to the files the test
    // writes under dir. The reader is parsed over the tree and then installed as archive->results,
    // which the sections read through.
    explicit ArchiveFixture(Value t, bool extracted = true, fs::path zip = "/nonexistent/job.zip")
        : archive(std::make_unique<Archive>(std::move(zip))) {
        archive->_uncompressed = extracted;
        auto reader = std::make_shared<parser::BaseResultsParser>(*archive);
        reader->results = std::move(t);
        reader->parse();
        archive->results = reader;
    }
    // Names are relative to the archive's working directory, for example "logs/TaskLog.x".
    void write(const std::string& name, const std::string& bytes) const { write_file(archive->dir / name, bytes); }
    // Throws instead of returning null, so a wrong id fails the test at the lookup rather than at
    // a later dereference.
    parser::LogSection& get(const std::string& id) const {
        parser::LogSection* s = archive->results->get_section(id);
        if (s == nullptr) throw std::runtime_error("no section " + id);
        return *s;
    }
    // Held through a pointer because the reader is built with a reference to the Archive; the
    // pointer keeps that object's address fixed.
    std::unique_ptr<Archive> archive;
};

// A zip holding one member.
void write_zip(const fs::path& path, const std::string& name, const std::string& bytes) {
    // ZIP_CREATE | ZIP_TRUNCATE creates the file or empties an existing one. The buffer source is
    // given freep 0, so it borrows `bytes`. libzip reads that buffer when zip_close writes the
    // archive, and zip_close runs here while `bytes` is still alive.
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (z == nullptr) throw std::runtime_error("cannot create " + path.string());
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    if (src == nullptr || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE) < 0 || zip_close(z) != 0) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Runs f and returns the message of a thrown E. If nothing is thrown, it returns a sentinel, so
// EXPECT_EQ reports a mismatch instead of passing. Exceptions of other types propagate.
template <class E, class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception>";
}

}  // namespace

// ---- Task-log sections --------------------------------------------------------------------

class TaskLogSection : public ::testing::Test {
protected:
    // One line that sits before the section in the file. Its byte length is section 2's log_start,
    // so that section begins exactly at kNine[0].
    static constexpr const char* kBefore = "1: harbor: 2024-03-05T09:00:00: %SCRIPT-6-INFO: %[pid=1]: other section\n";

    // Section 1 has no log_start or log_size and covers the whole file. Section 2 is cut by byte
    // offset and size to exactly the nine lines. Section 3 has an empty log_file. log_start is
    // passed as a string and log_size as a number; the reads accept both forms.
    TaskLogSection()
        : fx(tree("yaml", "harbor",
                  Value::array({
                      section(1, {{"section_id", "script"}, {"section_type", "testscript"}, {"log_file", "TaskLog.Task-1"}}),
                      section(2, {{"section_id", "test_clock"},
                                  {"section_type", "testcase"},
                                  {"log_file", "TaskLog.Task-1"},
                                  {"log_start", std::to_string(std::string(kBefore).size())},
                                  {"log_size", join(kNine).size()}}),
                      section(3, {{"section_id", "nolog"}, {"section_type", "testcase"}, {"log_file", ""}}),
                  }))) {
        // The file is kBefore plus the nine lines, ten lines in all.
        fx.write("TaskLog.Task-1", kBefore + join(kNine));
    }
    ArchiveFixture fx;
};

TEST_F(TaskLogSection, WorkedExampleThroughTheSection) {
    parser::LogSection& s = fx.get("2");
    const std::string logfile = (fx.archive->dir / "TaskLog.Task-1").string();
    // A section's logfile is the path resolved under the archive's working directory, not the bare
    // name from the tree.
    EXPECT_EQ(s.logfile, logfile);

    // The worked example holds two executions. Only the second summary carries a "logs" preview,
    // and the key order check shows that summaries keep their insertion order.
    const Value all = run_sync(s.all_executions());
    ASSERT_EQ(all.size(), 2u);
    // Execution ids are derived from the log file path and the execution's start line within the
    // section. Here those lines are 1 and 5.
    const std::string first_id = parser::execution_id(logfile, 1);
    const std::string second_id = parser::execution_id(logfile, 5);
    Value first = Value::object();
    first["execute_id"] = first_id;
    first["title"] = "show clock";
    first["execute_type"] = "execute";
    first["device"] = "edge1";
    first["start_time"] = "09:12:41";
    EXPECT_EQ(all[0].dump(), first.dump());
    std::vector<std::string> keys;
    for (auto& [k, v] : all[1].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"execute_id", "execute_type", "device", "start_time", "logs"}));
    EXPECT_EQ(all[1]["execute_id"], second_id);
    EXPECT_EQ(all[1]["logs"], kNine[5] + kNine[6] + " description lab");

    const std::optional<parser::LogExecute> e = run_sync(s.get_execution(first_id));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->parent_id, "test_clock");
    EXPECT_EQ(e->section_log_start, static_cast<std::int64_t>(std::string(kBefore).size()));
    const Value chunk = run_sync(e->read_logs());
    EXPECT_EQ(chunk["count"], 9);
    EXPECT_EQ(chunk["file_content"], join(kNine, 1, 5));
    EXPECT_EQ(chunk.dump(), run_sync(s.read_log_lines(1, 4)).dump());

    // An unknown id gives nullopt rather than an error, and two lookups of the same id give equal
    // JSON.
    EXPECT_EQ(run_sync(s.get_execution("no-such-id")), std::nullopt);
    EXPECT_EQ(run_sync(s.get_execution(second_id))->to_json(), run_sync(s.get_execution(second_id))->to_json());
}

TEST_F(TaskLogSection, ReadsBytesAndLines) {
    parser::LogSection& s = fx.get("2");
    Value chunk = run_sync(s.read_logs());
    EXPECT_EQ(chunk["count"], join(kNine).size());
    EXPECT_EQ(chunk["file_content"], join(kNine));
    chunk = run_sync(s.read_logs(kNine[0].size(), kNine[1].size()));
    EXPECT_EQ(chunk["file_content"], kNine[1]);

    // read_log_lines counts lines rather than bytes.
    chunk = run_sync(s.read_log_lines());
    EXPECT_EQ(chunk["count"], 9);
    EXPECT_EQ(chunk["file_content"], join(kNine));
    EXPECT_EQ(run_sync(s.read_log_lines(7, 5))["file_content"], join(kNine, 7));
    // A negative start counts from the end, but the end is computed from the raw start, -2 + 5 =
    // 3. That gives lines[7:3], which is empty.
    EXPECT_EQ(run_sync(s.read_log_lines(-2, 5))["file_content"], "");  // lines[-2:3]
    // An explicit nullopt size is a type error rather than "read to the end".
    EXPECT_THROW(run_sync(s.read_log_lines(1, std::nullopt)), platform::TypeError);

    // The script's own section reads the whole file.
    EXPECT_EQ(run_sync(fx.get("1").read_log_lines())["count"], 10);
}

// A section with an empty log_file refuses byte and line reads with an Error that names the
// section id. The scan for executions reports NotFoundError instead.
TEST_F(TaskLogSection, SectionWithoutLogFile) {
    parser::LogSection& s = fx.get("3");
    EXPECT_EQ(s.logfile, "");
    EXPECT_EQ(error_of<platform::Error>([&] { run_sync(s.read_logs()); }), "Section 3 doesn't have a logfile.");
    EXPECT_EQ(error_of<platform::Error>([&] { run_sync(s.read_log_lines()); }), "Section 3 doesn't have a logfile.");
    EXPECT_THROW(run_sync(s.all_executions()), platform::NotFoundError);
}

TEST(SectionReads, LineIndexesAgreeWithReadLines) {
    // Multi-byte characters, a CRLF line and a size hint counted in characters that ends
    // inside a line: the scan and read_lines see the same lines.
    std::vector<std::string> lines;
    for (int i = 0; i < 30; ++i) {
        lines.push_back(task_line(i, "10:00:0" + std::to_string(i % 10), i % 4 == 0 ? "+++ r\xc3\xa9: config +++" : "caf\xc3\xa9 \xe2\x9c\x93"));
        lines.push_back("  sortie \xe2\x86\x92 " + std::to_string(i) + (i % 3 ? "\n" : "\r\n"));
    }
    const std::string text = join(lines);
    ArchiveFixture fx(tree("yaml", "harbor",
                           Value::array({section(1, {{"section_id", "a"}, {"section_type", "testcase"},
                                                      {"log_file", "logs/TaskLog.x"}, {"log_start", lines[0].size()},
                                                      {"log_size", 1500}})})));
    fx.write("logs/TaskLog.x", text);
    parser::LogSection& s = fx.get("1");
    const Value all_lines = run_sync(s.read_log_lines());
    const std::int64_t count = all_lines["count"];
    ASSERT_GT(count, 10);
    ASSERT_LT(count, 59);
    const Value found = run_sync(s.all_executions());
    ASSERT_FALSE(found.empty());
    for (const Value& j : found) {
        const auto e = run_sync(s.get_execution(j["execute_id"].get<std::string>()));
        ASSERT_TRUE(e);
        const Value chunk = run_sync(e->read_logs());
        // Each execution's chunk reports the whole section's line count, not its own.
        EXPECT_EQ(chunk["count"], count);
        // Each execution is its banner and one output line; slice line k is file line k + 1.
        EXPECT_EQ(chunk["file_content"], lines[static_cast<std::size_t>(e->start_line) + 1] +
                                             lines[static_cast<std::size_t>(e->start_line) + 2]);
        // end_line is exclusive: reading (end_line - start_line) lines from start_line gives the
        // same chunk, two lines here.
        EXPECT_EQ(chunk.dump(), run_sync(s.read_log_lines(e->start_line, *e->end_line - e->start_line)).dump());
    }
}

TEST(SectionReads, BadLogInputIsAClearErrorOfThatSection) {
    const std::string good = task_line(1, "10:00:00", "caf\xc3\xa9");
    // Sections 1 to 8 are: invalid UTF-8; a start inside a character; a start past the end; a size
    // past the end; a path escaping with ".."; an absolute path; a symlink out of the directory; a
    // missing file. Sections without log_start or log_size read the whole file.
    ArchiveFixture fx(tree(
        "yaml", "harbor",
        Value::array({
            section(1, {{"section_type", "testcase"}, {"log_file", "bad.log"}}),
            section(2, {{"section_type", "testcase"}, {"log_file", "good.log"}, {"log_start", good.size() - 2}}),
            section(3, {{"section_type", "testcase"}, {"log_file", "good.log"}, {"log_start", 10000}}),
            section(4, {{"section_type", "testcase"}, {"log_file", "good.log"}, {"log_size", "99999"}}),
            section(5, {{"section_type", "testcase"}, {"log_file", "../outside.log"}}),
            section(6, {{"section_type", "testcase"}, {"log_file", "/etc/hostname"}}),
            section(7, {{"section_type", "testcase"}, {"log_file", "link.log"}}),
            section(8, {{"section_type", "testcase"}, {"log_file", "missing.log"}}),
        })));
    fx.write("bad.log", task_line(1, "10:00:00", "+++ r1: config +++") + "bad \xff byte\n" + task_line(2, "10:00:01", "x"));
    fx.write("good.log", good + good);
    // The target lives beside the working directory, in its parent, with a name built from the
    // directory's own name. It exists, so section 7's link resolves and the refusal comes from
    // where the link leads, not from a dangling link. Cleanup removes the file when the test
    // returns, including after a failed ASSERT.
    const fs::path outside = fx.archive->dir.parent_path() / (fx.archive->dir.filename().string() + ".outside.log");
    write_file(outside, "secret\n");
    struct Cleanup {
        fs::path p;
        ~Cleanup() { fs::remove(p); }
    } cleanup{outside};
    fs::create_symlink(outside, fx.archive->dir / "link.log");

    // Invalid UTF-8, and a slice starting inside a multi-byte character.
    for (const char* id : {"1", "2"}) {
        parser::LogSection& s = fx.get(id);
        EXPECT_THROW(run_sync(s.read_log_lines()), platform::ValueError) << id;
        EXPECT_THROW(run_sync(s.read_logs()), platform::ValueError) << id;
        EXPECT_THROW(run_sync(s.all_executions()), platform::ValueError) << id;
    }
    // A start past the end reads nothing; a size past the end reads to the end.
    EXPECT_EQ(run_sync(fx.get("3").read_log_lines())["count"], 0);
    EXPECT_TRUE(run_sync(fx.get("3").all_executions()).empty());
    // Section 4 passes log_size as the string "99999"; it is read as a number and clamped, so both
    // lines of good.log come back.
    EXPECT_EQ(run_sync(fx.get("4").read_log_lines())["count"], 2);
    EXPECT_EQ(run_sync(fx.get("4").read_logs())["file_content"], good + good);
    EXPECT_TRUE(run_sync(fx.get("4").all_executions()).empty());
    // A log_file that leaves the working directory, directly or through a link, is refused.
    for (const char* id : {"5", "6", "7"}) {
        parser::LogSection& s = fx.get(id);
        EXPECT_THROW(run_sync(s.read_log_lines()), platform::RefusedPathError) << id;
        EXPECT_THROW(run_sync(s.read_logs()), platform::RefusedPathError) << id;
        EXPECT_THROW(run_sync(s.all_executions()), platform::RefusedPathError) << id;
    }
    // A missing file is NotFoundError, distinct from the refusals above.
    EXPECT_THROW(run_sync(fx.get("8").all_executions()), platform::NotFoundError);
    // The sections next to the bad ones still read.
    EXPECT_EQ(run_sync(fx.get("4").read_log_lines())["count"], 2);
}

TEST(SectionReads, NonNumericLogStartFailsOnlyThatSectionsReads) {
    // a.log is never written, yet each read raises ValueError rather than NotFoundError, so
    // log_start is checked before the file is looked up.
    ArchiveFixture fx(tree("yaml", "harbor", Value::array({section(1, {{"log_file", "a.log"}, {"log_start", "12a"}})})));
    parser::LogSection& view = fx.get("1");
    EXPECT_THROW(run_sync(view.read_logs()), platform::ValueError);
    EXPECT_THROW(run_sync(view.read_log_lines()), platform::ValueError);
    EXPECT_THROW(run_sync(view.all_executions()), platform::ValueError);
}

TEST(SectionReads, ScanExtractsTheArchiveFirst) {
    const testsupport::TempDir tmp;
    const fs::path zip_path = tmp.path / "job.zip";
    // The log exists only inside the zip; the fixture is marked as not extracted and points at
    // that zip.
    write_zip(zip_path, "TaskLog.Task-1", join(kNine));
    ArchiveFixture fx(tree("yaml", "harbor", Value::array({section(1, {{"section_id", "s"}, {"log_file", "TaskLog.Task-1"}})})),
                      false, zip_path);
    EXPECT_FALSE(fs::exists(fx.archive->dir / "TaskLog.Task-1"));
    // The scan extracts the archive before reading, finds the worked example's two executions, and
    // leaves the archive marked as extracted.
    EXPECT_EQ(run_sync(fx.get("1").all_executions()).size(), 2u);
    EXPECT_TRUE(fx.archive->_uncompressed);
}

TEST(SectionReads, ScanNeedsAParsedArchive) {
    ArchiveFixture fx(tree("yaml", "harbor", Value::array({section(1, {{"log_file", "x.log"}})})));
    fx.write("x.log", join(kNine));
    parser::LogSection& s = fx.get("1");
    // `keep` holds the shared reader, so the section reference `s` stays valid while results is
    // empty. With no parsed results, both the scan and the byte read raise Error; putting the
    // reader back restores them.
    const auto keep = fx.archive->results;
    fx.archive->results.reset();
    EXPECT_THROW(run_sync(s.all_executions()), platform::Error);
    EXPECT_THROW(run_sync(s.read_logs()), platform::Error);
    fx.archive->results = keep;
    EXPECT_EQ(run_sync(s.all_executions()).size(), 2u);
}

// ---- Robot sections -------------------------------------------------------------------------

namespace {

// An INFO message element with the given timestamp and text.
std::string msg(const std::string& ts, const std::string& text) {
    return "<msg timestamp=\"" + ts + "\" level=\"INFO\">" + text + "</msg>";
}

// A task-log style line from host "harbor", so a banner can travel inside a Robot message.
std::string robot_line(const std::string& time, const std::string& message) {
    return "7: harbor: 2024-03-05T" + time + ": %ROBOT-6-INFO: %[pid=1][pname=Task-1]: " + message;
}

const std::string kBanner1 = robot_line("09:12:41", "+++ r1: config +++");
const std::string kBanner2 = robot_line("09:12:45", "+++ r2: config +++");

// Two tests; test 1 has two keywords named Log and one named Other; test 2 has a Log keyword
// too. Twelve messages in all under suite/test/kw.
std::string robot_xml() {
    // Besides the twelve messages, two are placed where selection must skip them. The one stamped
    // "nested" sits in a Log keyword nested inside Inner, and the one stamped "x" sits in a nested
    // suite. Message 5 has no text, and message 6 spans three lines.
    return std::string("<?xml version=\"1.0\"?><robot><suite id=\"s1\" name=\"S\">") +
           "<test id=\"s1-t1\" name=\"A\">"
           "<kw name=\"Log\">" + msg("1", "one") + msg("2", kBanner1) + "</kw>"
           "<kw name=\"Other\">" + msg("3", "a: b: c: d: e") + msg("4", "x") + "<msg timestamp=\"5\" level=\"WARN\"/></kw>"
           "<kw name=\"Log\">" + msg("6", kBanner2 + "\nline one\nline two") + msg("7", "after") + "</kw>"
           "<kw name=\"Inner\"><kw name=\"Log\">" + msg("nested", "not selected") + "</kw>" + msg("8", "eight") + "</kw>"
           "</test>"
           "<test id=\"s1-t2\" name=\"B\"><kw name=\"Log\">" + msg("9", "nine") + msg("10", "ten") + msg("11", "eleven") +
           msg("12", robot_line("09:12:50", "twelve")) + "</kw></test>"
           "<suite id=\"s1-s1\"><test id=\"s1-s1-t1\"><kw name=\"Log\">" + msg("x", "nested suite") + "</kw></test></suite>"
           "</suite></robot>";
}

// Sections map onto XML ids through section_id, and parent_id refers to another section's "id".
// Section 6 is a setup, section 7 names a test absent from the XML, and section 8's parent does
// not exist. exec_host is empty.
Value robot_tree() {
    return tree("robot", "",
                Value::array({
                    section(1, {{"section_id", "s1"}, {"section_type", "testscript"}, {"log_file", ""}}),
                    section(2, {{"section_id", "s1-t1"}, {"section_type", "testcase"}, {"parent_id", "1"}}),
                    section(3, {{"section_id", "Log"}, {"section_name", "Log"}, {"section_type", "testsection"}, {"parent_id", "2"}}),
                    section(4, {{"section_id", "s1-t2"}, {"section_type", "testcase"}, {"parent_id", "1"}}),
                    section(5, {{"section_id", "Log"}, {"section_name", "Log"}, {"section_type", "testsection"}, {"parent_id", "4"}}),
                    section(6, {{"section_id", "setup"}, {"section_type", "setup"}, {"parent_id", "1"}}),
                    section(7, {{"section_id", "s1-t9"}, {"section_type", "testcase"}, {"parent_id", "1"}}),
                    section(8, {{"section_id", "Log"}, {"section_name", "Log"}, {"section_type", "testsection"}, {"parent_id", "99"}}),
                }));
}

// Keeps the timestamp, element 0, of each message triple on a page.
std::vector<std::string> stamps(const Value& page) {
    std::vector<std::string> out;
    for (const Value& m : page["file_content"]) out.push_back(m[0]);
    return out;
}

}  // namespace

TEST(RobotSection, SelectsBySectionType) {
    ArchiveFixture fx(robot_tree());
    fx.write("output.xml", robot_xml());
    using V = std::vector<std::string>;
    // Offset 0 with limit -1 returns every message. The suite section takes messages of its own
    // tests only, leaving out the nested suite.
    const Value all = run_sync(fx.get("1").get_robot_log_content(0, -1));
    EXPECT_EQ(all["count"], 12);
    EXPECT_EQ(stamps(all), (V{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}));
    // The test section takes every message of its test, including message 8, which sits directly
    // under Inner, but not the one in the Log keyword nested inside Inner. The Log section takes
    // only the test's direct Log keywords, which give 1, 2, 6 and 7.
    EXPECT_EQ(stamps(run_sync(fx.get("2").get_robot_log_content(0, -1))), (V{"1", "2", "3", "4", "5", "6", "7", "8"}));
    EXPECT_EQ(stamps(run_sync(fx.get("3").get_robot_log_content(0, -1))), (V{"1", "2", "6", "7"}));
    EXPECT_EQ(stamps(run_sync(fx.get("5").get_robot_log_content(0, -1))), (V{"9", "10", "11", "12"}));
    // A setup section and a test missing from the XML both select nothing. A section whose parent
    // id is unknown raises KeyError.
    EXPECT_EQ(run_sync(fx.get("6").get_robot_log_content(0, -1))["count"], 0);
    EXPECT_EQ(run_sync(fx.get("7").get_robot_log_content(0, -1))["count"], 0);
    EXPECT_THROW(run_sync(fx.get("8").get_robot_log_content(0, -1)), platform::KeyError);

    // A message triple; a message without text has none as its text.
    EXPECT_EQ(all["file_content"][0].dump(), R"(["1","INFO","one"])");
    EXPECT_EQ(all["file_content"][4].dump(), R"(["5","WARN",null])");
    // count is the total number of matches, 12, even when the page holds only one.
    EXPECT_EQ(run_sync(fx.get("1").get_robot_log_content(0, 1)).dump(), R"({"count":12,"file_content":[["1","INFO","one"]]})");
}

// The parse takes output.xml out of the zip on its own; the whole archive's extraction, which
// another request may start, writes it again. Messages are read once that extraction is done,
// never from the file it is still writing (left empty here).
TEST(RobotSection, MessagesAreReadFromTheExtractedArchive) {
    const testsupport::TempDir tmp;
    const fs::path zip_path = tmp.path / "job.zip";
    write_zip(zip_path, "output.xml", robot_xml());
    ArchiveFixture fx(robot_tree(), false, zip_path);
    // The empty file stands in for output.xml while the archive is still being written.
    fx.write("output.xml", "");
    // All twelve messages arrive, so the read used the extracted output.xml rather than the empty
    // file.
    EXPECT_EQ(run_sync(fx.get("1").get_robot_log_content(0, -1))["count"], 12);
    EXPECT_TRUE(fx.archive->_uncompressed);
}

TEST(RobotSection, PagingFollowsPythonSlices) {
    ArchiveFixture fx(robot_tree());
    fx.write("output.xml", robot_xml());
    parser::LogSection& s = fx.get("1");
    using V = std::vector<std::string>;
    struct Case {
        std::int64_t offset, limit;
        V want;
    };
    // A limit of -1 reads to the end. Any other limit reads messages[offset : offset + limit] as a
    // Python slice. For example, (2, -5) ends at -3, index 9, giving stamps 3 to 9. (-3, -1) gives
    // the last three, and (-1, 5) is messages[11:4], which is empty.
    const Case cases[] = {
        {10, 5, {"11", "12"}},
        {12, 1, {}},
        {40, -1, {}},
        {-3, -1, {"10", "11", "12"}},
        {0, 0, {}},
        {5, 0, {}},
        {-3, 1, {"10"}},
        {-40, 2, {}},
        {-40, 41, {"1"}},  // messages[-40:1]
        {2, -5, {"3", "4", "5", "6", "7", "8", "9"}},
        {3, 2, {"4", "5"}},
        {-1, 5, {}},
        {0, 12, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
    };
    for (const Case& c : cases) {
        const Value page = run_sync(s.get_robot_log_content(c.offset, c.limit));
        EXPECT_EQ(page["count"], 12);
        EXPECT_EQ(stamps(page), c.want) << c.offset << ", " << c.limit;
    }
    // read_logs of a Robot result: its defaults give the count and no message.
    EXPECT_EQ(run_sync(s.read_logs()).dump(), R"({"count":12,"file_content":[]})");
    EXPECT_EQ(run_sync(s.read_logs(0, -1))["file_content"].size(), 12u);
    EXPECT_EQ(error_of<platform::Error>([&] { run_sync(s.read_log_lines()); }), "Section 1 doesn't have a logfile.");
}

TEST(RobotSection, ExecutionsInMessages) {
    ArchiveFixture fx(robot_tree());
    fx.write("output.xml", robot_xml());
    // Lines of test 1: one, banner 1 (1), "a: b: c: d: e" closes it under the empty host (2),
    // x, the empty message (4), banner 2 (5), line one, line two, after, eight: banner 2 is
    // never closed there.
    const Value found = run_sync(fx.get("2").all_executions());
    // Test section 2 finds one execution. Ids use an empty log file name, and parent_id is the
    // section_id.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["execute_id"], parser::execution_id("", 1));
    EXPECT_EQ(found[0]["start_time"], "09:12:41");
    EXPECT_EQ(found[0]["logs"], kBanner1);
    const auto first = run_sync(fx.get("2").get_execution(parser::execution_id("", 1)));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->stop_time, std::nullopt);
    EXPECT_EQ(first->parent_id, "s1-t1");

    // The test section sees only its keywords' lines: banner 1 closes at banner 2.
    const auto e = run_sync(fx.get("3").get_execution(parser::execution_id("", 1)));
    ASSERT_TRUE(e);
    // The Log section's lines are 1, 2, 6 and 7 in order. Message 6 spreads across several lines,
    // so banner 2 is at index 2, which closes banner 1 there at banner 2's time.
    EXPECT_EQ(e->end_line, 2);
    EXPECT_EQ(e->stop_time, "09:12:45");
    // Robot sections name no log file, so an execution's own read fails like a missing file.
    EXPECT_THROW(run_sync(e->read_logs()), platform::NotFoundError);

    // The empty message counts as one line, so banner 2 stands at index 5; the last message of
    // test 2 closes it, and its preview shows the lines of a message on lines of their own.
    const Value script = run_sync(fx.get("1").all_executions());
    ASSERT_EQ(script.size(), 2u);
    EXPECT_EQ(script[1]["execute_id"], parser::execution_id("", 5));
    // A multi-line message contributes each of its lines to the preview. The preview runs through
    // "eleven", stopping before message twelve's line, which closes the execution.
    EXPECT_EQ(script[1]["logs"], kBanner2 + "\nline one\nline two\nafter\neight\nnine\nten\neleven");
}

TEST(RobotSection, BadOutputXmlIsAClearError) {
    struct Case {
        const char* content;
        bool present;
    };
    // The cases are an unclosed element, an empty file, a document type declaring an entity, and a
    // missing file. The first three raise ParseError from both paging and the scan; the missing
    // file raises NotFoundError.
    for (const auto& [content, present] : {Case{"<robot><suite>", true}, Case{"", true},
                                           Case{"<!DOCTYPE r [<!ENTITY x \"y\">]><robot>&x;</robot>", true},
                                           Case{"", false}}) {
        ArchiveFixture fx(robot_tree());
        if (present) fx.write("output.xml", content);
        parser::LogSection& s = fx.get("1");
        if (present) {
            EXPECT_THROW(run_sync(s.read_logs(0, -1)), platform::ParseError) << content;
            EXPECT_THROW(run_sync(s.all_executions()), platform::ParseError) << content;
        } else {
            EXPECT_THROW(run_sync(s.read_logs(0, -1)), platform::NotFoundError);
        }
    }
    // A message without a level attribute fails the read.
    ArchiveFixture fx(robot_tree());
    // This message has no level attribute.
    fx.write("output.xml", "<robot><suite><test id=\"s1-t1\"><kw name=\"Log\"><msg timestamp=\"1\">x</msg></kw></test></suite></robot>");
    // The message is selected by suite section 1, so reading it raises KeyError.
    EXPECT_THROW(run_sync(fx.get("1").get_robot_log_content(0, -1)), platform::KeyError);
    // Section 4's test, s1-t2, is absent from this XML, so nothing is selected and the read
    // succeeds with count 0.
    EXPECT_EQ(run_sync(fx.get("4").get_robot_log_content(0, -1))["count"], 0);
}
