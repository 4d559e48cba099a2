// Report XML archives from end to end: zipped at test time, chosen by the reader table, kept
// in the parsed-result cache, and served by `tesmar logs view` itself.
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobgen.hpp"
#include "platform/async/async.hpp"
#include "platform/json/json.hpp"
#include "support/files.hpp"
#include "support/tesmar_process.hpp"
#include "tesmar/log/commands/archive.hpp"
#include "tesmar/log/commands/parser/xml_reader/xml_reader.hpp"
#include "tesmar/log/commands/server/viewer_fixture.hpp"
#include "tesmar/log/commands/settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace tg = tesmar::testsupport;
using tesmar::log::commands::archive::Archive;
using Value = nlohmann::ordered_json;
using platform::async::run_sync;
using viewer_test::Client;
using viewer_test::TempDir;
using Viewer = testsupport::ArchiveViewer;

const fs::path REPORT_DIR = TESMAR_XML_REPORT_DIR;

// The checked-in report and its task logs as a zip.
void write_report_zip(const fs::path& zip) {
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& entry : fs::directory_iterator(REPORT_DIR)) {
        members.emplace_back(entry.path().filename().string(), testsupport::slurp(entry.path()));
    }
    tg::write_zip_members(zip, members);
}

void open_archive(Archive& archive, bool store = false) {
    run_sync(archive.extract_archive());
    run_sync(archive.parse_archive(store));
}

// Builds a report job with the test generator and zips it, then checks that the archive picks the
// XML reader and that every section's log slice matches what the generator wrote.
TEST(XmlReaderArchive, GeneratedReportReadsBackEverySlice) {
    TempDir tmp("tesmar-xml-e2e");
    const tg::JobFixture job = tg::make_report_xml_job(tg::make_example_job());
    const fs::path zip = tmp.path / "report.zip";
    tg::write_zip(job, zip, tg::REPORT_XML_CONTENTS);

    Archive archive(zip);
    open_archive(archive);
    // The reader table's choice is recorded by name, so this checks which parser was picked, not
    // only that parsing worked.
    EXPECT_EQ(archive._result_parser, "MovrelXMLResultParser");
    auto& reader = *archive.results;
    EXPECT_EQ(reader.results.at("meta").at("result_format"), "movrel");

    // Every section of the job but its steps (which the report keeps inside their testcase).
    std::size_t expected = 0;
    // One count per task for its script record, one per section, and for each section other than a
    // Testcase one per child section. For example, a task with one Testcase and one common setup
    // holding two subsections gives 1 + 1 + 1 + 2 = 5.
    for (const auto& task : job.document.at("report").at("tasks")) {
        expected += 1;
        for (const auto& s : task.at("sections")) {
            expected += 1;
            if (s.at("type") != "Testcase") expected += s.value("sections", Value::array()).size();
        }
    }
    EXPECT_EQ(reader.sections_dict->size(), expected);
    // Keeps the match meaningful: a generator that produced a tiny job would pass the equality
    // above with little checked.
    EXPECT_GE(expected, 80u);

    // A slice of the generator's, by log file and first byte.
    std::map<std::pair<std::string, std::int64_t>, const tg::WrittenSlice*> slices;
    // Keyed by log file and first byte, because that pair is all a parsed section shares with the
    // slice the generator wrote.
    for (const auto& [fullid, slice] : job.slices) slices[{slice.log_file, static_cast<std::int64_t>(slice.begin)}] = &slice;
    std::size_t read = 0;
    for (const auto& [id, section] : reader.sections_dict->entries()) {
        // Sections without a slice carry -1 (or 0) as log_size. These are the script records, and
        // they are skipped here.
        if (section->log_size <= 0) continue;
        SCOPED_TRACE(id);
        const auto found = slices.find({section->data.at("log_file").get<std::string>(), section->log_start});
        ASSERT_NE(found, slices.end());
        EXPECT_EQ(section->log_size, static_cast<std::int64_t>(found->second->size));
        const std::string got = run_sync(section->read_log_lines()).at("file_content");
        // Only the prefix is compared, since the text read back may run past the end of the
        // slice's own text.
        EXPECT_EQ(got.substr(0, found->second->text.size()), found->second->text);
        ++read;
    }
    // Every section but the one script record per task was matched, so the count read is the
    // expected total minus the number of tasks.
    EXPECT_EQ(read, expected - job.document.at("report").at("tasks").size());
}

