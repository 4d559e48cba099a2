// The raw reader's bare tree, the reader table's order and the raw reader's place at its end,
// and the example set read through the archive catalog as the viewer lists it.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "examples.hpp"
#include "jobgen.hpp"
#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "tesmar/configuration/configuration.hpp"
#include "tesmar/log/commands/archive.hpp"
#include "tesmar/log/commands/archive_catalog/archive_catalog.hpp"
#include "tesmar/log/commands/parser/raw_reader/raw_reader.hpp"
#include "tesmar/log/commands/parser/table.hpp"
#include "tesmar/log/commands/settings.hpp"
#include "support/temp.hpp"

namespace {

using testsupport::TempDir;

namespace fs = std::filesystem;
namespace tg = tesmar::testsupport;
using tesmar::log::commands::archive::Archive;
using tesmar::log::commands::parser::FILE2PARSER;
using tesmar::log::commands::parser::ReaderOptions;
using tesmar::log::commands::parser::raw_reader::RawReader;
using Value = nlohmann::ordered_json;
using testsupport::EnvVar;



// The archive location in the meta is the path given to Archive, and "user" is the LOGNAME value
// set on the next line. Every other meta field is empty, "N/A" or null, and every summary count is
// zero.
TEST(RawReader, BuiltWithTheArchiveAloneGivesTheBareTree) {
    EnvVar login("LOGNAME", "tester");
    Archive archive(fs::path("/srv/archives/job.zip"));
    RawReader reader(archive);
    // run_sync drives the asynchronous parse to completion before the tree is inspected.
    platform::async::run_sync(reader.async_parse());
    const Value expected = Value::parse(R"({
        "meta": {"suite_name": "", "result_id": "", "result_format": "raw", "submitter": "", "user": "tester",
                 "testbed": "", "run_time": "", "start_time": null, "stop_time": null, "kav_tree": "",
                 "exec_host": "", "archive_location": "/srv/archives/job.zip", "related_id": "N/A",
                 "component": "N/A", "branch": "N/A", "created_by": "", "job": "", "meta_info": {}},
        "scripts": [],
        "summary": {"pass": 0, "passx": 0, "fail": 0, "abort": 0, "block": 0, "skip": 0, "error": 0,
                    "total_tasks": 0, "applicable_tasks": 0}})");
    // Comparing dump() text rather than Values also checks key order, because ordered_json
    // serializes keys in insertion order.
    EXPECT_EQ(reader.results.dump(), expected.dump());
    // 18 is the number of meta keys in the expected tree above, so a new meta key must be added in
    // both places.
    EXPECT_EQ(reader.results.at("meta").size(), 18u);
    // Parsed and indexed: nothing to index, and the overview answers.
    EXPECT_TRUE(reader.indexed());
    // With no scripts, the index is still built, so indexed() is true, but it holds zero sections.
    EXPECT_EQ(reader.sections_dict->size(), 0u);
    EXPECT_EQ(reader.get_overview().at("user"), "tester");
}

