// The xUnit reader on reports written at test time: durations and counts, the test model, the
// intake of each element, the tree (summary, job facts, scripts and their numbering) and bad input.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "tesmar/log/commands/parser/xunit_reader/xunit_reader.hpp"
#include "xunitgen.hpp"
#include "tesmar/log/commands/parser/directory_archive.hpp"

namespace {

namespace fs = std::filesystem;
namespace xr = tesmar::log::commands::parser::xunit_reader;
using Value = nlohmann::ordered_json;
using platform::async::run_sync;
using xr::Seconds;
using xr::TestCase;
using xr::TestResult;
using xr::Text;

// ---- durations and counts -----------------------------------------------------------------

TEST(XunitValues, ToTimedeltaFollowsItsGrammar) {
    // Each row pairs an attribute text with the whole seconds expected from it; a missing text
    // stands for an absent attribute.
    struct Case {
        Text in;
        std::optional<long> seconds;  // nullopt: none
    };
    // Fractions are cut toward zero, so "2.9" gives 2, "0.4" gives 0 and "-1.5" gives -1.
    // Surrounding white space is trimmed, a sign and an exponent are taken ("1E+2" gives 100), and
    // a missing text or NaN of either sign gives no duration rather than an error.
    const std::vector<Case> ok = {
        {std::nullopt, std::nullopt}, {"12.7", 12}, {" 3 ", 3},     {"nan", std::nullopt}, {"-NaN", std::nullopt},
        {"1e3", 1000},                {"0.4", 0},   {"-1.5", -1},   {"2.9", 2},            {".5", 0},
        {"7.", 7},                    {"+4", 4},    {"\t65.9\n", 65}, {"1E+2", 100},       {"90000", 90000},
        {"\xc2\xa0" "5\xe3\x80\x80", 5},
    };
    for (const auto& c : ok) {
        SCOPED_TRACE(c.in.value_or("<none>"));
        const xr::Duration d = xr::to_timedelta(c.in);
        // Presence is asserted first so that a case expecting no duration never dereferences its
        // empty expectation.
        ASSERT_EQ(d.has_value(), c.seconds.has_value());
        if (d) {
            EXPECT_EQ(d->count(), *c.seconds);
        }
    }
    // Each of these throws ValueError: empty or blank texts, words, infinities, half-written
    // exponents, trailing characters, hexadecimal, inner spaces and values too large to be taken,
    // "1e400" as well as "1e20".
    for (const char* bad : {"", "   ", "abc", "inf", "-Infinity", "1e", "5abc", "1.2.3", "e5", "1e400", "0x10", "1 2",
                            "1e20"}) {
        EXPECT_THROW(xr::to_timedelta(std::string(bad)), platform::ValueError) << bad;
    }
}

TEST(XunitValues, DurationTexts) {
    // A negative duration borrows whole days and keeps a positive clock part: -1 is -1 day plus
    // 86399 seconds, and -172801 is -3 days plus 86399 seconds, hence "23:59:59" in both.
    const std::vector<std::pair<long, std::string>> cases = {
        {0, "0:00:00"},       {65, "0:01:05"},           {3725, "1:02:05"},        {86399, "23:59:59"},
        {86400, "1 day, 0:00:00"}, {90000, "1 day, 1:00:00"}, {172800, "2 days, 0:00:00"}, {-1, "-1 day, 23:59:59"},
        {-172801, "-3 days, 23:59:59"},
    };
    // The seconds are streamed on failure so the failing row can be told apart.
    for (const auto& [s, text] : cases) EXPECT_EQ(xr::duration_text(Seconds(s)), text) << s;
}

// The whole text must be an integer: spaces around it and a sign are allowed, and single
// underscores between digits are dropped. Leading, trailing or doubled underscores, a decimal
// point, hexadecimal, a lone sign and a value beyond 64 bits all throw ValueError.
TEST(XunitValues, IntegersAreConsumedWhole) {
    EXPECT_EQ(xr::to_int("5"), 5);
    EXPECT_EQ(xr::to_int(" -3 "), -3);
    EXPECT_EQ(xr::to_int("+1_000"), 1000);
    for (const char* bad : {"", " ", "5abc", "1.0", "_1", "1__0", "1_", "-", "0x5", "99999999999999999999"}) {
        EXPECT_THROW(xr::to_int(bad), platform::ValueError) << bad;
    }
}

// ---- the model ----------------------------------------------------------------------------

TEST(XunitModel, RunReportsEachResultWord) {
    TestCase ok("pkg.mod.Cls", "test_a");
    ok.seed("success");
    TestCase failed("pkg.mod.Cls", "test_b");
    // Arguments after the result word are type, message and trace, in that order.
    failed.seed("failure", "AssertionError", "expected 1", "Traceback...");
    TestCase bare("Cls", "test_c");
    bare.seed("error");
    TestCase skipped("Cls", "test_d");
    skipped.seed("skipped", std::nullopt, "no device");
    TestCase odd("Cls", "test_e");
    // A word outside success, failure, error and skipped is run but lands in no list, so five runs
    // give one failure, one error and one skip.
    odd.seed("xfail", "T", "m");

    TestResult tr;
    // run hands back the very result it was given, checked by address, so every case adds to one
    // tally.
    for (const TestCase* tc : {&ok, &failed, &bare, &skipped, &odd}) EXPECT_EQ(&tc->run(tr), &tr);
    EXPECT_EQ(tr.testsRun, 5);
    ASSERT_EQ(tr.failures.size(), 1u);
    EXPECT_EQ(tr.failures[0].first, &failed);
    // A failure's recorded text is "type: message", a blank line, then the trace.
    EXPECT_EQ(tr.failures[0].second, "AssertionError: expected 1\n\nTraceback...");
    ASSERT_EQ(tr.errors.size(), 1u);
    // An error seeded without type, message or trace is still listed, with an empty text.
    EXPECT_EQ(tr.errors[0].second, "");
    ASSERT_EQ(tr.skipped.size(), 1u);
    EXPECT_EQ(tr.skipped[0].first, &skipped);

    // Without a result, a fresh one is made.
    const TestResult fresh = failed.run();
    // Without an argument, run makes a new result that counts only this case.
    EXPECT_EQ(fresh.testsRun, 1);
    EXPECT_EQ(fresh.failures.size(), 1u);
}

TEST(XunitModel, TextsOfACase) {
    TestCase tc("pkg.mod.Cls", "test_a");
    // str and repr put the class name and the method name in fixed patterns; id joins them with a
    // dot.
    EXPECT_EQ(tc.str(), "test_a (pkg.mod.Cls)");
    EXPECT_EQ(tc.repr(), "<pkg.mod.Cls testMethod=test_a>");
    EXPECT_EQ(tc.id(), "pkg.mod.Cls.test_a");
    // basename is the part of the class name after its last dot, or the whole name when there is
    // no dot.
    EXPECT_EQ(tc.basename(), "Cls");
    EXPECT_EQ(TestCase("Plain", "t").basename(), "Plain");
    EXPECT_EQ(tc.hash(), TestCase("pkg.mod.Cls", "test_a").hash());

    // Each row gives the seeded type, message and trace, then the expected _textMessage and
    // alltext.
    struct Case {
        Text type, message, trace;
        Text text_message, alltext;
    };
    // _textMessage joins message and trace with a blank line, uses either one alone when the other
    // is missing or empty, and is none when both are. alltext prefixes the type, with ": " before
    // a message ("KeyError: m") or a blank line before a bare trace.
    const std::vector<Case> cases = {
        {std::nullopt, "", "tb", "tb", "tb"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"", "", "", std::nullopt, std::nullopt},
        {"KeyError", std::nullopt, std::nullopt, std::nullopt, "KeyError"},
        {"KeyError", std::nullopt, "tb", "tb", "KeyError\n\ntb"},
        {"KeyError", "m", "tb", "m\n\ntb", "KeyError: m\n\ntb"},
        {std::nullopt, "m", std::nullopt, "m", "m"},
    };
    // The same case is reseeded for every row; seed replaces all three texts, so none carry over
    // from the row before.
    for (const auto& c : cases) {
        tc.seed("failure", c.type, c.message, c.trace);
        EXPECT_EQ(tc._textMessage(), c.text_message);
        EXPECT_EQ(tc.alltext(), c.alltext);
    }

    // stdall joins standard output and standard error with a newline and leaves out an empty one.
    EXPECT_EQ(tc.stdall(), "");
    tc.stdout_ = "out";
    EXPECT_EQ(tc.stdall(), "out");
    tc.stderr_ = "err";
    EXPECT_EQ(tc.stdall(), "out\nerr");
    tc.stdout_ = "";
    EXPECT_EQ(tc.stdall(), "err");

    tc.seed("skipped");
    // A skip counts as good yet not as success; an error is bad but not failed.
    EXPECT_TRUE(tc.skipped() && tc.good() && !tc.bad() && !tc.success());
    tc.seed("error");
    EXPECT_TRUE(tc.errored() && tc.bad() && !tc.failed());
}

// ---- the reader ---------------------------------------------------------------------------

class XunitReaderTest : public ::testing::Test {
protected:
    // The archive names a zip under the temp directory that is never created; the reader reads
    // xunit.xml from the archive's directory instead.
    XunitReaderTest() : archive(fs::temp_directory_path() / "no-such-xunit-archive.zip") {}

