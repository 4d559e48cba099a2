// The Robot Framework output reader on hand-written output.xml files of each supported
// generation (3.2 with critical tests and <arguments>, 5/6 with a schema version, a directory
// suite) and on small documents made here: times, job meta, records and their numbering,
// summaries, element reads, failures, and the section messages of the records it makes.
#include "tesmar/log/commands/parser/robot_reader/robot_reader.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobgen.hpp"
#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "support/temp.hpp"
#include "tesmar/log/commands/archive.hpp"
#include "tesmar/log/commands/parser/table.hpp"
#include "tesmar/log/commands/parser/directory_archive.hpp"

namespace {

namespace fs = std::filesystem;
using platform::async::run_sync;
using tesmar::log::commands::archive::Archive;
using tesmar::log::commands::parser::ReaderOptions;
using tesmar::log::commands::parser::robot_reader::parse_robot_time;
using tesmar::log::commands::parser::robot_reader::RobotReader;
using Value = nlohmann::ordered_json;
using V = std::vector<std::string>;

// Reads the named fixture whole, in binary, from the ROBOT_FIXTURES directory. An empty read
// throws, so a missing or empty file stops the test instead of being parsed as nothing.
std::string fixture(const std::string& name) {
    std::ifstream in(fs::path(ROBOT_FIXTURES) / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().empty()) throw std::runtime_error("missing fixture " + name);
    return ss.str();
}

// Keys in stored order; with ordered_json that is insertion order, so tests also compare key
// order.
V keys(const Value& m) {
    V k;
    for (auto it = m.begin(); it != m.end(); ++it) k.push_back(it.key());
    return k;
}

// Parses a Robot time and prints it in the text form the meta uses.
std::string time_text(const std::string& robot) { return platform::text::datetime_str(parse_robot_time(robot)); }

// End minus start in microseconds, printed by timedelta_str; a negative difference prints as "-1
// day, ...", as tested below.
std::string run_time(const std::string& start, const std::string& end) {
    return platform::text::timedelta_str(platform::text::to_microseconds(parse_robot_time(end)) -
                                         platform::text::to_microseconds(parse_robot_time(start)));
}

// A status element with the given result and times.
std::string status(const std::string& result = "PASS", const std::string& start = "20230315 10:00:00.000",
                   const std::string& end = "20230315 10:00:01.000") {
    // The defaults describe a one-second PASS; most callers change only the result.
    return "<status status=\"" + result + "\" starttime=\"" + start + "\" endtime=\"" + end + "\"/>";
}

// A minimal statistics block whose All Tests total is zero, enough for parses that do not test
// summaries.
const std::string kStatistics =
    "<statistics><total><stat pass=\"0\" fail=\"0\">All Tests</stat></total><suite/></statistics>";

// A reader over an archive whose working directory holds the output the test writes.
class RobotReaderTest : public ::testing::Test {
protected:
    // The path builds the archive and appears in the meta as archive_location; output.xml itself
    // is written into archive.dir.
    RobotReaderTest() : archive(fs::temp_directory_path() / "no-such-robot-archive.zip") {}

    RobotReader& parse_text(const std::string& xml, ReaderOptions options = {}) {
        // trunc replaces any output left by an earlier call in the same test.
        std::ofstream(archive.dir / "output.xml", std::ios::binary | std::ios::trunc) << xml;
        // The reader is stored before the parse runs, so tests can inspect reader->results and
        // indexed() even after the parse throws.
        reader = std::make_unique<RobotReader>(archive, std::move(options));
        run_sync(reader->async_parse());
        return *reader;
    }
    // Parses and expects a failure of type E; returns its message.
    template <class E>
    std::string parse_failure(const std::string& xml) {
        // Returns the message only for an E. Any other exception, or a successful parse, records a
        // failure and returns empty text.
        try {
            parse_text(xml);
        } catch (const E& e) {
            return e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "other failure: " << e.what();
            return {};
        }
        ADD_FAILURE() << "the parse succeeded";
        return {};
    }
    const Value& meta() const { return reader->results.at("meta"); }
    // Records of the given script, the first one by default.
    const Value& sections(std::size_t script = 0) const {
        return reader->results.at("scripts").at(script).at("sections");
    }

