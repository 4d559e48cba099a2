// The report XML reader on the checked-in report (two scripts, every kind of section, nested
// steps, hostile log paths) and on small documents written by the tests.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "support/files.hpp"
#include "tesmar/log/commands/parser/xml_reader/xml_reader.hpp"
#include "tesmar/log/commands/parser/directory_archive.hpp"

namespace {

namespace fs = std::filesystem;
using tesmar::log::commands::parser::ReaderOptions;
using tesmar::log::commands::parser::xml_reader::Document;
using tesmar::log::commands::parser::xml_reader::MovrelXMLResultParser;
using tesmar::log::commands::parser::xml_reader::REPORT_NAMESPACE;
using Value = nlohmann::ordered_json;
using platform::async::run_sync;

const fs::path REPORT_DIR = TESMAR_XML_REPORT_DIR;

// Parses a JSON literal for comparisons. Malformed text throws, which fails the test at once.
Value J(const char* text) { return Value::parse(text); }

std::string ns() { return std::string(REPORT_NAMESPACE); }

// A report of one testsuite around `body` (its children), every element in the namespace
// through the prefix "r".
std::string suite(const std::string& body) {
    return "<r:report xmlns:r=\"" + ns() + "\"><r:testsuite>" + body + "</r:testsuite></r:report>";
}

// Every summary the reader meets needs a skip child, or it throws KeyError. So this is the
// smallest summary that parses.
const std::string SUMMARY = "<r:summary><r:skip>0</r:skip></r:summary>";

// A testscript holding `body`, inside a whole report.
std::string script(const std::string& body) {
    // The suite and the testscript each get a summary. The script's own record is section 0, so
    // the body's first section is index 1.
    return suite(SUMMARY + "<r:jobexecution><r:testscript>" + SUMMARY + body + "</r:testscript></r:jobexecution>");
}

// A testcase with the given children inside its initinfo.
std::string testcase(const std::string& initinfo, const std::string& rest = "") {
    // Name, logfile and xref are all given because a testcase whose initinfo lacks logfile or xref
    // fails with NotFoundError.
    return "<r:testcase><r:initinfo><r:name>tc</r:name><r:logfile>log</r:logfile><r:xref/>" + initinfo +
           "</r:initinfo>" + rest + "</r:testcase>";
}

// Matches the version nibble 4 and the variant nibble 8, 9, a or b of a random UUID.
const std::regex UUID4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Step ids are fresh on every read: replaced by a mark so two trees compare.
Value without_step_ids(Value tree) {
    for (auto& script : tree.at("scripts")) {
        for (auto& section : script.at("sections")) {
            // A section with no steps holds the empty string rather than an array, so it is
            // skipped.
            if (!section.at("steps").is_array()) continue;
            for (auto& step : section.at("steps")) {
                // A step that stopped before its xref, such as A2, has no id to mask.
                if (step.contains("id")) {
                    EXPECT_TRUE(std::regex_match(step.at("id").get<std::string>(), UUID4)) << step.at("id");
                    step["id"] = "uuid4";
                }
            }
        }
    }
    return tree;
}

class XmlReaderTest : public ::testing::Test {
protected:
    // The zip does not exist: tests write the report straight into the archive's working
    // directory.
    XmlReaderTest() : archive(fs::temp_directory_path() / "no-such-archive.zip") {}

    // The checked-in report and its task logs, copied into the working directory.
    void copy_report() {
        // Overwriting lets a test copy the report again after parse_text has replaced
        // ResultsDetails.xml.
        for (const auto& entry : fs::directory_iterator(REPORT_DIR)) fs::copy_file(entry.path(), archive.dir / entry.path().filename(), fs::copy_options::overwrite_existing);
    }
    MovrelXMLResultParser& parse(ReaderOptions options = {}) {
        // A fresh reader on every call, so results never carry over between parses in one test.
        reader = std::make_shared<MovrelXMLResultParser>(archive, std::move(options));
        run_sync(reader->async_parse());
        // As the archive keeps a reader whose parse succeeded, for the section reads.
        archive.parsed = reader.get();
        return *reader;
    }
    MovrelXMLResultParser& parse_text(const std::string& text) {
        // The reader looks for this file name. Removing it makes the parse fail with
        // NotFoundError.
        testsupport::write_file(archive.dir / "ResultsDetails.xml", text);
        return parse();
    }
    // The parse of `text` fails; returns the reader with what it stored.
    template <class E>
    MovrelXMLResultParser& parse_fails(const std::string& text) {
        testsupport::write_file(archive.dir / "ResultsDetails.xml", text);
        // The archive's parsed pointer is left unset, since section reads are not used after a
        // failed parse.
        reader = std::make_shared<MovrelXMLResultParser>(archive);
        EXPECT_THROW(run_sync(reader->async_parse()), E) << text;
        return *reader;
    }
    // Throws if the parse stored no scripts, or fewer than script + 1.
    const Value& sections(std::size_t script = 0) const { return reader->results.at("scripts").at(script).at("sections"); }