    // The model of a document.
    xr::SuitePairs model(const std::string& xml) {
        // model parses text only, with no file, and returns each suite paired with its result.
        const auto doc = platform::xml::Document::parse(xml);
        xr::XunitReader reader(archive);
        return reader.parse_root(doc.root());
    }

    // Writes xunit.xml and runs a fresh reader's whole parse; the reader is kept.
    xr::XunitReader& parse(const std::string& xml) {
        // Each call overwrites xunit.xml, so one fixture can parse several documents in turn.
        testsupport::write_file(archive.dir / "xunit.xml", xml);
        // A new reader per call keeps no state from an earlier parse; holding it in the fixture
        // keeps the returned reference valid until the next call.
        reader = std::make_unique<xr::XunitReader>(archive);
        run_sync(reader->async_parse());
        return *reader;
    }

    // The first test case of the first suite.
    const TestCase& first_case(const xr::SuitePairs& pairs) { return *pairs.at(0).first->begin(); }

    testsupport::DirectoryArchive archive;
    std::unique_ptr<xr::XunitReader> reader;
};

TEST_F(XunitReaderTest, RootsAndSuites) {
    EXPECT_EQ(model(R"(<testsuite name="a"><testcase name="t"/></testsuite>)").size(), 1u);
    // Comments and processing instructions between the suites are skipped, leaving three suites in
    // document order.
    const auto three = model(R"(<testsuites><!-- c --><testsuite name="a"/><testsuite name="b"/>
                                 <?pi x?><testsuite name="c"/></testsuites>)");
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[2].first->name, "c");
    // A root of suites with none inside gives an empty model, not an error.
    EXPECT_TRUE(model("<testsuites/>").empty());