    testsupport::DirectoryArchive archive;
    std::unique_ptr<RobotReader> reader;
};

// ---- times ----------------------------------------------------------------------------------

TEST(RobotTime, DateTimeAndDurationTexts) {
    // A ".000" fraction is dropped entirely, other fractions are padded to six digits (".1"
    // becomes ".100000"), and a leap day is accepted.
    EXPECT_EQ(time_text("20230315 10:20:30.123"), "2023-03-15 10:20:30.123000");
    EXPECT_EQ(time_text("20230315 10:20:30.000"), "2023-03-15 10:20:30");
    EXPECT_EQ(time_text("20230315 10:20:30.1"), "2023-03-15 10:20:30.100000");
    EXPECT_EQ(time_text("20240229 23:59:59.999999"), "2024-02-29 23:59:59.999999");
    EXPECT_EQ(run_time("20230315 10:20:30.123", "20230315 10:21:31.246"), "0:01:01.123000");
    EXPECT_EQ(run_time("20230315 10:20:30.000", "20230315 10:20:35.000"), "0:00:05");
    // From 23:00 on 1 January to 01:00:00.5 on 3 January is 26 hours and half a second, printed as
    // "1 day, 2:00:00.500000".
    EXPECT_EQ(run_time("20230101 23:00:00.000", "20230103 01:00:00.500"), "1 day, 2:00:00.500000");
    // An end one second before the start gives -1 s, printed as minus one day plus 23:59:59.
    EXPECT_EQ(run_time("20230101 00:00:01.000", "20230101 00:00:00.000"), "-1 day, 23:59:59");
}

TEST(RobotTime, OtherFormsAreValueErrors) {
    // Only an 8-digit date, one space, HH:MM:SS, a dot and one to six fraction digits are
    // accepted. No surrounding space, no ISO forms, and the date and time must be real, so month
    // 13, 30 February, hour 24, minute 60 and year 0 all fail.
    for (const char* bad : {"", "20230315 10:20:30", "20230315 10:20:30.1234567", " 20230315 10:20:30.1",
                            "20230315 10:20:30.1 ", "20231315 10:20:30.000", "20230230 10:20:30.000",
                            "20230315 24:00:00.000", "20230315 10:60:00.000", "2023-03-15 10:20:30.000",
                            "20230315T10:20:30.000", "20230315 10:20:30.", "20230315 10:20:30.12a",
                            "00000101 00:00:00.000", "2024-01-10T12:00:00.000000"})
        EXPECT_THROW(parse_robot_time(bad), platform::ValueError) << bad;
}

// ---- a 3.2 output: meta, numbering with test A's documented keywords, summaries --------------

TEST_F(RobotReaderTest, Robot32OutputJobMetaInOrder) {
    ReaderOptions options;
    options.result_id = "LOG0000007";
    options.branch = "main";
    options.meta_info = Value{{"k", "v"}};
    // The result id, branch and meta_info given here must appear in the job meta below.
    parse_text(fixture("rf32-output.xml"), options);
    EXPECT_EQ(keys(reader->results), (V{"meta", "scripts", "summary"}));
    // The run time is 10:21:32 minus 10:20:30.123, which gives 0:01:01.877000. The stop time falls
    // on a whole second, so its fraction is dropped.
    const Value expected = {
        {"suite_name", "Login"},
        {"result_id", "LOG0000007"},
        {"result_format", "robot"},
        {"submitter", ""},
        {"testbed", ""},
        {"start_time", "2023-03-15 10:20:30.123000"},
        {"stop_time", "2023-03-15 10:21:32"},
        {"run_time", "0:01:01.877000"},
        {"kav_tree", ""},
        {"exec_host", ""},
        {"archive_location", archive.file.string()},
        {"job", "Login"},
        {"related_id", "N/A"},
        {"component", "N/A"},
        {"branch", "main"},
        {"created_by", ""},
        {"meta_info", {{"k", "v"}}},
    };
    // dump() text comparison fails on any change of key order as well as of value.
    EXPECT_EQ(meta().dump(), expected.dump());
    // The base parse ran: every record is indexed by its id.
    ASSERT_TRUE(reader->indexed());
    // Five records: the suite, two tests and two documented keywords.
    EXPECT_EQ(reader->sections_dict->size(), 5u);
}

TEST_F(RobotReaderTest, Robot32OutputRecordsAndNumbering) {
    parse_text(fixture("rf32-output.xml"));
    const Value& script = reader->results.at("scripts").at(0);
    EXPECT_EQ(keys(script), (V{"meta", "sections", "summary"}));
    // task_id is the suite's Robot id; name and path are its name and source.
    EXPECT_EQ(script.at("meta").dump(),
              R"({"task_id":"s1","name":"Login","path":"/home/qa/acceptance/login.robot"})");

    // The suite, test A with its two documented keywords (the undocumented "Log" and the
    // documented keyword nested in "Input Username" have no record), then test B.
    const Value& s = sections();
    ASSERT_EQ(s.size(), 5u);
    // The suite's FAIL status gives "failed". It has no parent and an empty parents list, and
    // source_file is the suite's source. Log fields are 0 because the output has no log file.
    const Value suite = {
        {"start_time", "2023-03-15 10:20:30.123000"},
        {"stop_time", "2023-03-15 10:21:32"},
        {"run_time", "0:01:01.877000"},
        {"section_name", "Login"},
        {"section_id", "s1"},
        {"section_type", "testscript"},
        {"log_file", ""},
        {"log_start", 0},
        {"log_size", 0},
        {"result", "failed"},
        {"description", ""},
        {"parent_id", nullptr},
        {"parents", Value::array()},
        {"source_file", "/home/qa/acceptance/login.robot"},
        {"source_line", 0},
        {"sequence_number", 1},
        {"id", "1"},
    };
    EXPECT_EQ(s[0].dump(), suite.dump());
    // The test record's keys come in another order than the suite's, with parent and time keys
    // first, and the dump comparison holds that order.
    const Value test_a = {
        {"parent_id", "1"},
        {"start_time", "2023-03-15 10:20:30.123000"},
        {"stop_time", "2023-03-15 10:21:31.246000"},
        {"run_time", "0:01:01.123000"},
        {"result", "passed"},
        {"parents", {1}},
        {"sequence_number", 2},
        {"id", "2"},
        {"section_name", "Valid Login"},
        {"section_id", "s1-t1"},
        {"section_type", "testcase"},
        {"description", "A valid user logs in."},
        {"log_file", ""},
        {"log_start", 0},
        {"log_size", 0},
        {"source_file", ""},
        {"source_line", 0},
    };
    EXPECT_EQ(s[1].dump(), test_a.dump());
    // parents lists the suite's and test's sequence numbers as integers. The record is s[3] but
    // has sequence 4, because numbering starts at 1.
    const Value keyword = {
        {"parent_id", "2"},
        {"start_time", "2023-03-15 10:20:31.005000"},
        {"stop_time", "2023-03-15 10:20:31.246000"},
        {"run_time", "0:00:00.241000"},
        {"result", "passed"},
        {"parents", {1, 2}},
        {"sequence_number", 4},
        {"id", "4"},
        {"section_name", "Input Username"},
        {"section_id", "Input Username"},
        {"section_type", "testsection"},
        {"description", "Types the given user name into the user name field."},
        {"log_file", ""},
        {"log_start", 0},
        {"log_size", 0},
        {"source_file", ""},
        {"source_line", 0},
    };
    EXPECT_EQ(s[3].dump(), keyword.dump());

    struct Row {
        const char* id;
        const char* type;
        const char* name;
        Value parent_id;
        Value parents;
        const char* result;
    };
    // Expected id, type, name, parent and result of each record, in document order.
    const Row rows[] = {
        {"1", "testscript", "Login", nullptr, Value::array(), "failed"},
        {"2", "testcase", "Valid Login", "1", {1}, "passed"},
        {"3", "testsection", "Open Browser To Login Page", "2", {1, 2}, "passed"},
        {"4", "testsection", "Input Username", "2", {1, 2}, "passed"},
        {"5", "testcase", "Invalid Password", "1", {1}, "failed"},
    };
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s[i].at("id"), rows[i].id);
        EXPECT_EQ(s[i].at("sequence_number"), i + 1);
        EXPECT_EQ(s[i].at("section_type"), rows[i].type);
        EXPECT_EQ(s[i].at("section_name"), rows[i].name);
        EXPECT_EQ(s[i].at("parent_id"), rows[i].parent_id);
        EXPECT_EQ(s[i].at("parents"), rows[i].parents);
        EXPECT_EQ(s[i].at("result"), rows[i].result);
        // No record carries a "steps" key.
        EXPECT_FALSE(s[i].contains("steps"));
    }
    EXPECT_EQ(s[4].at("section_id"), "s1-t2");
    EXPECT_EQ(s[4].at("description"), "");
}