    testsupport::DirectoryArchive archive;
    std::shared_ptr<MovrelXMLResultParser> reader;
};

// ---------------------------------------------------------------------------------------
// The checked-in report

TEST_F(XmlReaderTest, SectionsAreNumberedInWalkOrderAcrossScripts) {
    copy_report();
    parse();
    struct Row {
        const char* name;
        const char* type;
        int seq;
        Value parent_id;
        Value parents;
    };
    // The parents field holds ancestor ids as integers, while parent_id is a string or null for a
    // script. For example, verify_links has parent 6 and ancestors 1, 5 and 6.
    const std::vector<Row> first = {
        {"bgp_checks.py", "testscript", 1, nullptr, J("[]")},
        {"common_setup", "commonSetup", 2, "1", J("[1]")},
        {"connect", "subsection", 3, "2", J("[1, 2]")},
        {"configure", "subsection", 4, "2", J("[1, 2]")},
        {"TestcaseA", "testcase", 5, "1", J("[1]")},
        {"A1", "subtest", 6, "5", J("[1, 5]")},
        {"verify_links", "testsection", 7, "6", J("[1, 5, 6]")},
        {"t2", "testsection", 8, "6", J("[1, 5, 6]")},
        {"t3", "testsection", 9, "5", J("[1, 5]")},
        {"TestcaseB", "testcase", 10, "1", J("[1]")},
        {"commonCleanup", "commonCleanup", 11, "1", J("[1]")},
    };
    const std::vector<Row> second = {
        {"ping_check.py", "testscript", 12, nullptr, J("[]")},
        {"PingLocal", "testcase", 13, "12", J("[12]")},
        {"ClimbsOut", "testcase", 14, "12", J("[12]")},
        {"Absolute", "testcase", 15, "12", J("[12]")},
        {"ThroughALink", "testcase", 16, "12", J("[12]")},
    };
    ASSERT_EQ(reader->results.at("scripts").size(), 2u);
    for (std::size_t s = 0; s < 2; ++s) {
        const auto& rows = s == 0 ? first : second;
        ASSERT_EQ(sections(s).size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Value& rec = sections(s)[i];
            SCOPED_TRACE(rows[i].name);
            EXPECT_EQ(rec.at("section_name"), rows[i].name);
            EXPECT_EQ(rec.at("section_type"), rows[i].type);
            EXPECT_EQ(rec.at("sequence_number"), rows[i].seq);
            EXPECT_EQ(rec.at("id"), std::to_string(rows[i].seq));
            EXPECT_EQ(rec.at("parent_id"), rows[i].parent_id);
            EXPECT_EQ(rec.at("parents"), rows[i].parents);
        }
    }
    // The counter ends on the last number handed out, equal to the section count.
    EXPECT_EQ(reader->_sequence_number, 16);
    EXPECT_EQ(reader->sections_dict->size(), 16u);
    EXPECT_EQ(reader->results.at("scripts")[0].at("meta").dump(),
              R"({"task_id":"Task-1","name":"bgp_checks.py","path":"/ws/scripts/"})");
    // The second script has no taskid or path, so both fields stay empty strings.
    EXPECT_EQ(reader->results.at("scripts")[1].at("meta").dump(), R"({"task_id":"","name":"ping_check.py","path":""})");
    // Keys of the tree in the order the steps ran.
    EXPECT_EQ(reader->results.begin().key(), "meta");
    EXPECT_EQ(std::next(reader->results.begin()).key(), "summary");
}

TEST_F(XmlReaderTest, JobMetaAndScriptRecords) {
    copy_report();
    ReaderOptions options;
    options.component = "routing";
    options.meta_info = J(R"({"team": "bgp"})");
    parse(options);
    // The component and meta_info options flow into the job meta unchanged, and archive_location
    // is the archive's file path.
    EXPECT_EQ(reader->results.at("meta").dump(),
              Value::parse(R"({"suite_name":"nightly-bgp","result_id":"12345678","result_format":"movrel",
                  "submitter":"jdoe","user":"ci-bot","testbed":"tb-west-3","run_time":3723.0,
                  "start_time":"2024-03-05 10:20:30","stop_time":"2024-03-05 11:22:33","kav_tree":"/ws/kav/main",
                  "exec_host":"exec-host-01","archive_location":")" +
                           archive.file.string() + R"(","job":"nightly-bgp","related_id":"N/A",
                  "component":"routing","branch":"N/A","created_by":"","meta_info":{"team":"bgp"}})")
                  .dump());
    // The script's own record: taskid as section_id, the logfile's attributes not read.
    EXPECT_EQ(sections(0)[0].dump(),
              J(R"({"start_time":"2024-03-05 10:20:31","stop_time":"2024-03-05 10:30:31","run_time":600.0,
                  "section_name":"bgp_checks.py","section_id":"Task-1","section_type":"testscript",
                  "log_file":"TaskLog.Task-1","log_start":0,"log_size":-1,"result":"","description":"BGP neighbour checks",
                  "parent_id":null,"parents":[],"source_file":"/ws/scripts/bgp_checks.py","source_line":0,
                  "sequence_number":1,"steps":"","id":"1"})")
                  .dump());
    // Without a taskid the name stands in; "1:02" is no run time and stays text.
    const Value& second = sections(1)[0];
    EXPECT_EQ(second.at("section_id"), "ping_check.py");
    EXPECT_EQ(second.at("run_time"), "1:02");
    EXPECT_EQ(second.at("source_file"), "ping_check.py");

    ReaderOptions given;
    given.result_id = "LOG0000001";
    // An explicit result_id option replaces the one taken from the report.
    EXPECT_EQ(parse(given).results.at("meta").at("result_id"), "LOG0000001");
}