    // A suite nested in a suite and unknown elements are ignored.
    const auto nested = model(R"(<testsuite name="a"><testsuite name="b"><testcase name="x"/></testsuite>
                                  <other/><testcase name="t"/></testsuite>)");
    // The case inside the nested suite is dropped, so the outer suite has one case and one run.
    EXPECT_EQ(nested[0].first->countTestCases(), 1u);
    EXPECT_EQ(nested[0].second->testsRun, 1);

    // An empty package stays an empty string, but an empty timestamp becomes none; the time 3.7 is
    // cut to 3 seconds.
    const auto attrs = model(R"(<testsuite name="n" package="" timestamp="" time="3.7"/>)");
    EXPECT_EQ(attrs[0].first->package, "");
    EXPECT_EQ(attrs[0].first->timestamp, std::nullopt);
    EXPECT_EQ(attrs[0].second->time, Seconds(3));
    EXPECT_EQ(model("<testsuite/>")[0].first->name, std::nullopt);
    EXPECT_EQ(model("<testsuite/>")[0].second->time, std::nullopt);
}

TEST_F(XunitReaderTest, CasesTakeTheirOutcomeFromTheLastResultChild) {
    {
        // A passing case written over several lines keeps its leading text as trace.
        const auto m = model("<testsuite name=\"S\"><testcase classname=\"\" name=\"t\" time=\"1.9\">\n  </testcase>"
                             "<testcase name=\"u\"/></testsuite>");
        // An empty classname falls back to the suite name "S", the time 1.9 is cut to 1, and a
        // body of white space only is kept untrimmed as the trace of a passing case.
        const TestCase& tc = first_case(m);
        EXPECT_EQ(tc.result, "success");
        EXPECT_EQ(tc.trace, "\n  ");
        EXPECT_EQ(tc.classname, "S");
        EXPECT_EQ(tc.time, Seconds(1));
    }
    {
        const auto m = model(R"(<testsuite><testcase name="u"/></testsuite>)");
        EXPECT_EQ(first_case(m).trace, std::nullopt);
        // With neither a classname nor a suite name, the class stays none.
        EXPECT_EQ(first_case(m).classname, std::nullopt);  // no class, no suite name
        EXPECT_EQ(first_case(m).time, std::nullopt);
    }
    {
        // Output after the result child stays; output before it is lost with the replaced case.
        const auto after = model(R"(<testsuite><testcase name="t"><failure message="m">x</failure>
                                    <system-out>  out  </system-out><system-err> </system-err></testcase></testsuite>)");
        // Case output is trimmed, "  out  " becoming "out"; output that holds only white space
        // becomes empty.
        EXPECT_EQ(first_case(after).result, "failure");
        EXPECT_EQ(first_case(after).stdout_, "out");
        EXPECT_EQ(first_case(after).stderr_, "");  // white space only: empty, not none
        const auto before = model(R"(<testsuite><testcase name="t"><system-out>out</system-out>
                                     <failure/></testcase></testsuite>)");
        // The result child replaces the case built so far, so output read before it is gone.
        EXPECT_EQ(first_case(before).stdout_, std::nullopt);
    }
    {
        // With two result children the later one sets the outcome: the bare error element clears
        // the type, while the failure's message and trace remain.
        const auto m = model(R"(<testsuite><testcase name="t" time="4">
            <failure type="AssertionError" message="first">trace one</failure><error/></testcase></testsuite>)");
        const TestCase& tc = first_case(m);
        EXPECT_EQ(tc.result, "error");
        EXPECT_EQ(tc.typename_, std::nullopt);
        EXPECT_EQ(tc.message, "first");
        EXPECT_EQ(tc.trace, "trace one");
        EXPECT_EQ(tc.time, Seconds(4));
        // The case is counted once, as an error; its text has no type prefix because the type was
        // cleared.
        EXPECT_EQ(m[0].second->errors.size(), 1u);
        EXPECT_EQ(m[0].second->failures.size(), 0u);
        EXPECT_EQ(m[0].second->errors[0].second, "first\n\ntrace one");
    }
    {
        // A bare skipped element leaves type, message and trace all none.
        const auto m = model(R"(<testsuite><testcase name="t"><skipped/></testcase></testsuite>)");
        const TestCase& tc = first_case(m);
        EXPECT_EQ(tc.result, "skipped");
        EXPECT_EQ(tc.typename_, std::nullopt);
        EXPECT_EQ(tc.message, std::nullopt);
        EXPECT_EQ(tc.trace, std::nullopt);
        EXPECT_EQ(m[0].second->skipped.size(), 1u);
    }
    {
        // Character data sections and character references are text like any other.
        const auto m = model("<testsuite><testcase name=\"t\"><failure>a &lt; b<![CDATA[ & <c>]]>&#33;</failure>"
                             "</testcase></testsuite>");
        // An entity reference, a character data section and a character reference join into one
        // trace text.
        EXPECT_EQ(first_case(m).trace, "a < b & <c>!");
    }
}

