/*
 * Tests BaseResultsParser, the core shared by the result readers, on trees assigned straight into
 * its results field. The tests cover constructor defaults and the uuid rule, and the indexing of
 * every script's section records into sections_dict by id. They also cover the LogSection views
 * that index holds, and failures partway through indexing. Each reader is built over a
 * DirectoryArchive fixture. A test either calls parse() or makes a query first (get_overview,
 * get_task_names, get_section), which indexes on demand. AdvertisedUrl swaps the global
 * ADVERTISED_URL for one scope, and the fixture clears it so no results-service link appears
 * unless a test sets one.
 */
#include "tesmar/log/commands/parser/reader_base_core.hpp"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tesmar/log/commands/fixtures.hpp"
#include "platform/errors/errors.hpp"
#include "platform/json/json.hpp"
#include "tesmar/log/commands/parser/directory_archive.hpp"

namespace {

using fixtures::Value;
using tesmar::log::commands::parser::ADVERTISED_URL;
using tesmar::log::commands::parser::BaseResultsParser;
using tesmar::log::commands::parser::LogSection;
using tesmar::log::commands::parser::ReaderOptions;

// Sets the results-service address for one test.
class AdvertisedUrl {
public:
    // The current global is saved before it is overwritten. Nested guards therefore restore in
    // reverse order as their destructors run.
    explicit AdvertisedUrl(std::string url) : saved_(ADVERTISED_URL) { ADVERTISED_URL = std::move(url); }
    ~AdvertisedUrl() { ADVERTISED_URL = saved_; }

private:
    // The value ADVERTISED_URL had when the guard was made; the destructor writes it back.
    std::string saved_;
};

// Members are built in declaration order, so ADVERTISED_URL is already empty when the archive
// fixture is made, and every test starts that way.
class ReaderBaseTest : public ::testing::Test {
protected:
    AdvertisedUrl no_url_{""};
    // Readers hold this archive by reference (the first test compares addresses). As a fixture
    // member it outlives every reader declared in a test body.
    testsupport::DirectoryArchive archive_{"/nonexistent/job.zip"};
};

// related_id, component and branch default to "N/A", the other texts to empty, meta_info and
// results to empty objects, and a fresh reader is not indexed.
TEST_F(ReaderBaseTest, ConstructorDefaultsAndUuidRule) {
    BaseResultsParser plain(archive_);
    EXPECT_EQ(&plain.archive, &archive_);
    EXPECT_EQ(plain.result_id, "");
    EXPECT_EQ(plain.uuid, "");
    EXPECT_EQ(plain.created_by, "");
    EXPECT_EQ(plain.related_id, "N/A");
    EXPECT_EQ(plain.component, "N/A");
    EXPECT_EQ(plain.branch, "N/A");
    EXPECT_FALSE(plain.store_results);
    EXPECT_EQ(plain.meta_info, Value::object());
    EXPECT_EQ(plain.results, Value::object());
    EXPECT_EQ(plain._sequence_number, 0);
    EXPECT_EQ(plain.BLANK, "");
    EXPECT_FALSE(plain.indexed());

    // Given only a result id, uuid takes that id. When an explicit uuid is given as the second
    // argument, it wins, as the next line checks.
    EXPECT_EQ(BaseResultsParser(archive_, fixtures::with_id("123")).uuid, "123");
    EXPECT_EQ(BaseResultsParser(archive_, fixtures::with_id("123", "abc")).uuid, "abc");
    ReaderOptions options;
    options.meta_info = {{"k", 1}};
    options.created_by = "me";
    BaseResultsParser given(archive_, options);
    EXPECT_EQ(given.meta_info, (Value{{"k", 1}}));
    EXPECT_EQ(given.created_by, "me");
}

// The two-script fixture holds four section records with ids "1" to "4". parse returns the reader
// itself, and the index keeps the records in tree order.
TEST_F(ReaderBaseTest, ParseIndexesEverySectionOverTheTreesOwnRecords) {
    BaseResultsParser reader(archive_);
    reader.results = fixtures::two_script_tree();
    EXPECT_EQ(&reader.parse(), &reader);
    ASSERT_TRUE(reader.indexed());
    ASSERT_EQ(reader.sections_dict->size(), 4u);
    const auto& entries = reader.sections_dict->entries();
    // entries() are pairs of id and view, kept in first-insertion order.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(entries[i].first, std::to_string(i + 1));

    // Record "3" is the first section of the second script, as the write-through check below
    // confirms; it has no parent.
    LogSection* third = reader.get_section("3");
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->at("sequence_number"), 3);
    EXPECT_TRUE(third->at("parent_id").is_null());
    EXPECT_EQ(third->host, "host1");
    // logfile is the archive directory joined with the record's relative log_file, kept as text.
    EXPECT_EQ(third->logfile, (archive_.dir / "logs/task1.log").string());
    EXPECT_EQ(third->log_start, 20);
    EXPECT_EQ(third->log_size, 10);
    // A write through the view lands in the tree.
    third->set("note", "seen");
    EXPECT_EQ(reader.results["scripts"][1]["sections"][0]["note"], "seen");
    // An unknown id gives nullptr, not an exception.
    EXPECT_EQ(reader.get_section("99"), nullptr);
    ASSERT_NE(reader.meta, nullptr);
    EXPECT_EQ(reader.meta->at("suite_name"), "suite");
}