TEST_F(XmlReaderTest, SummariesOfTheJobAndOfEachScript) {
    copy_report();
    parse();
    // Totals are the sum of the counts, 10 + 2 + 1 = 13. applicable_tasks leaves out the skips, 13
    // - 1 = 12. The rate is the report's own 76.92, not recomputed.
    EXPECT_EQ(reader->results.at("summary").dump(),
              R"({"pass":10,"fail":2,"skip":1,"success_rate":76.92,"total_tasks":13,"applicable_tasks":12})");
    EXPECT_EQ(reader->results.at("scripts")[0].at("summary").dump(),
              R"({"pass":3,"fail":2,"skip":0,"success_rate":60.0,"total_tasks":5,"applicable_tasks":5})");
    const Value& nan = reader->results.at("scripts")[1].at("summary");
    // The second script's rate is non-finite in the report and stays NaN in the tree.
    EXPECT_TRUE(std::isnan(nan.at("success_rate").get<double>()));
    EXPECT_EQ(nan.at("total_tasks"), 3);
    EXPECT_EQ(nan.at("applicable_tasks"), 1);
}

TEST_F(XmlReaderTest, SectionRecordsKeepTheReportsKinds) {
    copy_report();
    parse();
    const Value& a = sections(0)[4];
    // Copied so the random step ids can be masked without touching the reader's tree.
    Value steps = a.at("steps");
    ASSERT_TRUE(steps.is_array());
    ASSERT_EQ(steps.size(), 4u);
    for (auto& step : steps) {
        if (step.contains("id")) {
            EXPECT_TRUE(std::regex_match(step.at("id").get<std::string>(), UUID4));
            step["id"] = "uuid4";
        }
    }
    Value without_steps = a;
    without_steps.erase("steps");
    EXPECT_EQ(without_steps.dump(),
              J(R"({"parent_id":"1","result":"failed","start_time":"2024-03-05 10:20:40","stop_time":"2024-03-05 10:25:00",
                  "run_time":260.0,"parents":[1],"sequence_number":5,"id":"5","section_name":"TestcaseA","section_id":"tc_a",
                  "section_type":"testcase","description":"Peers come up","log_file":"TaskLog.Task-1","log_start":"1141",
                  "log_size":"1939","source_file":"bgp_checks.py","source_line":"40"})")
                  .dump());
    // A{A1{A2}}, B: flattened depth first; A2 has no xref, so it stops after log_size.
    EXPECT_EQ(steps.dump(),
              J(R"([{"step_id":"A","step_name":"step A","start_time":"2024-03-05 10:20:41","stop_time":"2024-03-05 10:20:43",
                     "run_time":2.0,"result":"passed","log_file":"TaskLog.Task-1","log_start":"1253","log_size":"428",
                     "source_file":"bgp_checks.py","source_line":"44","id":"uuid4"},
                    {"step_id":"A1","step_name":"step A1","start_time":"","stop_time":"","run_time":"1.5","result":"passed",
                     "log_file":"TaskLog.Task-1","log_start":"1353","log_size":"210","source_file":"bgp_checks.py",
                     "source_line":"46","id":"uuid4"},
                    {"step_id":"A2","step_name":"step A2","start_time":"","stop_time":"","run_time":"","result":"passed",
                     "log_file":"TaskLog.Task-1","log_start":0,"log_size":-1},
                    {"step_id":"B","step_name":"step B","start_time":"","stop_time":"","run_time":"","result":"failed",
                     "log_file":"TaskLog.Task-1","log_start":"1681","log_size":"218","source_file":"bgp_checks.py",
                     "source_line":"50","id":"uuid4"}])")
                  .dump());

    // Absent attributes and line give the integers; an id without a name attribute gives the
    // section name, an empty one gives the empty text (a common section then its type).
    const Value& b = sections(0)[9];
    EXPECT_EQ(b.at("log_start"), 0);
    EXPECT_EQ(b.at("log_size"), -1);
    EXPECT_EQ(b.at("source_line"), 0);
    EXPECT_EQ(b.at("steps"), "");
    EXPECT_EQ(b.at("run_time"), "");
    EXPECT_EQ(b.at("section_id"), "TestcaseB");
    EXPECT_EQ(sections(0)[3].at("section_id"), "configure");
    EXPECT_EQ(sections(0)[3].at("source_line"), 0);
    // A line present in the report stays text ("20"), while an absent one becomes the integer 0.
    EXPECT_EQ(sections(0)[2].at("source_line"), "20");
    EXPECT_EQ(sections(0)[10].at("section_id"), "commonCleanup");
    // A common setup's result is read like any other section's.
    EXPECT_EQ(sections(0)[1].at("result"), "passed");
    EXPECT_EQ(sections(0)[1].at("section_id"), "common_setup");
    EXPECT_EQ(sections(0)[6].at("section_id"), "verify_links");
}