TEST_F(XunitReaderTest, SuiteOutputAndProperties) {
    // Suite output keeps the trimmed second system-out; the empty third one does not replace it.
    // Properties keep their order, an unknown element among them is skipped, and an empty value is
    // kept.
    const auto m = model(R"(<testsuites>
        <testsuite name="a"><system-out>first</system-out><system-out>
            second
        </system-out><system-out></system-out><system-err>e</system-err>
          <properties><property name="x" value="1"/><other/><property name="y" value=""/></properties></testsuite>
        <testsuite name="b"><properties><property name="x" value="2"/></properties></testsuite></testsuites>)");
    EXPECT_EQ(m[0].first->stdout_, "second");
    EXPECT_EQ(m[0].first->stderr_, "e");
    EXPECT_EQ(m[0].first->properties, (std::vector<std::pair<std::string, std::string>>{{"x", "1"}, {"y", ""}}));
    EXPECT_EQ(*m[1].first->property("x"), "2");
}

// Each row holds a document and a piece that the error message must contain.
TEST_F(XunitReaderTest, BadDocumentsEndTheParse) {
    struct Case {
        const char* xml;
        const char* message_part;
    };
    // Value errors: a repeated property name, a case straight under the root, an unknown root, a
    // root in a namespace, an unreadable time and an infinite time.
    const std::vector<Case> value_errors = {
        {"<testsuite><properties><property name=\"p\" value=\"1\"/><property name=\"p\" value=\"2\"/></properties>"
         "</testsuite>",
         "property 'p'"},
        {"<testsuites><testcase name=\"t\"/></testsuites>", "testsuite"},
        {"<results/>", "testsuite"},
        {"<testsuites xmlns=\"urn:x\"><testsuite/></testsuites>", "testsuite"},
        {"<testsuite time=\"abc\"/>", "abc"},
        {"<testsuite><testcase name=\"t\" time=\"inf\"/></testsuite>", "infinity"},
    };
    // Any other exception type escapes the catch and fails the test, so the type is checked as
    // well as the message.
    for (const auto& c : value_errors) {
        try {
            model(c.xml);
            ADD_FAILURE() << "no error for " << c.xml;
        } catch (const platform::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
    }
    // Key errors: a case or property without a name, and a property without a value; the message
    // names the missing attribute.
    const std::vector<Case> key_errors = {
        {"<testsuite><testcase classname=\"c\"/></testsuite>", "'name'"},
        {"<testsuite><properties><property value=\"1\"/></properties></testsuite>", "'name'"},
        {"<testsuite><properties><property name=\"p\"/></properties></testsuite>", "'value'"},
    };
    for (const auto& c : key_errors) {
        try {
            model(c.xml);
            ADD_FAILURE() << "no error for " << c.xml;
        } catch (const platform::KeyError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
    }
    // Whole parses: a missing file, a document that is no XML, one that declares entities.
    EXPECT_THROW(run_sync(xr::XunitReader(archive).async_parse()), platform::NotFoundError);
    // An unclosed element and a document declaring an entity both fail as ParseError; a root count
    // that is not a whole integer fails as ValueError.
    EXPECT_THROW(parse("<testsuite>"), platform::ParseError);
    EXPECT_THROW(parse("<!DOCTYPE t [<!ENTITY x \"boom\">]><testsuite name=\"&x;\"/>"), platform::ParseError);
    EXPECT_THROW(parse("<testsuites tests=\"5abc\"/>"), platform::ValueError);

    // Root counts whose difference leaves 64 bits fail the parse with their values named.
    for (const char* attrs : {R"(tests="9223372036854775807" errors="-1")",
                              R"(tests="-9223372036854775808" failures="1")",
                              R"(tests="0" errors="-9223372036854775807" skip="-9")"}) {
        // The pass count is tests minus errors, failures and skip: 9223372036854775807 - (-1)
        // passes the 64-bit limit by one, -9223372036854775808 - 1 falls below it, and the third
        // row gives 9223372036854775816.
        try {
            parse(std::string("<testsuites ") + attrs + "/>");
            // If no error is thrown, the message shows the pass count that wrapped.
            ADD_FAILURE() << "no error for " << attrs << ": pass " << reader->results.at("summary").at("pass");
        } catch (const platform::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("64 bits"), std::string::npos) << e.what();
        }
    }
    // At the edge, 9223372036854775807 - 1 still fits and is reported.
    EXPECT_EQ(parse(R"(<testsuites tests="9223372036854775807" errors="1"/>)").results.at("summary").at("pass"),
              9223372036854775806);
}

TEST_F(XunitReaderTest, PropertyNamesAreUniquePerSuiteAcrossPropertiesElements) {
    // A second properties element of the same suite still sees the names of the first.
    try {
        model(R"(<testsuite><properties><property name="a" value="1"/><property name="p" value="1"/></properties>
            <properties><property name="p" value="2"/></properties></testsuite>)");
        ADD_FAILURE() << "no error";
    } catch (const platform::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("property 'p'"), std::string::npos) << e.what();
    }
    // A duplicate name fails before its value is looked at.
    EXPECT_THROW(model(R"(<testsuite><properties><property name="p" value="1"/><property name="p"/></properties>
        </testsuite>)"), platform::ValueError);
    // Names are unique only within a suite, so the second suite may use "p" again.
    const auto m = model(R"(<testsuites><testsuite name="a"><properties><property name="p" value="1"/></properties>
        <properties><property name="q" value="2"/></properties></testsuite>
        <testsuite name="b"><properties><property name="p" value="3"/></properties></testsuite></testsuites>)");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].first->properties, (std::vector<std::pair<std::string, std::string>>{{"p", "1"}, {"q", "2"}}));
    EXPECT_EQ(*m[1].first->property("p"), "3");
}

TEST_F(XunitReaderTest, SmallReportGivesTheTreeWrittenByHand) {
    const auto report = tesmar::testsupport::make_small_xunit();
    xr::XunitReader& r = parse(report.xml);
    const Value& tree = r.results;
    // The tree is an ordered JSON value, so these dumps check the order of keys as well as their
    // values.
    EXPECT_EQ(tree.begin().key(), "summary");
    EXPECT_EQ(tree.at("summary").dump(),
              R"({"error":1,"fail":2,"skip":1,"pass":3,"never_ran":0,"block":0,"passx":0,"unknown":0,)"
              R"("total_tasks":7,"applicable_tasks":7})");
    // The archive location is the archive's file path; fields the report has no source for stay
    // empty strings, null or "N/A".
    EXPECT_EQ(tree.at("meta").dump(),
              R"({"suite_name":"","result_id":"","result_format":"xunit","submitter":"alice","testbed":"",)"
              R"("run_time":"1 day, 1:00:00","start_time":"2026-03-02T09:15:00","stop_time":"2026-03-02T10:18:15",)"
              R"("kav_tree":"","exec_host":"","archive_location":")" +
                  archive.file.string() +
                  R"(","job":"","related_id":"N/A","component":"N/A","branch":"N/A","created_by":"","meta_info":{}})");

    const Value& scripts = tree.at("scripts");
    ASSERT_EQ(scripts.size(), 2u);
    // The task id is the suite name, and name and path come from the suite's script property; a
    // suite without one gets empty texts.
    EXPECT_EQ(scripts[0].at("meta").dump(), R"({"task_id":"login.LoginTests","name":"login.py","path":"/data/tests"})");
    EXPECT_EQ(scripts[1].at("meta").dump(), R"({"task_id":"api.HealthTests","path":"","name":""})");
    EXPECT_EQ(scripts[0].at("summary").dump(),
              R"({"error":1,"fail":1,"skip":1,"pass":1,"never_ran":0,"block":0,"passx":0,"unknown":0,)"
              R"("total_tasks":4,"applicable_tasks":4})");
    EXPECT_EQ(scripts[1].at("summary").at("pass"), 2);

    const Value& login = scripts[0].at("sections");
    // Five sections: one for the suite and one for each of its four cases.
    ASSERT_EQ(login.size(), 5u);
    // The suite section is numbered "1", has no parent, an empty result and a log size of -1; its
    // source file is the script's path and name joined.
    EXPECT_EQ(login[0].dump(),
              R"({"start_time":"2026-03-02T09:15:00","stop_time":"2026-03-02T09:16:05","run_time":"0:01:05",)"
              R"("section_name":"login.py","log_file":"logs/login.log","section_id":"login.LoginTests",)"
              R"("section_type":"testscript","log_start":0,"log_size":-1,"result":"","description":"Test Suite Section",)"
              R"("parent_id":null,"parents":[],"source_file":"/data/tests/login.py","source_line":0,)"
              R"("sequence_number":1,"id":"1","steps":""})");
    // A case without a time shows "00:00:00", unlike "0:00:00", the text of a zero duration; its
    // parent is the suite section "1".
    EXPECT_EQ(login[1].dump(),
              R"({"start_time":null,"stop_time":null,"run_time":"00:00:00","section_name":"test_valid_password",)"
              R"("section_id":"test_valid_password","section_type":"testcase","log_file":"logs/login.log",)"
              R"("log_start":0,"log_size":-1,"result":"passed","description":"Test Case Section","parent_id":"1",)"
              R"("parents":[1],"source_file":"/data/tests/login.py","source_line":0,"sequence_number":2,"id":"2",)"
              R"("steps":""})");
    // The remaining login cases in order, with the result word and the run time cut to whole
    // seconds.
    const std::vector<std::pair<std::string, std::string>> login_cases = {
        {"failure", "0:00:12"}, {"error", "0:00:20"}, {"skipped", "00:00:00"}};
    for (std::size_t i = 0; i < login_cases.size(); ++i) {
        EXPECT_EQ(login[i + 2].at("result"), login_cases[i].first);
        EXPECT_EQ(login[i + 2].at("run_time"), login_cases[i].second);
    }

    const Value& api = scripts[1].at("sections");
    ASSERT_EQ(api.size(), 4u);
    // The second suite's section numbers continue from 6, as the first suite used 1 to 5, and
    // every case names 6 as its parent.
    EXPECT_EQ(api[0].at("run_time"), "1:02:05");
    EXPECT_EQ(api[0].at("section_name"), "");
    EXPECT_EQ(api[0].at("source_file"), "");
    EXPECT_EQ(api[0].at("id"), "6");
    std::vector<std::string> ids, parents, results;
    for (const auto& s : api) {
        ids.push_back(s.at("id"));
        parents.push_back(s.at("parent_id").dump() + s.at("parents").dump());
        results.push_back(s.at("result"));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"6", "7", "8", "9"}));
    EXPECT_EQ(parents, (std::vector<std::string>{"null[]", "\"6\"[6]", "\"6\"[6]", "\"6\"[6]"}));
    EXPECT_EQ(results, (std::vector<std::string>{"", "passed", "passed", "failure"}));

    // The base parse indexed every section.
    ASSERT_TRUE(r.sections_dict.has_value());
    // Nine indexed sections: two suites and seven cases; the counter ends at the last number given
    // out.
    EXPECT_EQ(r.sections_dict->size(), 9u);
    EXPECT_EQ(r._sequence_number, 9);
    // Task sequence numbers count suites from 0, while section ids count from 1.
    EXPECT_EQ(r.get_task_names().dump(),
              R"([{"task_id":"login.LoginTests","sequence_number":0},{"task_id":"api.HealthTests","sequence_number":1}])");
}