// get_overview on a reader that was never parsed builds the index itself.
TEST_F(ReaderBaseTest, QueriesIndexOnFirstUse) {
    // As the archive's cache step leaves it: results set, parse never called.
    BaseResultsParser reader(archive_);
    reader.results = fixtures::two_script_tree();
    Value overview = reader.get_overview();
    EXPECT_TRUE(reader.indexed());
    // The overview holds a fixed selection of meta keys followed by the job summary, in this
    // order.
    EXPECT_EQ(overview.dump(),
              R"({"suite_name":"suite","result_id":"","result_format":"yaml","exec_host":"host1",)"
              R"("summary":{"total_tasks":2,"applicable_tasks":2,"pass":2}})");
    // The overview is a copy: editing it leaves results unchanged.
    overview["suite_name"] = "changed";
    EXPECT_EQ(reader.results["meta"]["suite_name"], "suite");

    BaseResultsParser other(archive_);
    other.results = fixtures::two_script_tree();
    // sequence_number here is the script's position from 0, not a section's sequence number.
    EXPECT_EQ(other.get_task_names().dump(),
              R"([{"task_id":"Task-1","sequence_number":0},{"task_id":"Task-2","sequence_number":1}])");

    BaseResultsParser third(archive_);
    third.results = fixtures::two_script_tree();
    // get_section alone also triggers indexing.
    ASSERT_NE(third.get_section("1"), nullptr);
    EXPECT_EQ(third.get_section("1")->at("section_type"), "testscript");
}

// A script without a "sections" key adds no records but still counts as a task. The same holds for
// a script with only meta and summary.
TEST_F(ReaderBaseTest, ScriptsWithoutSectionsAndJobsWithoutScripts) {
    BaseResultsParser reader(archive_);
    reader.results = fixtures::two_script_tree();
    reader.results["scripts"][0].erase("sections");
    Value third = {{"meta", {{"task_id", "Task-3"}}}, {"summary", Value::object()}};
    reader.results["scripts"].push_back(third);
    reader.parse();
    // Script 0's records "1" and "2" are gone, leaving only "3" and "4" from script 1.
    EXPECT_EQ(reader.sections_dict->size(), 2u);
    EXPECT_EQ(reader.get_section("1"), nullptr);
    Value names = reader.get_task_names();
    ASSERT_EQ(names.size(), 3u);
    // Task-3 sits at position 2, so task numbering counts scripts that have no sections.
    EXPECT_EQ(names[2].dump(), R"({"task_id":"Task-3","sequence_number":2})");

    BaseResultsParser empty(archive_);
    empty.results = {{"meta", {{"suite_name", "s"}}}, {"scripts", Value::array()}, {"summary", {{"total_tasks", 0}}}};
    // get_task_names indexed the reader, so sections_dict exists on the next line and is empty.
    EXPECT_EQ(empty.get_task_names(), Value::array());
    EXPECT_EQ(empty.sections_dict->size(), 0u);
    // Only meta keys that exist are copied; absent ones are left out, not filled with defaults.
    EXPECT_EQ(empty.get_overview().dump(), R"({"suite_name":"s","summary":{"total_tasks":0}})");
}