TEST_F(RobotReaderTest, Robot32SummariesTakeAllTestsNotCriticalTests) {
    parse_text(fixture("rf32-output.xml"));
    // Summary keys come in sorted order. With a single suite, the job and script summaries are
    // equal.
    const char* counts =
        R"({"abort":0,"applicable_tasks":2,"block":0,"error":0,"fail":1,"never_ran":0,"pass":1,"passx":0,"skip":0,"total_tasks":2,"unknown":0})";
    EXPECT_EQ(reader->results.at("summary").dump(), counts);
    EXPECT_EQ(reader->results.at("scripts").at(0).at("summary").dump(), counts);
}

// ---- 5/6 outputs and a directory suite -----------------------------------------------------

TEST_F(RobotReaderTest, Robot6OutputWithSchemaVersion) {
    // The start time falls on a whole second and prints without a fraction.
    parse_text(fixture("rf6-output.xml"));
    EXPECT_EQ(meta().at("suite_name"), "Checkout");
    EXPECT_EQ(meta().at("start_time"), "2023-06-01 09:00:00");
    EXPECT_EQ(meta().at("run_time"), "0:00:05");
    // The documented setup keyword counts; a FOR loop has no doc of its own, so neither it
    // nor the keywords inside it are records; an empty doc still makes a record.
    V names;
    V types;
    V results;
    for (const Value& r : sections()) {
        names.push_back(r.at("section_name"));
        types.push_back(r.at("section_type"));
        results.push_back(r.at("result"));
    }
    EXPECT_EQ(names, (V{"Checkout", "Add Item", "Open Shop", "Add To Cart", "Cart Should Contain", "Pay With Expired Card",
                        "Pay", "Pay With Voucher", "Skip"}));
    EXPECT_EQ(types, (V{"testscript", "testcase", "testsection", "testsection", "testsection", "testcase",
                        "testsection", "testcase", "testsection"}));
    // PASS and FAIL map to "passed" and "failed", while Robot's "SKIP" is kept as given.
    EXPECT_EQ(results, (V{"failed", "passed", "passed", "passed", "passed", "failed", "failed", "SKIP", "SKIP"}));
    EXPECT_EQ(sections()[4].at("description"), "");
    // The last keyword's parents are the suite (1) and the skipped test at sequence 8.
    EXPECT_EQ(sections()[8].at("parents"), Value({1, 8}));
    // Skipped tests count neither as passed nor as failed.
    EXPECT_EQ(reader->results.at("summary").at("pass"), 1);
    EXPECT_EQ(reader->results.at("summary").at("fail"), 1);
    EXPECT_EQ(reader->results.at("summary").at("skip"), 0);
    // total_tasks counts only passes and failures: 1 + 1.
    EXPECT_EQ(reader->results.at("summary").at("total_tasks"), 2);
}