TEST_F(XunitReaderTest, JobSummaryFromTheRootOrTheSuites) {
    const std::string suites = R"(<testsuite name="a"><testcase name="t1"><failure/></testcase>
        <testcase name="t2"/><testcase name="t3"><skipped/></testcase></testsuite>)";
    // Each row gives the root attributes and the expected error, fail, skip, pass and total
    // counts.
    struct Case {
        std::string root_attrs;
        const char* summary;  // error, fail, skip, pass, total
    };
    // Counts come from the root when it has "tests"; pass is the remainder, so disagreeing counts
    // give 2 - 1 - 3 = -2. Without "tests" the suites are counted: one failure, one skip, one
    // pass.
    const std::vector<Case> cases = {
        {R"(tests="5" failures="1")", "0 1 0 4 5"},
        {R"(failures="9")", "0 1 1 1 3"},              // no "tests": the suites count
        {R"(tests="4" skipped="2")", "0 0 0 4 4"},     // "skipped" is not read, "skip" is
        {R"(tests="4" skip="2" errors=" 1 ")", "1 0 2 1 4"},
        {R"(tests="2" errors="1" failures="3")", "1 3 0 -2 2"},  // counts that disagree
        {"", "0 1 1 1 3"},
    };
    for (const auto& c : cases) {
        // The same three suites are parsed under each root; only the root attributes differ.
        const Value& s = parse("<testsuites " + c.root_attrs + ">" + suites + "</testsuites>").results.at("summary");
        const std::string got = s.at("error").dump() + " " + s.at("fail").dump() + " " + s.at("skip").dump() + " " +
                                s.at("pass").dump() + " " + s.at("total_tasks").dump();
        EXPECT_EQ(got, c.summary) << c.root_attrs;
        // Applicable tasks always equal the total here.
        EXPECT_EQ(s.at("applicable_tasks"), s.at("total_tasks"));
    }
}