// Numeric text and numbers both give positions. A missing start gives 0 and a missing size -1. A
// fractional start truncates (7.9 gives 7), and padded text such as " -1 " still parses. An empty
// or null log_file, or none at all, leaves logfile empty.
TEST_F(ReaderBaseTest, SectionPositionsAndLogFile) {
    struct Case {
        Value record;
        std::int64_t start, size;
        bool has_log;
    };
    const std::vector<Case> cases = {
        {{{"id", "1"}, {"log_file", "a.log"}, {"log_start", "120"}, {"log_size", "40"}}, 120, 40, true},
        {{{"id", "1"}, {"log_file", "a.log"}, {"log_start", 120}, {"log_size", 40}}, 120, 40, true},
        {{{"id", "1"}, {"log_file", "a.log"}}, 0, -1, true},
        {{{"id", "1"}, {"log_file", "a.log"}, {"log_start", 7.9}, {"log_size", " -1 "}}, 7, -1, true},
        {{{"id", "1"}, {"log_file", ""}}, 0, -1, false},
        {{{"id", "1"}, {"log_file", nullptr}}, 0, -1, false},
        {{{"id", "1"}}, 0, -1, false},
    };
    for (const auto& c : cases) {
        Value record = c.record;
        // The view keeps a reference to record (checked through &view.data below), so record must
        // outlive it.
        LogSection view(archive_, record, std::nullopt, "");
        EXPECT_EQ(view.log_start, c.start) << c.record.dump();
        EXPECT_EQ(view.log_size, c.size) << c.record.dump();
        EXPECT_EQ(view.logfile.empty(), !c.has_log) << c.record.dump();
        EXPECT_EQ(&view.data, &record);
    }
    // The log file's text is that of the joined path: execution ids are made from it, so one
    // file written several ways is one text.
    const std::string dir = archive_.dir.string();
    // Joining drops a leading "./", repeated slashes, "." parts and trailing slashes, but keeps
    // "..". An absolute name is not joined to the archive directory.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"TaskLog.Task-1", dir + "/TaskLog.Task-1"},
        {"./TaskLog.Task-1", dir + "/TaskLog.Task-1"},
        {"logs//TaskLog.Task-1/", dir + "/logs/TaskLog.Task-1"},
        {".//logs/./TaskLog.Task-1/.", dir + "/logs/TaskLog.Task-1"},
        {"logs/../TaskLog.Task-1", dir + "/logs/../TaskLog.Task-1"},  // nothing is resolved
        {"/srv//logs/x.log/", "/srv/logs/x.log"},
    };
    for (const auto& [name, text] : names) {
        Value record = {{"id", "1"}, {"log_file", name}};
        EXPECT_EQ(LogSection(archive_, record, std::nullopt).logfile, text) << name;
    }

    // An unusable position fails only that section's reads, never the view (nor the index).
    for (Value bad : {Value("12a"), Value(""), Value(nullptr), Value::array(), Value("1__0")}) {
        Value record = {{"id", "1"}, {"log_file", "a.log"}, {"log_start", bad}};
        LogSection view(archive_, record, std::nullopt);
        EXPECT_THAT(view.position_error, testing::HasSubstr("Section 1 has an unusable log position")) << bad.dump();
    }
}