TEST_F(RobotReaderTest, DirectorySuiteHoldingOnlyChildSuites) {
    // A suite holding only child suites makes one script with a single record, its own. Its script
    // summary still counts the child suites' two tests.
    parse_text(fixture("directory-suite-output.xml"));
    ASSERT_EQ(reader->results.at("scripts").size(), 1u);
    const Value& s = sections();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].at("section_type"), "testscript");
    EXPECT_EQ(s[0].at("source_file"), "/work/acceptance");
    EXPECT_EQ(reader->results.at("scripts").at(0).at("summary").at("total_tasks"), 2);
    EXPECT_EQ(meta().at("run_time"), "0:00:02");
}

TEST_F(RobotReaderTest, Robot7OutputFailsAndLeavesNoMeta) {
    // The reader throws KeyError naming "starttime". It does so before writing the meta and before
    // indexing.
    const std::string message = parse_failure<platform::KeyError>(fixture("rf7-output.xml"));
    EXPECT_NE(message.find("starttime"), std::string::npos) << message;
    EXPECT_FALSE(reader->results.contains("meta"));
    EXPECT_FALSE(reader->indexed());
}

TEST_F(RobotReaderTest, TwoTopLevelSuitesNumberOnAndEachGetsItsOwnCounts) {
    // Each top-level suite becomes a script, and numbering runs on across them: A's suite and test
    // are 1 and 2, so B's suite is 3. The job meta comes from the first suite. B's script summary
    // comes from the first stat with id "b", and the later duplicate is ignored.
    const std::string xml = "<robot><suite id=\"a\" name=\"A\" source=\"/a\"><test id=\"a-t1\" name=\"T\">" + status() +
                            "</test>" + status() + "</suite><suite id=\"b\" name=\"B\" source=\"/b\"><test name=\"U\">" +
                            status("FAIL") + "</test>" + status("FAIL") +
                            "</suite><statistics><total><stat pass=\"1\" fail=\"1\">All Tests</stat></total><suite>"
                            "<stat id=\"a\" pass=\"1\" fail=\"0\">A</stat><stat id=\"b\" pass=\"0\" fail=\"1\">B</stat>"
                            "<stat id=\"b\" pass=\"9\" fail=\"9\">B again</stat></suite></statistics></robot>";
    parse_text(xml);
    EXPECT_EQ(meta().at("suite_name"), "A");
    ASSERT_EQ(reader->results.at("scripts").size(), 2u);
    const Value& b = sections(1);
    EXPECT_EQ(b[0].at("id"), "3");
    EXPECT_EQ(b[0].at("parents"), Value::array());
    EXPECT_EQ(b[1].at("id"), "4");
    EXPECT_EQ(b[1].at("parent_id"), "3");
    EXPECT_EQ(b[1].at("section_id"), "U");  // a test without id takes its name
    const Value& sb = reader->results.at("scripts").at(1).at("summary");
    EXPECT_EQ(sb.at("pass"), 0);
    EXPECT_EQ(sb.at("fail"), 1);
}