TEST_F(XunitReaderTest, JobFactsFromTheRootAndTheSuites) {
    // An empty root gives zero tasks, the "00:00:00" run time, null start and stop times, an empty
    // submitter and no scripts.
    const Value empty = parse("<testsuites/>").results;
    EXPECT_EQ(empty.at("summary").at("total_tasks"), 0);
    EXPECT_EQ(empty.at("meta").at("run_time"), "00:00:00");
    EXPECT_TRUE(empty.at("meta").at("start_time").is_null());
    EXPECT_TRUE(empty.at("meta").at("stop_time").is_null());
    EXPECT_EQ(empty.at("meta").at("submitter"), "");
    EXPECT_EQ(empty.at("scripts"), Value::array());

    // The root time sets the job run time; "nan" gives no duration and therefore the same text as
    // a missing time.
    for (const auto& [time, text] : std::vector<std::pair<std::string, std::string>>{
             {"65.9", "0:01:05"}, {"0", "0:00:00"}, {"90000", "1 day, 1:00:00"}, {"nan", "00:00:00"}}) {
        EXPECT_EQ(parse("<testsuites time=\"" + time + "\"/>").results.at("meta").at("run_time"), text) << time;
    }

    const Value meta = parse(R"(<testsuites>
        <testsuite name="a"><properties><property name="submitter" value=""/>
            <property name="stop_time" value="s1"/></properties></testsuite>
        <testsuite name="b" timestamp="t2"><properties><property name="submitter" value="bob"/>
            <property name="stop_time" value="s2"/></properties></testsuite>
        <testsuite name="c" timestamp="t3"><properties><property name="submitter" value="carol"/>
            <property name="stop_time" value=""/></properties></testsuite></testsuites>)")
                           .results.at("meta");
    // The start time comes from the second suite, as the first has no timestamp. The submitter
    // passes over the first suite's empty value and is not replaced by the third's.
    EXPECT_EQ(meta.at("start_time"), "t2");
    EXPECT_EQ(meta.at("submitter"), "bob");
    EXPECT_EQ(meta.at("stop_time"), "");  // the last suite's, even empty
}