TEST_F(XmlReaderTest, DefaultNamespaceInPlaceOfThePrefixReadsTheSame) {
    copy_report();
    // Step ids are masked on both sides because they are fresh on every read.
    const Value prefixed = without_step_ids(parse().results);
    std::string text = testsupport::slurp(REPORT_DIR / "ResultsDetails.xml");
    // Turns the checked-in report's mr prefix into a default namespace, both in the declaration
    // and on each opening and closing tag.
    text = std::regex_replace(text, std::regex("xmlns:mr="), "xmlns=");
    text = std::regex_replace(text, std::regex("(</?)mr:"), "$1");
    // Guards the rewrite: any prefixed name left would make the comparison test less than it
    // claims.
    ASSERT_EQ(text.find("mr:"), std::string::npos);
    const Value plain = without_step_ids(parse_text(text).results);
    EXPECT_EQ(plain.dump(), prefixed.dump());

    // Two readers of one report: fresh step ids, the same section ids.
    copy_report();
    const Value again = parse().results;
    const Value& a1 = prefixed.at("scripts")[0].at("sections")[4].at("steps")[0];
    // The first tree was masked, so its id is the mark rather than a UUID.
    EXPECT_EQ(a1.at("id"), "uuid4");
    EXPECT_NE(again.at("scripts")[0].at("sections")[4].at("steps")[0].at("id"),
              plain.at("scripts")[0].at("sections")[4].at("steps")[0].at("id"));
}

TEST_F(XmlReaderTest, LogPathsLeavingTheWorkingDirectoryAreRefused) {
    copy_report();
    // A sibling of the working directory, so it is outside it yet easy to name.
    const fs::path outside = archive.dir.parent_path() / (archive.dir.filename().string() + "-outside.log");
    testsupport::write_file(outside, "secret\n");
    // The link sits inside the working directory but points outside it.
    fs::create_symlink(outside, archive.dir / "escape.log");
    parse();
    auto& index = *reader->sections_dict;
    // Section 13's log stays inside the directory and reads normally, with the per-line host
    // prefix.
    const Value good = run_sync(index.find("13")->read_logs());
    EXPECT_EQ(good.at("file_content").get<std::string>().substr(0, 20), "6001: exec-host-01: ");
    for (const char* id : {"14", "15", "16"}) {
        // Sections 14 to 16 must refuse both kinds of read with RefusedPathError.
        EXPECT_THROW(run_sync(index.find(id)->read_logs()), platform::RefusedPathError) << id;
        EXPECT_THROW(run_sync(index.find(id)->read_log_lines()), platform::RefusedPathError) << id;
    }
    // Removed by the test, since it lies beside the working directory rather than inside it.
    fs::remove(outside);
}