// ---- summaries -------------------------------------------------------------------------------

TEST(RobotSummary, AllTestsSelectionAndKeyOrder) {
    struct Case {
        const char* total;
        int pass;
        int fail;
    };
    // Critical Tests is ignored, and so is a skip attribute. The name must read exactly "All
    // Tests": lower case or a leading space gives zeros. The first match wins. Counts accept
    // leading zeros, spaces and an underscore ("007" gives 7, " 1_0 " gives 10). A stat whose text
    // follows a child element does not match, and no stat at all gives zeros.
    const Case cases[] = {
        {R"(<stat pass="1" fail="0">Critical Tests</stat><stat pass="5" fail="2">All Tests</stat>)", 5, 2},
        {R"(<stat pass="3" fail="1" skip="2">All Tests</stat>)", 3, 1},
        {R"(<stat pass="3" fail="1">all tests</stat><stat pass="3" fail="1"> All Tests</stat>)", 0, 0},
        {R"(<stat pass="4" fail="0">All Tests</stat><stat pass="8" fail="8">All Tests</stat>)", 4, 0},
        {R"(<stat pass="007" fail=" 1_0 ">All Tests</stat>)", 7, 10},
        {R"(<stat pass="1" fail="1"><b/>All Tests</stat>)", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        const auto doc = platform::xml::Document::parse(std::string("<statistics><total>") + c.total + "</total></statistics>");
        const Value s = RobotReader::_parse_summary(doc.root());
        EXPECT_EQ(keys(s), (V{"abort", "applicable_tasks", "block", "error", "fail", "never_ran", "pass", "passx", "skip",
                              "total_tasks", "unknown"}));
        EXPECT_EQ(s.at("pass"), c.pass);
        EXPECT_EQ(s.at("fail"), c.fail);
        EXPECT_TRUE(s.at("pass").is_number_integer());
        // Both totals are pass + fail.
        EXPECT_EQ(s.at("total_tasks"), c.pass + c.fail);
        EXPECT_EQ(s.at("applicable_tasks"), c.pass + c.fail);
        for (const char* zero : {"abort", "block", "error", "never_ran", "passx", "skip", "unknown"}) EXPECT_EQ(s.at(zero), 0);
    }
}

TEST(RobotSummary, Failures) {
    auto summary = [](const std::string& inner) {
        return RobotReader::_parse_summary(platform::xml::Document::parse("<statistics>" + inner + "</statistics>").root());
    };
    // With no total element, or no pass attribute, the result is KeyError; a non-integer count is
    // ValueError.
    EXPECT_THROW(summary("<suite/>"), platform::KeyError);
    EXPECT_THROW(summary(R"(<total><stat fail="1">All Tests</stat></total>)"), platform::KeyError);
    EXPECT_THROW(summary(R"(<total><stat pass="x" fail="1">All Tests</stat></total>)"), platform::ValueError);
    EXPECT_THROW(summary(R"(<total><stat pass="1.5" fail="1">All Tests</stat></total>)"), platform::ValueError);
    // Counts whose total leaves 64 bits, in the job's and in a script's summary.
    for (const char* stat : {R"(<stat pass="9223372036854775807" fail="1">All Tests</stat>)",
                             R"(<stat pass="-9223372036854775807" fail="-2">All Tests</stat>)"}) {
        try {
            const Value s = summary(std::string("<total>") + stat + "</total>");
            ADD_FAILURE() << "no error for " << stat << ": total_tasks " << s.at("total_tasks");
        } catch (const platform::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("64 bits"), std::string::npos) << e.what();
        }
    }
    const auto huge = platform::xml::Document::parse(
        R"(<statistics><suite><stat id="a" pass="1" fail="9223372036854775807">A</stat></suite></statistics>)");
    // The script summary has the same overflow check: 1 + int64 maximum.
    EXPECT_THROW(RobotReader::_parse_script_summary(huge.root(), "a"), platform::ValueError);

    const auto doc = platform::xml::Document::parse(
        R"(<statistics><suite><stat id="a" pass="1" fail="2">A</stat><stat pass="0" fail="0">no id</stat>)"
        R"(<stat id="b" pass="3" fail="4">B</stat></suite></statistics>)");
    EXPECT_EQ(RobotReader::_parse_script_summary(doc.root(), "a").at("fail"), 2);
    // Looking for "b", the walk meets the stat without an id first and throws KeyError before
    // reaching "b".
    EXPECT_THROW(RobotReader::_parse_script_summary(doc.root(), "b"), platform::KeyError);
    const auto ids = platform::xml::Document::parse(R"(<statistics><suite><stat id="a" pass="1" fail="2">A</stat></suite></statistics>)");
    // When every stat has an id and none matches, the result is a zero summary, not an error.
    EXPECT_EQ(RobotReader::_parse_script_summary(ids.root(), "b").at("total_tasks"), 0);
}