TEST_F(ReaderBaseTest, ResultsServiceLink) {
    Value record = {{"id", "7"}};
    {
        AdvertisedUrl url("https://results.example/");
        LogSection view(archive_, record, std::nullopt, "abc");
        EXPECT_EQ(record["light_logviewer_url"], "https://results.example/results/abc/run-results/section/7");

        Value no_id = Value::object();
        LogSection other(archive_, no_id, std::nullopt, "abc");
        // A record without an id still gets a link, ending in an empty id.
        EXPECT_EQ(no_id["light_logviewer_url"], "https://results.example/results/abc/run-results/section/");

        Value no_uuid = {{"id", "7"}, {"light_logviewer_url", "kept"}};
        LogSection third(archive_, no_uuid, std::nullopt, "");
        // With an empty uuid, an existing link is left as it was.
        EXPECT_EQ(no_uuid["light_logviewer_url"], "kept");
    }
    // The guard's scope has ended, so the URL is back to the fixture's empty value and no link key
    // is added.
    Value plain = {{"id", "7"}};
    LogSection view(archive_, plain, std::nullopt, "abc");
    EXPECT_FALSE(plain.contains("light_logviewer_url"));

    // Through the reader: its uuid is the link's result id, and the link is in the tree.
    AdvertisedUrl url("http://svc/");
    BaseResultsParser reader(archive_, fixtures::with_id("LOG0000001"));
    reader.results = fixtures::two_script_tree();
    reader.parse();
    // Record "4" is scripts[1].sections[1]. with_id gave the reader the result id as its uuid, and
    // parse wrote the link into the tree.
    EXPECT_EQ(reader.results["scripts"][1]["sections"][1]["light_logviewer_url"],
              "http://svc/results/LOG0000001/run-results/section/4");
}

// A scripts value that is not an array fails with TypeError before any record is indexed.
TEST_F(ReaderBaseTest, IndexingFailuresKeepWhatWasIndexed) {
    BaseResultsParser no_list(archive_);
    no_list.results = {{"meta", Value::object()}, {"scripts", "nope"}};
    EXPECT_THROW(no_list.parse(), platform::TypeError);
    EXPECT_EQ(no_list.sections_dict->size(), 0u);

    BaseResultsParser missing_id(archive_);
    missing_id.results = fixtures::two_script_tree();
    missing_id.results["scripts"][1]["sections"][1].erase("id");
    EXPECT_THROW(missing_id.parse(), platform::KeyError);
    // Three records come before the one that lost its id, and they stay indexed after the
    // KeyError.
    EXPECT_EQ(missing_id.sections_dict->size(), 3u);
    // The index exists now: queries answer from it and do not index again.
    EXPECT_NE(missing_id.get_section("3"), nullptr);

    BaseResultsParser no_meta(archive_);
    no_meta.results = fixtures::two_script_tree();
    no_meta.results.erase("meta");
    EXPECT_THROW(no_meta.parse(), platform::TypeError);
    // Without meta, both parse and the overview query fail with TypeError.
    EXPECT_THROW(no_meta.get_overview(), platform::TypeError);

    BaseResultsParser bad_start(archive_);
    bad_start.results = fixtures::two_script_tree();
    // scripts[0].sections[1] is record "2"; only that view carries the error.
    bad_start.results["scripts"][0]["sections"][1]["log_start"] = "x";
    // An unusable position is that section's own failure: the tree indexes whole.
    bad_start.parse();
    EXPECT_EQ(bad_start.sections_dict->size(), 4u);
    EXPECT_FALSE(bad_start.get_section("2")->position_error.empty());
    EXPECT_TRUE(bad_start.get_section("1")->position_error.empty());

    BaseResultsParser not_a_tree(archive_);
    not_a_tree.results = nullptr;
    // A null results fails the first query, and indexed() stays false afterwards.
    EXPECT_THROW(not_a_tree.get_section("1"), platform::TypeError);
    EXPECT_FALSE(not_a_tree.indexed());

    BaseResultsParser no_task_id(archive_);
    no_task_id.results = fixtures::two_script_tree();
    no_task_id.results["scripts"][0]["meta"].erase("task_id");
    // get_task_names needs task_id in every script's meta, or it throws KeyError.
    EXPECT_THROW(no_task_id.get_task_names(), platform::KeyError);
}

// Record "4" is given id "2". The index then holds three entries, and "2" keeps its first place at
// position 1. Its view, however, now refers to the later record, sequence 4.
TEST_F(ReaderBaseTest, ALaterRecordWithTheSameIdReplacesTheEarlierInPlace) {
    BaseResultsParser reader(archive_);
    reader.results = fixtures::two_script_tree();
    reader.results["scripts"][1]["sections"][1]["id"] = "2";
    reader.parse();
    ASSERT_EQ(reader.sections_dict->size(), 3u);
    EXPECT_EQ(reader.sections_dict->entries()[1].first, "2");
    EXPECT_EQ(reader.get_section("2")->at("sequence_number"), 4);
}