TEST_F(XmlReaderTest, SectionSlicesReadTheirOwnLines) {
    copy_report();
    parse();
    const std::string log = testsupport::slurp(REPORT_DIR / "TaskLog.Task-1");
    auto& index = *reader->sections_dict;
    struct Slice {
        const char* id;
        const char* first_line_ends;
        const char* last_line_ends;
    };
    for (const Slice& s : std::vector<Slice>{{"3", "Starting subsection connect\n", "connect is => PASSED\n"},
                                             {"8", "Starting testsection t2\n", "t2 is => FAILED\n"},
                                             {"11", "Starting commoncleanup common_cleanup\n", "common_cleanup is => PASSED\n"}}) {
        // Offset 0 and a limit of 100000 cover each whole slice.
        const std::string text = run_sync(index.find(s.id)->read_logs(0, 100000)).at("file_content");
        // Only the end of the first line is matched, because each log line begins with a prefix
        // before its message.
        EXPECT_EQ(text.substr(0, text.find('\n') + 1).ends_with(s.first_line_ends), true) << text;
        EXPECT_TRUE(text.ends_with(s.last_line_ends)) << text;
    }
    // The script record reads the whole log.
    EXPECT_EQ(run_sync(index.find("1")->read_log_lines()).at("file_content"), log);
}

// ---------------------------------------------------------------------------------------
// Small documents

TEST(XmlReaderRules, RunTimeTexts) {
    // Three colon-separated fields become seconds: 1*3600 + 2*60 + 3 = 3723.0.
    EXPECT_EQ(MovrelXMLResultParser::_process_runtime("01:02:03").dump(), "3723.0");
    // Fields are not range-checked: 1:75:00 gives 3600 + 75*60 = 8100.
    EXPECT_EQ(MovrelXMLResultParser::_process_runtime("1:75:00"), 8100.0);
    // Spaces and signs are accepted in each field: 0*3600 - 1*60 + 5 = -55.
    EXPECT_EQ(MovrelXMLResultParser::_process_runtime(" 0 : -1 :+5"), -55.0);
    for (const char* same : {"", "3723", "1:02", "1:2:3:4", "PT5S"}) {
        // Text that is not exactly three fields comes back unchanged.
        EXPECT_EQ(MovrelXMLResultParser::_process_runtime(same), same);
    }
    // A non-string value passes through as it is.
    EXPECT_EQ(MovrelXMLResultParser::_process_runtime(7), 7);
    for (const char* bad : {"a:b:c", "0:00:01.5", "1::3"}) {
        // Non-digits, fractional seconds and an empty field all throw ValueError.
        EXPECT_THROW(MovrelXMLResultParser::_process_runtime(bad), platform::ValueError) << bad;
    }
}

TEST(XmlReaderRules, ResultIdAndNamespaceRemoval) {
    // The result id is a run of digits from the id text. These cases show which run is kept, and
    // empty text gives empty text.
    EXPECT_EQ(MovrelXMLResultParser::_parse_result_id("abc12345678-2-4-nightly"), "12345678");
    EXPECT_EQ(MovrelXMLResultParser::_parse_result_id("98765"), "98765");
    EXPECT_EQ(MovrelXMLResultParser::_parse_result_id("a12345b1234567"), "1234567");
    EXPECT_EQ(MovrelXMLResultParser::_parse_result_id(""), "");
    EXPECT_EQ(MovrelXMLResultParser::_remove_ns("{" + ns() + "}step"), "step");
    EXPECT_EQ(MovrelXMLResultParser::_remove_ns("step"), "step");
    // Only the report namespace is stripped. A tag in any other namespace keeps its Clark form.
    EXPECT_EQ(MovrelXMLResultParser::_remove_ns("{urn:other}step"), "{urn:other}step");
}