// The uuid is checked against the whole serialized meta, not one key, so the test fails if its
// text shows up under any key at all.
TEST(RawReader, ConstructorValuesReachTheMetaButTheUuidDoesNot) {
    EnvVar login("LOGNAME", "tester");
    Archive archive(fs::path("/srv/archives/job.zip"));
    ReaderOptions options;
    options.result_id = "LOG0000003";
    options.uuid = "0f9a";
    options.related_id = "REL-1";
    options.component = "routing";
    options.branch = "main";
    options.created_by = "ci";
    options.meta_info = Value::parse(R"({"team": "edge", "n": [1, 2]})");
    RawReader reader(archive, options);
    platform::async::run_sync(reader.async_parse());
    const Value& meta = reader.results.at("meta");
    EXPECT_EQ(meta.at("result_id"), "LOG0000003");
    EXPECT_EQ(meta.at("related_id"), "REL-1");
    EXPECT_EQ(meta.at("component"), "routing");
    EXPECT_EQ(meta.at("branch"), "main");
    EXPECT_EQ(meta.at("created_by"), "ci");
    // meta_info passes through as a structured value, nested array included, and is compared as a
    // Value.
    EXPECT_EQ(meta.at("meta_info"), options.meta_info);
    EXPECT_EQ(meta.dump().find("0f9a"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// The reader table

std::vector<std::string> table_names() {
    // Names are collected in table order, because the test below checks positions.
    std::vector<std::string> names;
    for (const auto& entry : FILE2PARSER()) names.push_back(entry.file_name);
    return names;
}

// The two job results files come first, json before yaml, and yaml before the device-clean report.
// The health file closes the table and is read by RawReader, so RawReader is the last reader
// tried.
TEST(ReaderTable, JobResultsFirstAndTheRawReaderLast) {
    const auto names = table_names();
    // Returns the index of a name, or names.size() when the name is absent. An absent name
    // therefore compares greater than every present one.
    auto at = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    // At least four entries are needed: two fixed positions, the last one, and
    // CleanResultsDetails.yaml.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[0], "results.json");
    EXPECT_EQ(names[1], "results.yaml");
    EXPECT_LT(at("results.yaml"), at("CleanResultsDetails.yaml"));
    EXPECT_EQ(names.back(), tesmar::log::commands::settings::TESMAR_HEALTH_FILE);
    EXPECT_EQ(FILE2PARSER().back().reader_name, "RawReader");
    // names and FILE2PARSER() share one order, so an index found in names addresses the same entry
    // in the table.
    EXPECT_EQ(FILE2PARSER()[static_cast<std::size_t>(at("CleanResultsDetails.yaml"))].reader_name, "FlorrinReader");
}

// Each case zips the listed members and parses them through Archive. A non-empty reader name means
// the parse must succeed with that reader; an empty one means ParseError. Unreadable results files
// fall through to RawReader only when the health file is present. A readable device-clean report
// is chosen over the health file, and a zip with no table name fails.
TEST(ReaderTable, TheHealthRecordSelectsTheRawReaderOnlyWhenNothingElseReads) {
    EnvVar login("LOGNAME", "tester");
    TempDir tmp;
    const std::string health(tesmar::log::commands::settings::TESMAR_HEALTH_FILE);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> members;
        const char* reader;  // empty: the parse fails
    } cases[] = {
        {"health only", {{health, "{}"}}, "RawReader"},
        {"unreadable results beside it", {{"results.json", "{"}, {"CleanResultsDetails.yaml", "- 1\n"}, {health, "{}"}},
         "RawReader"},
        {"device-clean report", {{"CleanResultsDetails.yaml", tg::to_yaml(Value::parse(R"({
            "initinfo": {"resultid": "R", "submitter": "me", "cli": "c", "host": "h"}, "starttime": 1,
            "stoptime": 2, "runtime": 1, "summary": {"pass": 0, "fail": 0, "total": 0}, "tasks": {}})"))},
                                  {health, "{}"}},
         "FlorrinReader"},
        {"nothing the table names", {{"notes.txt", "x"}, {"TaskLog.main", "1: h: t: %A-6-I: %x\n"}}, ""},
        {"unreadable results alone", {{"results.json", "{"}, {"CleanResultsDetails.yaml", "- 1\n"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own zip, named after it, so cases never overwrite one another in the
        // shared temp dir.
        const fs::path zip = tmp.path / (std::string(c.name) + ".zip");
        tg::write_zip_members(zip, c.members);
        Archive archive(zip);
        // Testing the first character: an empty reader text marks a case that must fail.
        if (*c.reader) {
            platform::async::run_sync(archive.parse_archive());
            ASSERT_TRUE(archive.results);
            // _result_parser holds the chosen reader's name as text.
            EXPECT_EQ(archive._result_parser, c.reader);
        } else {
            try {
                platform::async::run_sync(archive.parse_archive());
                // Reaching this line means parse_archive returned normally, which these cases
                // forbid.
                ADD_FAILURE() << "parse succeeded";
            } catch (const platform::ParseError& e) {
                // The message carries the zip's full path, so it is built from zip.string().
                EXPECT_EQ(std::string(e.what()), "Result " + zip.string() + " could not be parsed");
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// The example set

TEST(ExampleSet, TheCatalogListsOneArchiveOfEachFormatNewestFirst) {
    // The venv path and user archives directory point into tmp, and the configuration points at an
    // empty JSON file there. The catalog below then lists what write_example_set writes into tmp.
    TempDir tmp;
    EnvVar login("LOGNAME", "tester");
    EnvVar venv("TESMAR_VENV_PATH", (tmp.path / "venv").string());
    EnvVar user("TESMAR_USER_ARCHIVES_DIRECTORY", tmp.path.string());
    {
        // The stream is a temporary, so the file is written and closed before use_file reads it.
        std::ofstream(tmp.path / "config.json") << "{}";
    }
    tesmar::configuration::cfg().use_file(tmp.path / "config.json");
    // The destructor sets the configuration back to no file when the test ends, including after a
    // failed ASSERT returns early, so later tests do not see this temporary file.
    struct Reset {
        ~Reset() { tesmar::configuration::cfg().use_file(std::nullopt); }
    } reset;
    // paths[i] is where set[i] was written; both are indexed in step below.
    const auto paths = tg::write_example_set(tmp.path / "archive");
    const auto& set = tg::example_set();
    ASSERT_EQ(paths.size(), set.size());

    tesmar::log::commands::archive_catalog::ArchiveCatalog catalog;
    // Entries are compared by position with set, so the catalog's order must equal the set's
    // order, which the test's name calls newest first.
    const Value page = platform::async::run_sync(catalog.get_archives(nullptr, 0, 50));
    ASSERT_EQ(page.at("count"), set.size());
    std::vector<std::string> formats;
    for (std::size_t i = 0; i < set.size(); ++i) {
        SCOPED_TRACE(set[i].file_name);
        const Value& entry = page.at("results")[i];
        EXPECT_EQ(entry.at("archive_location"), paths[i].string());
        // An empty result_format marks the set's unreadable zip. The catalog still lists it, with
        // status "errored", instead of leaving it out.
        if (set[i].result_format.empty()) {
            EXPECT_EQ(entry.at("status"), "errored");
        } else {
            EXPECT_EQ(entry.at("status"), "completed");
            EXPECT_EQ(entry.at("result_format"), set[i].result_format);
            formats.push_back(set[i].result_format);
        }
    }
    // Each readable format once, the corrupt zip last.
    auto unique = formats;
    // After sorting, std::unique returns end only when no format repeats among the readable
    // archives.
    std::sort(unique.begin(), unique.end());
    EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end());
    EXPECT_TRUE(set.back().result_format.empty());
    // Together with the uniqueness check, each of these three formats appears exactly once.
    for (const char* format : {"yaml", "florrin", "raw"}) {
        EXPECT_NE(std::find(formats.begin(), formats.end(), format), formats.end()) << format;
    }
}

}  // namespace