TEST(XmlReaderArchive, CacheKeepsNonFiniteRatesWhileTheBrowserGetsNull) {
    TempDir tmp("tesmar-xml-e2e");
    const fs::path zip = tmp.path / "report.zip";
    write_report_zip(zip);
    // The explicit working directory is what lets the second Archive below find the cache the
    // first one writes.
    Archive archive(zip, tmp.path);
    // Passing true for store makes the parse write the cached result file into the archive's
    // directory.
    open_archive(archive, true);
    EXPECT_EQ(archive._result_parser, "MovrelXMLResultParser");
    const Value tree = archive.results->results;

    const std::string cache =
        testsupport::slurp(archive.dir / tesmar::log::commands::settings::CACHED_RESULT_FILE);
    // The cache keeps the literal NaN, which is not strict JSON, so the value survives a reload.
    EXPECT_NE(cache.find(R"("success_rate": NaN)"), std::string::npos);
    const std::string browser = platform::json::dump_browser(tree.at("scripts")[1].at("summary"));
    // The second script has 1 pass and 2 skips, so total_tasks is 3 and applicable_tasks is 3 - 2
    // = 1. Its non-finite rate is written as null for the browser.
    EXPECT_EQ(browser, R"({"pass":1,"skip":2,"success_rate":null,"total_tasks":3,"applicable_tasks":1})");

    Archive again(zip, tmp.path);  // the same named working directory: the cache is read
    // There is no extract step: parse_archive finds the cache, and the base parser reads it in
    // place of the XML reader.
    run_sync(again.parse_archive());
    EXPECT_EQ(again._result_parser, "BaseResultsParser");
    EXPECT_TRUE(std::isnan(again.results->results.at("scripts")[1].at("summary").at("success_rate").get<double>()));
    // Identical cache dumps show the reload lost nothing, NaN included.
    EXPECT_EQ(platform::json::dump_cache(again.results->results), platform::json::dump_cache(tree));
    // 16 is the section count of the checked-in report, the same count the XML reader gives.
    EXPECT_EQ(again.results->sections_dict->size(), 16u);
}

// ---- the program ---------------------------------------------------------------------------

TEST(XmlReaderViewer, TheViewerServesTheReport) {
    // Runs the real `tesmar logs view` program against a zip in a jobs subdirectory and reads the
    // report back over HTTP.
    TempDir tmp("tesmar-xml-view");
    const fs::path zip = tmp.path / "jobs" / "report.zip";
    fs::create_directories(zip.parent_path());
    write_report_zip(zip);
    Viewer viewer(tmp.path, zip);
    const std::string base = viewer.base();
    // An empty base URL means the viewer never came up, so its console output is printed to show
    // why.
    ASSERT_FALSE(base.empty()) << viewer.console();
    Client client;
    // Strict JSON everywhere: the standard parser refuses NaN.
    auto get = [&](const std::string& path, long status = 200) {
        const auto reply = client.get(base + path);
        EXPECT_EQ(reply.status, status) << path << ": " << reply.body;
        return Value::parse(reply.body);
    };
    // The served result id is the only way to build the per-result paths used below.
    const std::string rid = get("/api/info").at("result_id");
    const std::string r = "/results/" + rid;

    const Value overview = get(r);
    EXPECT_EQ(overview.at("suite_name"), "nightly-bgp");
    EXPECT_EQ(overview.at("result_format"), "movrel");
    // 3723.0 is the report's "01:02:03" run time as seconds: 3600 + 120 + 3.
    EXPECT_EQ(overview.at("run_time"), 3723.0);
    EXPECT_EQ(overview.at("summary").dump(),
              R"({"pass":10,"fail":2,"skip":1,"success_rate":76.92,"total_tasks":13,"applicable_tasks":12})");

    const Value scripts = get(r + "/scripts");
    ASSERT_EQ(scripts.size(), 2u);
    // The second script's NaN rate comes back as null. Value::parse would have thrown had the
    // server sent NaN.
    EXPECT_TRUE(scripts[1].at("summary").at("success_rate").is_null());
    EXPECT_EQ(scripts[0].at("section_count"), 11);

    const Value sections = get(r + "/scripts/0/sections");
    // Section ids are strings counting from "1" in walk order.
    for (std::size_t i = 0; i < sections.size(); ++i) EXPECT_EQ(sections[i].at("id"), std::to_string(i + 1));
    // Numbering runs on across scripts: the second script begins at 12, after the first script's
    // 11 sections.
    EXPECT_EQ(get(r + "/scripts/1/sections")[0].at("sequence_number"), 12);

    const Value testcase = get(r + "/sections/5");
    EXPECT_EQ(testcase.at("section_id"), "tc_a");
    // log_start is served as the report's text "1141", not as a number.
    EXPECT_EQ(testcase.at("log_start"), "1141");
    EXPECT_EQ(testcase.at("steps").size(), 4u);

    const std::string log = testsupport::slurp(REPORT_DIR / "TaskLog.Task-1");
    // Section 3's slice is 420 bytes from offset 233 of the Task-1 log. The large limit lets the
    // whole slice come back.
    EXPECT_EQ(get(r + "/sections/3/log?limit=100000").at("file_content"), log.substr(233, 420));
    // Section 13 has no slice bounds, so its lines are the whole Task-2 log.
    EXPECT_EQ(get(r + "/sections/13/lines").at("file_content"), testsupport::slurp(REPORT_DIR / "TaskLog.Task-2"));
    // Sections 14 and 15 point their logs outside the working directory, and both log endpoints
    // must answer 400 for them.
    for (const char* hostile : {"14", "15"}) {
        get(r + "/sections/" + hostile + "/log", 400);
        get(r + "/sections/" + hostile + "/lines", 400);
    }
    // Interrupting the viewer must end it with exit status 0.
    EXPECT_EQ(viewer.interrupt(), 0);
}

}  // namespace