TEST(XmlReaderRules, Summaries) {
    auto summary = [](const std::string& children) {
        // The root also declares a second namespace so that foreign children of the summary can be
        // tested.
        const Document doc = Document::parse("<r:s xmlns:r=\"" + ns() + "\" xmlns:o=\"urn:other\"><r:summary>" + children +
                                             "</r:summary></r:s>");
        return MovrelXMLResultParser::_parse_summary(doc.root()).dump();
    };
    // The total element is dropped rather than counted: the 13 comes from 10 + 2 + 1.
    EXPECT_EQ(summary("<r:pass>10</r:pass><r:fail>2</r:fail><r:skip>1</r:skip><r:success_rate>76.92</r:success_rate>"
                      "<r:total>99</r:total>"),
              R"({"pass":10,"fail":2,"skip":1,"success_rate":76.92,"total_tasks":13,"applicable_tasks":12})");
    // With only skip present, the totals are 0 and no pass, fail or rate keys appear.
    EXPECT_EQ(summary("<r:skip>0</r:skip>"), R"({"skip":0,"total_tasks":0,"applicable_tasks":0})");
    // A repeated pass keeps its last value, 4, but both occurrences count: 3 + 1 + 4 = 8 total, 8
    // - 1 = 7 applicable. Whitespace around " 1 " is trimmed.
    EXPECT_EQ(summary("<r:pass>3</r:pass><r:skip> 1 </r:skip><r:pass>4</r:pass><r:success_rate>100</r:success_rate>"),
              R"({"pass":4,"skip":1,"success_rate":100.0,"total_tasks":8,"applicable_tasks":7})");
    // Foreign and unqualified children are kept under their tags and counted, as is a given
    // total_tasks: 1 + 2 + 3 + 9 = 15, and 15 - 1 = 14.
    EXPECT_EQ(summary("<r:skip>1</r:skip><o:extra>2</o:extra><plain>3</plain><r:total_tasks>9</r:total_tasks>"),
              R"({"skip":1,"{urn:other}extra":2,"plain":3,"total_tasks":15,"applicable_tasks":14})");
    EXPECT_EQ(summary("<r:skip>0</r:skip><r:success_rate>-Infinity</r:success_rate>"),
              R"({"skip":0,"success_rate":null,"total_tasks":0,"applicable_tasks":0})");  // dump() writes null

    // A missing skip gives KeyError.
    EXPECT_THROW(summary(""), platform::KeyError);
    EXPECT_THROW(summary("<r:pass>1</r:pass>"), platform::KeyError);
    // Decimals, empty text, hex and non-numeric rates give ValueError.
    for (const char* bad : {"<r:skip>7.0</r:skip>", "<r:skip/>", "<r:skip>0</r:skip><r:pass></r:pass>",
                            "<r:skip>0</r:skip><r:success_rate>n/a</r:success_rate>", "<r:skip>0x1</r:skip>"}) {
        EXPECT_THROW(summary(bad), platform::ValueError) << bad;
    }
    const Document none = Document::parse("<r:s xmlns:r=\"" + ns() + "\"/>");
    // A parent with no summary element gives NotFoundError.
    EXPECT_THROW(MovrelXMLResultParser::_parse_summary(none.root()), platform::NotFoundError);
}

TEST_F(XmlReaderTest, StepsWithMissingFieldsKeepWhatWasRead) {
    const std::string steps =
        "<r:step><r:id>no-log</r:id><r:step><r:id>inner</r:id><r:logfile>l</r:logfile><r:xref/></r:step></r:step>"
        "<r:step><r:id>bad-time</r:id><r:runtime>a:b:c</r:runtime></r:step>"
        "<step><r:id>bare</r:id></step>"
        "<o:step xmlns:o=\"urn:other\"><r:id>foreign</r:id></o:step>";
    parse_text(script(testcase(steps)));
    const Value& got = sections()[1].at("steps");
    ASSERT_EQ(got.size(), 4u) << got.dump();
    // Fields are read in order and stop at the first missing one. With no logfile the step ends at
    // an empty log_file, and it gets no id.
    EXPECT_EQ(got[0].dump(),
              R"({"step_id":"no-log","step_name":"","start_time":"","stop_time":"","run_time":"","result":"","log_file":""})");
    // The nested step has all twelve fields, with source_line defaulting to 0.
    EXPECT_EQ(got[1].size(), 12u);
    EXPECT_EQ(got[1].at("source_line"), 0);
    // A run time that fails to parse leaves an empty record, not an error.
    EXPECT_EQ(got[2].dump(), "{}");
    EXPECT_EQ(got[3].at("step_id"), "bare");  // a step without a namespace is still a step
    // Steps directly under the testcase element are not the testcase's steps.
    parse_text(script("<r:testcase><r:initinfo><r:logfile/><r:xref/></r:initinfo><r:step><r:id>x</r:id></r:step></r:testcase>"));
    // With no steps inside initinfo, steps is empty, and a nameless testcase is named after its
    // initinfo tag.
    EXPECT_EQ(sections()[1].at("steps"), "");
    EXPECT_EQ(sections()[1].at("section_name"), "initinfo");
}