TEST_F(ReaderBaseTest, ALargeIndexKeepsFirstPlacesAndFindsTheLastRecordOfEachId) {
    // Enough records over several scripts to grow the index many times; every fifth record
    // takes the id of an earlier one, and some ids are no text.
    BaseResultsParser reader(archive_);
    // 3600 extra records are added over four scripts of 900. When n%5 is 4, the id is the text of
    // n/3, an earlier number. Otherwise, when n%7 is 0, the id is a JSON number, keyed by its dump
    // text; otherwise it is the text of n. For example, n=4 gives "1" (the fixture's id), n=7
    // gives the number 7 keyed "7", and n=8 gives "8".
    reader.results = fixtures::two_script_tree();
    Value& scripts = reader.results["scripts"];
    // The fixture's own four records come first.
    std::vector<std::string> order = {"1", "2", "3", "4"};
    // Maps each key to the sequence_number of its latest record; the fixture's records carry
    // sequence numbers 1 to 4.
    std::map<std::string, int> last = {{"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}};
    int n = 0;
    for (int s = 0; s < 4; ++s) {
        Value sections = Value::array();
        for (int i = 0; i < 900; ++i, ++n) {
            Value id = n % 5 == 4 ? Value(std::to_string(n / 3)) : n % 7 == 0 ? Value(n) : Value(std::to_string(n));
            const std::string key = id.is_string() ? id.get<std::string>() : id.dump();
            // A key joins order only when first seen, while last is overwritten on every sighting.
            if (!last.contains(key)) order.push_back(key);
            last[key] = n;
            sections.push_back({{"id", std::move(id)}, {"sequence_number", n}});
        }
        scripts.push_back({{"meta", {{"task_id", "T" + std::to_string(s)}}}, {"sections", std::move(sections)}});
    }
    reader.parse();
    ASSERT_EQ(reader.sections_dict->size(), order.size());
    // ASSERT stops at the first wrong place instead of reporting thousands of failures.
    for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(reader.sections_dict->entries()[i].first, order[i]);
    for (const auto& [key, seq] : last) {
        const auto* view = reader.get_section(key);
        ASSERT_NE(view, nullptr) << key;
        EXPECT_EQ(view->at("sequence_number"), seq) << key;
    }
    // "s1" and the empty text never occur as ids here.
    EXPECT_EQ(reader.get_section("s1"), nullptr);
    EXPECT_EQ(reader.get_section(""), nullptr);
}

TEST_F(ReaderBaseTest, ATreeReadBackFromTheCacheIndexesTheSame) {
    BaseResultsParser first(archive_);
    first.results = fixtures::two_script_tree();
    first.parse();
    BaseResultsParser second(archive_);
    // The tree goes through the cache's text form and back before indexing.
    second.results = platform::json::parse(platform::json::dump_cache(first.results));
    second.parse();
    ASSERT_EQ(second.sections_dict->size(), 4u);
    for (const auto& [id, view] : first.sections_dict->entries()) {
        ASSERT_NE(second.get_section(id), nullptr);
        EXPECT_EQ(*second.get_section(id), *view);
    }
    EXPECT_EQ(second.get_section("4")->at("parents"), Value::array({3}));
    // The round trip keeps parents as integers, not floating-point numbers.
    EXPECT_TRUE(second.get_section("4")->at("parents")[0].is_number_integer());
}

TEST_F(ReaderBaseTest, AReaderFillsTheTreeAndEndsWithTheBaseParse) {
    // The tree is written as tree.json into the archive directory for the fixture reader to load.
    // After async_parse, the reader is indexed and result_id holds the option's value.
    fixtures::write_file(archive_.dir / "tree.json", fixtures::two_script_tree().dump());
    fixtures::TreeReader reader(archive_, fixtures::with_id("R1"));
    fixtures::run(reader.async_parse());
    EXPECT_TRUE(reader.indexed());
    EXPECT_EQ(reader.results["meta"]["result_id"], "R1");
    EXPECT_NE(reader.get_section("4"), nullptr);
}

}  // namespace
