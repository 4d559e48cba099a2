// An archive holding only an xUnit report, end to end: parse_archive picks the xUnit reader
// from the reader table (after the job results readers), and `tesmar logs view` itself serves
// it: the list, the tree, the sections with their logs, and the files.
#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "support/tesmar_process.hpp"
#include "tesmar/log/commands/archive.hpp"
#include "tesmar/log/commands/parser/xunit_reader/xunit_reader.hpp"
#include "tesmar/log/commands/server/viewer_fixture.hpp"
#include "xunitgen.hpp"

namespace {

namespace fs = std::filesystem;
namespace tg = tesmar::testsupport;
using tesmar::log::commands::archive::Archive;
using viewer_test::Client;
using viewer_test::Json;
using viewer_test::TempDir;
using platform::async::run_sync;
using Viewer = testsupport::ArchiveViewer;

TEST(XunitArchive, TheTableChoosesTheXunitReaderAfterTheJobResults) {
    TempDir tmp("tesmar-xunit-archive");
    const auto report = tg::make_small_xunit();

    tg::write_xunit_zip(report, tmp.path / "xunit-only.zip");
    Archive only(tmp.path / "xunit-only.zip");
    run_sync(only.parse_archive());
    EXPECT_EQ(only._result_parser, "XunitReader");
    ASSERT_NE(dynamic_cast<tesmar::log::commands::parser::xunit_reader::XunitReader*>(only.results.get()), nullptr);
    EXPECT_EQ(only.results->get_overview().at("summary").at("total_tasks"), 7);

    // A job's own results come first.
    tg::JobFixture job = tg::make_small_job();
    job.files.emplace("xunit.xml", report.xml);
    tg::write_zip(job, tmp.path / "both.zip");
    Archive both(tmp.path / "both.zip");
    run_sync(both.parse_archive());
    EXPECT_EQ(both._result_parser, "YamlResultParser");

    // A report that does not parse leaves the archive unparsed, with the usual error.
    tg::write_zip_members(tmp.path / "broken.zip", {{"xunit.xml", "<testsuites><testsuite>"}});
    Archive broken(tmp.path / "broken.zip");
    EXPECT_THROW(run_sync(broken.parse_archive()), platform::ParseError);
    EXPECT_FALSE(broken.results);
}

// ---- the program ----------------------------------------------------------------------------

TEST(XunitViewEndToEnd, AnXunitOnlyArchiveIsListedTreedReadAndBrowsed) {
    TempDir tmp("tesmar-xunit-view");
    const auto report = tg::make_small_xunit();
    const fs::path zip = tmp.path / "user" / "archive" / "nightly.zip";
    fs::create_directories(zip.parent_path());
    tg::write_xunit_zip(report, zip);

    Viewer viewer(tmp.path, zip);
    const std::string base = viewer.base();
    ASSERT_FALSE(base.empty()) << viewer.console();
    Client client;
    const std::string rid = "/results/LOG0000001";
    EXPECT_EQ(client.get(base + "/api/info").json().at("result_id"), "LOG0000001");

    // The list.
    const Json list = client.get(base + "/results").json();
    ASSERT_EQ(list.at("count"), 1) << list.dump();
    const Json& entry = list.at("results")[0];
    EXPECT_EQ(entry.at("status"), "completed");
    EXPECT_EQ(entry.at("result_format"), "xunit");
    EXPECT_EQ(entry.at("run_time"), "1 day, 1:00:00");
    EXPECT_EQ(entry.at("summary").at("pass"), 3);

    // The tree: one script per suite, each with its sections.
    const Json scripts = client.get(base + rid + "/scripts").json();
    ASSERT_EQ(scripts.size(), 2u) << scripts.dump();
    EXPECT_EQ(scripts[0].at("meta").at("name"), "login.py");
    EXPECT_EQ(scripts[0].at("section_count"), 5);
    const Json sections = client.get(base + rid + "/scripts/1/sections").json();
    ASSERT_EQ(sections.size(), 4u) << sections.dump();
    EXPECT_EQ(sections[3].at("section_name"), "test_metrics");
    EXPECT_EQ(sections[3].at("result"), "failure");
    EXPECT_EQ(sections[3].at("parent_id"), "6");
    EXPECT_EQ(client.get(base + rid + "/tasks").json().size(), 2u);

    // A section and its log: every case covers its suite's whole log.
    EXPECT_EQ(client.get(base + rid + "/sections/3").json().at("section_id"), "test_wrong_password");
    const Json lines = client.get(base + rid + "/sections/3/lines").json();
    EXPECT_EQ(lines.at("file_content"), report.files[0].second) << lines.dump();
    const Json chars = client.get(base + rid + "/sections/7/log?offset=0&limit=100").json();
    EXPECT_EQ(chars.at("file_content"), report.files[1].second) << chars.dump();
    EXPECT_EQ(client.get(base + rid + "/sections/99").status, 404);

    // The files.
    const auto files = client.get(base + rid + "/files");
    EXPECT_EQ(files.status, 200);
    EXPECT_NE(files.body.find("xunit.xml"), std::string::npos) << files.body;
    const auto xml = client.get(base + rid + "/file?path=xunit.xml");
    EXPECT_EQ(xml.status, 200);
    EXPECT_NE(xml.body.find("test_wrong_password"), std::string::npos);

    EXPECT_EQ(viewer.interrupt(), 0) << viewer.console();
}

}  // namespace