TEST_F(XmlReaderTest, StepNestingIsBoundedAndFailsCleanly) {
    auto nested = [](int depth) {
        std::string open, close;
        for (int i = 0; i < depth; ++i) {
            open += "<r:step><r:id>s" + std::to_string(i) + "</r:id>";
            close += "</r:step>";
        }
        return open + close;
    };
    // Nesting of 200 is read and flattened depth first, so the last step is the innermost.
    parse_text(script(testcase(nested(200))));
    EXPECT_EQ(sections()[1].at("steps").size(), 200u);
    EXPECT_EQ(sections()[1].at("steps")[199].at("step_id"), "s199");
    // At 300 levels the parse stops with ParseError and nothing is stored.
    parse_fails<platform::ParseError>(script(testcase(nested(300))));
    EXPECT_TRUE(reader->results.empty());
}

TEST_F(XmlReaderTest, DocumentsTheReaderRefuses) {
    // Each fails with the kind given.
    parse_fails<platform::KeyError>(suite("<r:summary><r:pass>1</r:pass></r:summary>"));
    // A document type with an internal entity is refused outright.
    parse_fails<platform::ParseError>("<!DOCTYPE r [<!ENTITY big \"aaaa\">]>" + suite(SUMMARY + "<r:x>&big;</r:x>"));
    // Content after the root element is refused.
    parse_fails<platform::ParseError>(suite(SUMMARY) + "<unclosed>");
    // A bad job run time fails the whole parse.
    parse_fails<platform::ValueError>(suite(SUMMARY + "<r:runtime>a:b:c</r:runtime>"));
    // A testcase without initinfo is refused.
    parse_fails<platform::NotFoundError>(script("<r:testcase><r:result>passed</r:result></r:testcase>"));
    // A common setup with a logfile but no xref is refused.
    parse_fails<platform::NotFoundError>(script("<r:commonSetup><r:logfile/></r:commonSetup>"));
    // An initinfo with an xref but no logfile is refused.
    parse_fails<platform::NotFoundError>(script("<r:testcase><r:initinfo><r:xref/></r:initinfo></r:testcase>"));
    // A bad run time in a testsection fails the parse, unlike in a step.
    parse_fails<platform::ValueError>(script(testcase("", "<r:section><r:result/><r:runtime>1:x:2</r:runtime></r:section>")));
    // A testscript without its own summary: the scripts before it stay, no partial record.
    auto& r = parse_fails<platform::NotFoundError>(
        suite(SUMMARY + "<r:jobexecution><r:testscript>" + SUMMARY + "</r:testscript><r:testscript/></r:jobexecution>"));
    // The first script's record, with its one section, was stored before the second script failed.
    EXPECT_EQ(r.results.at("scripts").size(), 1u);
    EXPECT_EQ(r.results.at("scripts")[0].at("sections").size(), 1u);
    // No report at all.
    fs::remove(archive.dir / "ResultsDetails.xml");
    reader = std::make_shared<MovrelXMLResultParser>(archive);
    // A missing report gives NotFoundError and leaves the tree empty.
    EXPECT_THROW(run_sync(reader->async_parse()), platform::NotFoundError);
    EXPECT_TRUE(reader->results.empty());
}

TEST_F(XmlReaderTest, ElementsInAnotherNamespaceAreNotSeen) {
    auto& r = parse_fails<platform::NotFoundError>(
        "<report><testsuite><initinfo><name>n</name></initinfo><summary><skip>0</skip></summary></testsuite></report>");
    // Unqualified job fields read as empty strings, result_format is still set, and the missing
    // qualified summary ends the parse.
    const Value& meta = r.results.at("meta");
    EXPECT_EQ(meta.at("suite_name"), "");
    EXPECT_EQ(meta.at("run_time"), "");
    EXPECT_EQ(meta.at("result_format"), "movrel");
    EXPECT_FALSE(r.results.contains("summary"));
}