TEST_F(XunitReaderTest, ScriptNamesNumberingAndSuitesWithoutNames) {
    // The script property is split into name and path: "/c.py" keeps "/" as path, "c.py -x" keeps
    // only its first word, "a//b/c.py" keeps the doubled slash, and blank text gives empty
    // strings.
    const Value& scripts = parse(R"(<testsuites>
        <testsuite name="one"><properties><property name="script" value="/c.py"/></properties>
            <testcase name="a"/><testcase name="b"/></testsuite>
        <testsuite name="two"><properties><property name="script" value="c.py -x"/></properties>
            <testcase name="c"/></testsuite>
        <testsuite><properties><property name="script" value="a//b/c.py"/></properties></testsuite>
        <testsuite name="four"><properties><property name="script" value="   "/></properties></testsuite>
        </testsuites>)")
                               .results.at("scripts");
    ASSERT_EQ(scripts.size(), 4u);
    EXPECT_EQ(scripts[0].at("meta").dump(), R"({"task_id":"one","name":"c.py","path":"/"})");
    EXPECT_EQ(scripts[1].at("meta").dump(), R"({"task_id":"two","name":"c.py","path":""})");
    // A suite without a name has a null task id.
    EXPECT_EQ(scripts[2].at("meta").dump(), R"({"task_id":null,"name":"c.py","path":"a//b"})");
    EXPECT_EQ(scripts[3].at("meta").dump(), R"({"task_id":"four","name":"","path":""})");
    // With an empty path the source file is the bare name, for the suite section and its case
    // alike.
    EXPECT_EQ(scripts[1].at("sections")[0].at("source_file"), "c.py");
    EXPECT_EQ(scripts[1].at("sections")[1].at("source_file"), "c.py");

    // One counter across suites; a suite without cases has its own section only.
    std::vector<std::string> seen;
    // One counter numbers sections across all suites: suite one is 1 with cases 2 and 3, suite two
    // is 4 with case 5, and the two caseless suites are 6 and 7, each with no parent.
    for (const auto& script : scripts) {
        for (const auto& s : script.at("sections")) {
            seen.push_back(s.at("id").get<std::string>() + ":" + s.at("parent_id").dump() + s.at("parents").dump());
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1:null[]", "2:\"1\"[1]", "3:\"1\"[1]", "4:null[]", "5:\"4\"[4]",
                                              "6:null[]", "7:null[]"}));
    // The nameless suite's section id is null.
    EXPECT_TRUE(scripts[2].at("sections")[0].at("section_id").is_null());
}