TEST(RobotSummary, SuiteStatisticsAreFoundInDocumentOrder) {
    // What a walk of "suite/stat" in document order meets first decides, over every suite element.
    const auto doc = platform::xml::Document::parse(
        R"(<statistics><suite><stat id="a" pass="1" fail="2">A</stat><stat id="b" pass="3" fail="4">B</stat></suite>)"
        R"(<suite><stat id="a" pass="9" fail="9">A again</stat><stat pass="0" fail="0">no id</stat>)"
        R"(<stat id="c" pass="5" fail="6">C</stat></suite></statistics>)");
    struct Case {
        const char* id;
        int fail;  // -1: the statistic without an id is met first
    };
    // "a" and "b" are found in the first suite. For "c" and "none", the stat without an id in the
    // second suite is met first and throws.
    for (const Case& c : {Case{"a", 2}, Case{"b", 4}, Case{"c", -1}, Case{"none", -1}}) {
        SCOPED_TRACE(c.id);
        if (c.fail < 0) {
            EXPECT_THROW(RobotReader::_parse_script_summary(doc.root(), c.id), platform::KeyError);
        } else {
            EXPECT_EQ(RobotReader::_parse_script_summary(doc.root(), c.id).at("fail"), c.fail);
        }
    }
}

// ---- element reads ---------------------------------------------------------------------------