TEST_F(XmlReaderTest, WalkOrderIsFixedByKindAndTextsAreTheElementTreesText) {
    // The document order is cleanup, testcase, setup, but the walk gives setup first, then
    // testcases, then cleanup.
    parse_text(script(
        "<r:commonCleanup><r:name>cc</r:name><r:logfile/><r:xref/></r:commonCleanup>" + testcase("") +
        "<r:commonSetup><r:logfile/><r:xref/><r:id name=\"\"/><r:subSection><r:id name=\"\"/><r:logfile/><r:xref/>"
        "</r:subSection></r:commonSetup>"));
    const Value& s = sections();
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[1].at("section_type"), "commonSetup");
    // An empty name attribute on a common section's id gives its type as section_id.
    EXPECT_EQ(s[1].at("section_id"), "commonSetup");
    EXPECT_EQ(s[2].at("section_id"), "");  // a subsection gets no fallback
    EXPECT_EQ(s[3].at("section_type"), "testcase");
    EXPECT_EQ(s[4].at("section_name"), "cc");

    // Text before the first child, CDATA included, comments skipped, white space kept.
    parse_text(suite("<r:initinfo><r:name> a<!-- c --><![CDATA[<b>]]> <r:x/>after</r:name><r:user><r:x/>late</r:user>"
                     "</r:initinfo>" + SUMMARY));
    // The job name is also the job field. A user element that opens with a child element has empty
    // text.
    EXPECT_EQ(reader->results.at("meta").at("suite_name"), " a<b> ");
    EXPECT_EQ(reader->results.at("meta").at("job"), " a<b> ");
    EXPECT_EQ(reader->results.at("meta").at("user"), "");
}

}  // namespace

namespace {

TEST_F(XmlReaderTest, TestsectionsAreDirectChildrenWithAResult) {
    const std::string leaf = "<r:logfile/><r:xref/>";
    // The step comes first in the document, yet it is walked after the subtest.
    parse_text(script(testcase(
        "", "<r:step><r:result/><r:name>direct step</r:name>" + leaf + "</r:step>" +
                "<r:subtest><r:initinfo><r:name>st</r:name>" + leaf + "</r:initinfo>" +
                "<r:subtest><r:result>passed</r:result><r:initinfo>" + leaf + "</r:initinfo></r:subtest>" +
                "<r:check><r:result>passed</r:result><r:name>inner</r:name>" + leaf +
                "<r:deeper><r:result>passed</r:result>" + leaf + "</r:deeper></r:check></r:subtest>" +
                "<r:no_result><r:name>skipped</r:name>" + leaf + "</r:no_result>" +
                "<o:foreign xmlns:o=\"urn:other\"><r:result>passed</r:result>" + leaf + "</o:foreign>")));
    std::vector<std::string> got;
    for (const auto& s : sections()) got.push_back(s.at("section_type").get<std::string>() + ":" + s.at("section_name").get<std::string>());
    // A subtest inside a subtest and what a testsection holds are not walked; a foreign-namespace
    // child with a result is a testsection named by its whole tag.
    EXPECT_EQ(got, (std::vector<std::string>{"testscript:", "testcase:tc", "subtest:st", "testsection:inner",
                                             "testsection:direct step", "testsection:{urn:other}foreign"}));
    // inner's parent is the subtest, id 3, while the direct step's parent is the testcase, id 2.
    EXPECT_EQ(sections()[3].at("parent_id"), "3");
    EXPECT_EQ(sections()[4].at("parent_id"), "2");
}

TEST_F(XmlReaderTest, JobFieldsComeFromTheFirstElementThePathReaches) {
    // Two testsuites: a field missing from the first comes from the second; an empty one stays empty.
    const std::string two = "<r:report xmlns:r=\"" + ns() +
                            "\"><r:testsuite><r:initinfo><r:user></r:user></r:initinfo>" + SUMMARY +
                            "</r:testsuite><r:testsuite><r:initinfo><r:name>second</r:name><r:user>u2</r:user>"
                            "</r:initinfo></r:testsuite></r:report>";
    // Each field comes from the first element its path reaches. The first suite has no name, so
    // the second suite's name is used.
    const Value& meta = parse_text(two).results.at("meta");
    EXPECT_EQ(meta.at("suite_name"), "second");
    // The first suite's empty user is taken as is, so the second suite's u2 is not used.
    EXPECT_EQ(meta.at("user"), "");
    EXPECT_EQ(meta.at("result_id"), "");
}

}  // namespace