TEST_F(XunitReaderTest, GeneratedReportsOfAnySize) {
    tesmar::testsupport::XunitOptions o;
    // 2000 cases at 300 per suite fill six suites and leave 200 for a seventh, hence seven scripts
    // and 2000 + 7 = 2007 sections.
    o.testcases = 2000;
    o.cases_per_suite = 300;
    const auto report = tesmar::testsupport::make_generated_xunit(o);
    std::size_t failures = 0;
    // Failures are counted in the text itself, so the summary is checked against the document
    // rather than a fixed number.
    for (auto at = report.xml.find("<failure"); at != std::string::npos; at = report.xml.find("<failure", at + 1)) {
        ++failures;
    }
    // Loose bounds only show that a fair share of cases fail, neither none nor most.
    EXPECT_GT(failures, 40u);
    EXPECT_LT(failures, 180u);
    xr::XunitReader& r = parse(report.xml);
    EXPECT_EQ(r.results.at("summary").at("total_tasks"), 2000);
    EXPECT_EQ(r.results.at("summary").at("fail"), failures);
    EXPECT_EQ(r.results.at("summary").at("pass"), 2000 - failures);
    EXPECT_EQ(r.results.at("scripts").size(), 7u);
    EXPECT_EQ(r.sections_dict->size(), 2007u);
    EXPECT_EQ(report.files.size(), 7u);
    // Same options, same bytes.
    EXPECT_EQ(tesmar::testsupport::make_generated_xunit(o).xml, report.xml);
}

}  // namespace