TEST(RobotElementReads, TextAndAttributeDefaults) {
    // _get_text returns the first match's text before any child element, kept as written, or the
    // default when that text is empty or no element matches. _get_attrib returns the default when
    // no element matches or the attribute is empty text.
    const auto doc = platform::xml::Document::parse(
        R"(<r><e/><c><x/>after</c><m>text<x/>more</m><b>  </b><s v="" w="1"/><s w="2" u="3"/></r>)");
    const platform::xml::Element r = doc.root();
    EXPECT_EQ(RobotReader::_get_text(r, "e", "dflt"), "dflt");
    EXPECT_EQ(RobotReader::_get_text(r, "c", "dflt"), "dflt");
    EXPECT_EQ(RobotReader::_get_text(r, "m"), "text");
    EXPECT_EQ(RobotReader::_get_text(r, "b"), "  ");
    EXPECT_EQ(RobotReader::_get_text(r, "none", "dflt"), "dflt");
    EXPECT_EQ(RobotReader::_get_attrib(r, "none", "v", "dflt"), "dflt");
    EXPECT_EQ(RobotReader::_get_attrib(r, "s", "v", "dflt"), "dflt");
    EXPECT_EQ(RobotReader::_get_attrib(r, "s", "w"), "1");
    // Only the first "s" is read, and it lacks "u", so the call throws although the second "s" has
    // it.
    EXPECT_THROW(RobotReader::_get_attrib(r, "s", "u"), platform::KeyError);  // only the first match counts
}

// ---- failures --------------------------------------------------------------------------------

TEST_F(RobotReaderTest, FailuresOfTheWholeParse) {
    const std::string good_suite = "<suite id=\"s1\" name=\"S\" source=\"/s\">" + status() + "</suite>";
    struct Case {
        std::string xml;
        bool has_meta;
    };
    // has_meta shows whether a case fails before or after the meta is written. A missing suite or
    // suite name, or an unparsable status time, fails first. Missing statistics, suite id or
    // total, a test without status or name, and a status without a result fail later. Broken or
    // empty XML leaves no meta.
    const Case cases[] = {
        {"<robot>" + kStatistics + "</robot>", false},  // no suite: the empty start time does not parse
        {"<robot><suite id=\"s1\" source=\"/s\">" + status() + "</suite>" + kStatistics + "</robot>", false},
        {"<robot><suite id=\"s1\" name=\"S\" source=\"/s\"><status status=\"PASS\" start=\"x\"/></suite>" + kStatistics +
             "</robot>",
         false},
        {"<robot>" + good_suite + "</robot>", true},  // no statistics
        {"<robot><suite name=\"S\" source=\"/s\">" + status() + "</suite>" + kStatistics + "</robot>", true},
        {"<robot>" + good_suite + "<statistics><suite/></statistics></robot>", true},  // no total
        {"<robot><suite id=\"s1\" name=\"S\" source=\"/s\"><test id=\"t\" name=\"T\"/>" + status() + "</suite>" +
             kStatistics + "</robot>",
         true},  // a test without status
        {"<robot><suite id=\"s1\" name=\"S\" source=\"/s\"><test id=\"t\">" + status() + "</test>" + status() +
             "</suite>" + kStatistics + "</robot>",
         true},  // a test without name
        {"<robot><suite id=\"s1\" name=\"S\" source=\"/s\"><status starttime=\"20230315 10:00:00.000\" "
         "endtime=\"20230315 10:00:00.000\"/></suite>" +
             kStatistics + "</robot>",
         true},  // no status attribute
        {"<robot><suite>", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        // Every case is expected to throw a platform::Error, and none may leave the reader
        // indexed.
        EXPECT_THROW(parse_text(c.xml), platform::Error);
        EXPECT_EQ(reader->results.contains("meta"), c.has_meta);
        EXPECT_FALSE(reader->indexed());
    }
}

TEST_F(RobotReaderTest, EmptyNamesAndStatusesAreKept) {
    // An empty name and source, an empty status and "NOT RUN" are all kept as given. An empty doc
    // element still makes the keyword a record, with an empty description and its id as
    // section_id.
    parse_text("<robot><suite id=\"s1\" name=\"\" source=\"\"><test id=\"t1\" name=\"T\">" + status("") +
               "<kw id=\"k\" name=\"K\"><doc/>" + status("NOT RUN") + "</kw></test>" + status() + "</suite>" +
               kStatistics + "</robot>");
    EXPECT_EQ(meta().at("suite_name"), "");
    EXPECT_EQ(meta().at("job"), "");
    EXPECT_EQ(sections()[1].at("result"), "");
    EXPECT_EQ(sections()[2].at("result"), "NOT RUN");
    EXPECT_EQ(sections()[2].at("section_id"), "k");
    EXPECT_EQ(sections()[2].at("description"), "");
}

// ---- through the archive: the reader table and the section messages --------------------------

class RobotArchiveTest : public ::testing::Test {
protected:
    void open(const std::string& xml) {
        // A one-member zip goes through Archive, so the reader table, not the test, picks the
        // reader.
        tesmar::testsupport::write_zip_members(zip, {{"output.xml", xml}});
        archive = std::make_unique<Archive>(zip);
        run_sync(archive->parse_archive());
    }
    // Times of the messages the section's log view shows.
    V message_times(const std::string& id) {
        // results is the reader the table chose; get_section returns nullptr for an unknown id,
        // which is turned into an exception here.
        auto* section = archive->results->get_section(id);
        if (section == nullptr) throw std::runtime_error("no section " + id);
        // The returned count must equal the messages listed, so with these arguments the page
        // holds every message.
        const Value page = run_sync(section->get_robot_log_content(0, -1));
        V out;
        for (const Value& m : page.at("file_content")) out.push_back(m.at(0));
        EXPECT_EQ(page.at("count"), out.size());
        return out;
    }

    testsupport::TempDir tmp{"robot-archive-test"};
    fs::path zip = tmp.path / "job.zip";
    std::unique_ptr<Archive> archive;
    // The archive is released in TearDown, which runs before the fixture's members, tmp included,
    // are destroyed.
    void TearDown() override { archive.reset(); }
};

TEST_F(RobotArchiveTest, TheTableChoosesTheReaderAndSectionsShowTheirMessages) {
    open(fixture("rf32-output.xml"));
    ASSERT_NE(dynamic_cast<RobotReader*>(archive->results.get()), nullptr);
    EXPECT_EQ(archive->_result_parser, "RobotReader");
    // The suite shows every keyword message of its tests; a test its own keywords'; a
    // documented keyword (through its test's Robot id) its own, not those of nested keywords.
    EXPECT_EQ(message_times("1"), (V{"20230315 10:20:30.200", "20230315 10:20:31.101", "20230315 10:20:31.300",
                                     "20230315 10:21:32.000"}));
    // A test shows its own keywords' messages, and the suite (above) shows those of all its tests.
    EXPECT_EQ(message_times("2"), (V{"20230315 10:20:30.200", "20230315 10:20:31.101", "20230315 10:20:31.300"}));
    EXPECT_EQ(message_times("3"), (V{"20230315 10:20:30.200"}));
    EXPECT_EQ(message_times("4"), (V{"20230315 10:20:31.101"}));
    EXPECT_EQ(message_times("5"), (V{"20230315 10:21:32.000"}));
    // A page of at most 10 messages; each message is a time, a level and a text, and count is 1.
    const Value page = run_sync(archive->results->get_section("4")->read_logs(0, 10));
    EXPECT_EQ(page.dump(), R"({"count":1,"file_content":[["20230315 10:20:31.101","DEBUG","user name typed"]]})");
}

TEST_F(RobotArchiveTest, ARobot7OutputCannotBeParsed) {
    // Through the archive, the reader's failure on a Robot 7 output comes out as a ParseError
    // saying the result could not be parsed.
    try {
        open(fixture("rf7-output.xml"));
        FAIL() << "the archive was parsed";
    } catch (const platform::ParseError& e) {
        EXPECT_NE(std::string(e.what()).find("could not be parsed"), std::string::npos) << e.what();
    }
}

}  // namespace
