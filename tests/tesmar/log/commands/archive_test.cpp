// Archive: working directory, extraction, markers, parse with the reader table, the parsed-result
// cache, health record, close, and hostile archives.
#include "tesmar/log/commands/archive.hpp"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/errors/errors.hpp"
#include "platform/json/json.hpp"
#include "support/log_capture.hpp"
#include "tesmar/log/commands/fixtures.hpp"
#include "tesmar/configuration/configuration.hpp"
#include "tesmar/log/commands/settings.hpp"

namespace {

namespace fs = std::filesystem;
using tesmar::log::commands::CharPage;
using tesmar::log::commands::LinesPage;
using tesmar::log::commands::Slice;
namespace asio = boost::asio;
namespace settings = tesmar::log::commands::settings;
using fixtures::Member;
using fixtures::run;
using fixtures::ScratchDir;
using fixtures::Value;
using fixtures::write_file;
using tesmar::log::commands::archive::Archive;
using tesmar::log::commands::archive::FileHandler;
using tesmar::log::commands::parser::BaseResultsParser;
using tesmar::log::commands::parser::reader_entry;
using tesmar::log::commands::parser::ReaderTable;

constexpr const char* LOGGER = "tesmar.log.commands.archive";

// Counts captured messages that begin with the prefix. rfind with start position 0 matches only at
// index 0, so "extract all job.zip" counts for "extract all", but a message that merely contains
// the prefix later does not.
std::size_t count_messages(const test_support::LogCapture& capture, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& m : capture.messages()) n += m.rfind(prefix, 0) == 0;
    return n;
}

// A reader that notes whether the parse marker was there while it ran.
class MarkerProbe : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;
    // Kept static so the test can read it after the archive has built and dropped its own reader
    // instance. The test resets it before the run because its value survives from earlier tests.
    static inline bool saw_marker = false;
    // Checks the marker before doing anything else, so the value reflects the state while the
    // reader is running. It then fills the smallest results shape (meta, scripts, summary) and
    // calls parse() so the archive gets a usable result.
    boost::asio::awaitable<void> async_parse() override {
        saw_marker = fs::exists(archive.working_dir() / ".parsing");
        results = {{"meta", {{"suite_name", "probe"}}}, {"scripts", Value::array()}, {"summary", Value::object()}};
        parse();
        co_return;
    }
};

// Serialises the shared two-script tree. Tests use this text both as a zip member and as a file
// written straight into the working directory.
std::string tree_text() { return fixtures::two_script_tree().dump(); }

// Order matters: FailingReader, keyed on first.json, is listed before TreeReader, keyed on
// tree.json. A zip holding both therefore shows a logged failure followed by the second reader
// being kept.
ReaderTable tree_table() {
    return {reader_entry<fixtures::FailingReader>("first.json", "FailingReader"),
            reader_entry<fixtures::TreeReader>("tree.json", "TreeReader")};
}

class ArchiveTest : public ::testing::Test {
protected:
    // Names a zip inside the scratch directory. The default job.zip is the name that appears in
    // the "extract all job.zip" message.
    fs::path zip_path(const std::string& name = "job.zip") const { return scratch_ / name; }
    ScratchDir scratch_;
};

// The zip path need not exist. Construction alone creates the directory and reads nothing from the
// zip, so results stay null, health is an empty object and _uncompressed is false.
TEST_F(ArchiveTest, TemporaryWorkingDirectory) {
    fs::path dir;
    {
        Archive archive("/nonexistent/job.zip");
        dir = archive.dir;
        EXPECT_TRUE(fs::is_directory(dir));
        EXPECT_TRUE(fs::is_empty(dir));
        EXPECT_EQ(dir.filename().string().rfind("tesmar.logviewer.", 0), 0u);
        // Masking with perms::all drops the special bits, so only the rwx bits are compared.
        // Exactly owner read, write and execute must remain.
        EXPECT_EQ((fs::status(dir).permissions() & fs::perms::all), fs::perms::owner_all);
        EXPECT_EQ(archive.file, "/nonexistent/job.zip");
        EXPECT_EQ(archive.results, nullptr);
        EXPECT_EQ(archive.health, Value::object());
        EXPECT_FALSE(archive._uncompressed);
        // The stray file makes the directory non-empty, so the check after the block shows that
        // destruction removes contents as well as the directory.
        write_file(dir / "left.txt", "x");
    }
    // The archive was never closed: its directory goes with it.
    EXPECT_FALSE(fs::exists(dir));
}

// With a cache root, the working directory is named from the zip's stem. "job.2024.zip" gives
// "job.2024": only the last extension is cut.
TEST_F(ArchiveTest, NamedWorkingDirectory) {
    fixtures::make_zip(zip_path("job.2024.zip"), {{"a.txt", "a"}});
    const fs::path cache = scratch_ / "cache";
    fs::create_directory(cache);
    {
        Archive archive(zip_path("job.2024.zip"), cache);
        EXPECT_EQ(archive.dir, cache / "job.2024");
        EXPECT_TRUE(fs::is_directory(archive.dir));
        // Closing, asynchronously and then synchronously, leaves a named cache directory and its
        // dir field in place. Compare this with the temporary case in
        // CloseRemovesATemporaryDirectoryOnce.
        run(archive.listdir());
        run(archive.async_close());
        archive.close();
        EXPECT_EQ(archive.dir, cache / "job.2024");
    }
    // A second archive over the same zip and root finds the member the first one extracted, so
    // named directories persist between instances.
    Archive again(zip_path("job.2024.zip"), cache);
    EXPECT_TRUE(fs::exists(again.dir / "a.txt"));

    // A missing cache root gives NotFoundError. A regular file where the working directory "file"
    // (stem of file.zip) must go gives OSError. A zip path whose stem is ".." is refused with
    // ValueError.
    EXPECT_THROW(Archive(zip_path(), scratch_ / "missing"), platform::NotFoundError);
    write_file(cache / "file", "");
    EXPECT_THROW(Archive(scratch_ / "file.zip", cache), platform::OSError);
    EXPECT_THROW(Archive(scratch_ / "..", cache), platform::ValueError);
}

TEST_F(ArchiveTest, ExtractsOnceOnFirstUse) {
    // The explicit directory entry "logs/" counts, so the listing holds three items: logs,
    // logs/task.log and z.txt.
    fixtures::make_zip(zip_path(), {{"logs/", ""}, {"logs/task.log", "abc\n"}, {"z.txt", "z"}});
    test_support::LogCapture capture(LOGGER);
    Archive archive(zip_path());
    Value listing = run(archive.listdir());
    EXPECT_TRUE(archive._uncompressed);
    EXPECT_EQ(listing.size(), 3u);
    // A second listdir and an explicit extract_archive after the first extraction add no log
    // message. The capture must hold exactly the one "extract all" line.
    run(archive.listdir());
    run(archive.extract_archive());
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"extract all job.zip"}));
    // Extraction leaves no ".archives" entry behind in the working directory.
    EXPECT_FALSE(fs::exists(archive.working_dir() / ".archives"));

    // The same answer as a plain handler over the extracted directory.
    Archive fresh(zip_path());
    // fresh has its own temporary directory and has not extracted yet, so its read_bytes must
    // extract on demand. The bytes it returns are compared with a plain FileHandler reading the
    // copy that archive already extracted.
    FileHandler plain(archive.dir);
    const std::string log = (fresh.dir / "logs/task.log").string();
    EXPECT_EQ(run(fresh.read_bytes(log)), run(plain.read_bytes((archive.working_dir() / "logs/task.log").string())));
    EXPECT_EQ(run(fresh.read_file("z.txt")).at("file_content"), "z");
}

// A failed extraction leaves _uncompressed false. Once the file is replaced by a valid zip, the
// next listdir extracts again instead of keeping the failure.
TEST_F(ArchiveTest, ACorruptZipFailsAndTheNextUseTriesAgain) {
    write_file(zip_path(), "this is not a zip file");
    Archive archive(zip_path());
    EXPECT_THROW(run(archive.listdir()), platform::ParseError);
    EXPECT_FALSE(archive._uncompressed);
    EXPECT_FALSE(fs::exists(archive.working_dir() / ".archives"));
    fixtures::make_zip(zip_path(), {{"ok.txt", "ok"}});
    EXPECT_EQ(run(archive.listdir()).size(), 1u);

    // A zip that does not exist fails with NotFoundError, unlike the ParseError for a file that
    // exists but is not a zip.
    Archive missing(scratch_ / "missing.zip");
    EXPECT_THROW(run(missing.extract_archive()), platform::NotFoundError);
}

TEST_F(ArchiveTest, AReadArrivingDuringAnExtractionWaitsForIt) {
    std::vector<Member> members;
    // 200 members of 20000 bytes make the extraction long enough that the read, spawned second on
    // the same loop, arrives while it is still running.
    for (int i = 0; i < 200; ++i) members.push_back({"logs/f" + std::to_string(i) + ".log", std::string(20000, 'x')});
    members.push_back({"logs/last.log", "last line\n"});
    fixtures::make_zip(zip_path(), members);
    test_support::LogCapture capture(LOGGER);
    Archive archive(zip_path());
    asio::io_context loop;
    Value chunk;
    asio::co_spawn(loop, archive.extract_archive(), asio::detached);
    asio::co_spawn(loop, archive.read_lines((archive.working_dir() / "logs/last.log").string()),
                   [&](std::exception_ptr e, Value v) {
                       // ASSERT inside a void lambda only returns from the lambda. On failure
                       // chunk stays null, and the check after loop.run() fails as well.
                       ASSERT_FALSE(e);
                       chunk = std::move(v);
                   });
    loop.run();
    EXPECT_EQ(chunk.at("file_content"), "last line\n");
    // One extraction message in total means the read waited for the running extraction and did not
    // start a second one.
    EXPECT_EQ(count_messages(capture, "extract all"), 1u);
}

TEST_F(ArchiveTest, ReadingJsonFiles) {
    test_support::LogCapture capture(LOGGER);
    Archive archive(zip_path());
    // A missing cache file yields null without logging anything. The empty file below also yields
    // null, but logs the load attempt and then the exception.
    EXPECT_TRUE(archive._read_parsed_result(archive.working_dir() / "missing.json").is_null());
    EXPECT_TRUE(capture.messages().empty());

    write_file(archive.working_dir() / "empty.json", "");
    EXPECT_TRUE(archive._read_parsed_result(archive.working_dir() / "empty.json").is_null());
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Load cached json results from: " + (archive.working_dir() / "empty.json").string());
    EXPECT_EQ(messages[1].rfind("Exception encountered when read json cache file: ", 0), 0u);

    // The JSON reader accepts NaN, and for a repeated key keeps the last value, so {"a": 1, "a":
    // 2} reads back as {"a":2}.
    write_file(archive.working_dir() / "list.json", "[1, NaN, {\"a\": 1, \"a\": 2}]");
    Value list = archive._read_parsed_result(archive.working_dir() / "list.json");
    ASSERT_TRUE(list.is_array());
    EXPECT_TRUE(std::isnan(list[1].get<double>()));
    EXPECT_EQ(list[2].dump(), R"({"a":2})");

    // A directory where the file should be is a read failure. It is logged once and returns null
    // rather than throwing.
    fs::create_directory(archive.working_dir() / "dir.json");
    capture.clear();
    EXPECT_TRUE(archive._read_parsed_result(archive.working_dir() / "dir.json").is_null());
    EXPECT_EQ(count_messages(capture, "Exception encountered when read json cache file: "), 1u);
}

TEST_F(ArchiveTest, TheCacheIsWrittenInItsLayoutAndReadsBack) {
    Archive archive(zip_path());
    // The non-ASCII name and the float check escaping and number output. Key order (meta before
    // scripts, suite_name before run_time) must survive the write.
    Value tree = {{"meta", {{"suite_name", "caf\xC3\xA9"}, {"run_time", 1.5}}}, {"scripts", Value::array()}};
    const fs::path cache = archive.working_dir() / settings::CACHED_RESULT_FILE;
    archive._write_parsed_result(cache, tree);
    EXPECT_EQ(fixtures::slurp(cache), R"({"meta": {"suite_name": "caf\u00e9", "run_time": 1.5}, "scripts": []})");
    EXPECT_EQ(archive._read_parsed_result(cache), tree);
    // Written by rename: nothing else is left in the directory.
    std::size_t entries = 0;
    // Only the cache file is counted, so no temporary file from the write is left beside it.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(archive.dir)) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(ArchiveTest, ParseExtractsOnlyTheCandidateAndKeepsTheFirstReaderThatSucceeds) {
    fixtures::ScopedTable table(tree_table());
    fixtures::make_zip(zip_path(), {{"first.json", "{}"},
                                    {"logs/task1.log", "0123456789abcdefghij0123456789abcdefghij"},
                                    {"tree.json", tree_text()},
                                    {settings::TESMAR_HEALTH_FILE.data(), R"({"status": "ok"})"}});
    test_support::LogCapture capture(LOGGER);
    Archive archive(zip_path());
    // Without prior extraction, the parse extracts only the reader table's candidate files. The id
    // given through with_id ends up in meta.result_id, and with false no cached result file is
    // written (checked below).
    run(archive.parse_archive(false, fixtures::with_id("LOG0000001")));

    ASSERT_NE(archive.results, nullptr);
    EXPECT_EQ(archive._result_parser, "TreeReader");
    EXPECT_TRUE(archive.results->indexed());
    EXPECT_EQ(archive.results->results["meta"]["result_id"], "LOG0000001");
    // Not extracted before the parse: no health record, only the candidates were extracted.
    EXPECT_TRUE(archive.health.is_null());
    EXPECT_TRUE(fs::exists(archive.working_dir() / "tree.json"));
    EXPECT_TRUE(fs::exists(archive.working_dir() / "first.json"));
    EXPECT_FALSE(fs::exists(archive.working_dir() / "logs"));
    EXPECT_FALSE(archive._uncompressed);
    EXPECT_FALSE(fs::exists(archive.working_dir() / ".parsing"));
    EXPECT_FALSE(fs::exists(archive.working_dir() / settings::CACHED_RESULT_FILE));

    // Exactly two messages: the candidate unzip and FailingReader's failure. The failure is logged
    // at DEBUG with the exception text carrying "broken source".
    auto records = capture.records();
    std::vector<std::string> messages;
    for (const auto& r : records) messages.push_back(r.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"unzip to cached_directory: " + archive.dir.string(),
                                                  "Exception encountered when parsing file: first.json"}));
    EXPECT_EQ(records[1].levelno, platform::logging::DEBUG);
    EXPECT_NE(records[1].exc_text.find("broken source"), std::string::npos);

    // A section read through the parsed reader extracts the rest and reads the slice.
    auto* section = archive.results->get_section("2");
    ASSERT_NE(section, nullptr);
    Value chunk = run(archive.read_bytes(section->logfile, Slice(section->log_start, section->log_size)));
    EXPECT_EQ(chunk.dump(), R"({"count":10,"file_content":"abcdefghij"})");
    EXPECT_TRUE(archive._uncompressed);
}

// async_open returns the archive itself. For an already extracted archive it reads the health
// file, logs one cache-load attempt, and finds candidates by file existence without any candidate
// unzip.
TEST_F(ArchiveTest, ParseOfAnExtractedArchiveReadsHealthAndTestsByExistence) {
    fixtures::ScopedTable table(tree_table());
    fixtures::make_zip(zip_path(), {{"tree.json", tree_text()}, {settings::TESMAR_HEALTH_FILE.data(), R"({"status": "ok"})"}});
    test_support::LogCapture capture(LOGGER);
    Archive archive(zip_path());
    EXPECT_EQ(run(archive.async_open()), &archive);
    EXPECT_EQ(archive.health, (Value{{"status", "ok"}}));
    EXPECT_EQ(archive._result_parser, "TreeReader");
    EXPECT_EQ(count_messages(capture, "unzip to cached_directory"), 0u);
    EXPECT_EQ(count_messages(capture, "Load cached json results from: "), 1u);
}

TEST_F(ArchiveTest, NoReaderSucceeds) {
    fixtures::ScopedTable table(tree_table());
    // An empty zip: extracted (0 >= 0), no candidate.
    write_file(zip_path("empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    Archive empty(zip_path("empty.zip"));
    try {
        run(empty.parse_archive());
        FAIL() << "no exception";
    } catch (const platform::ParseError& e) {
        // The failure message names the zip path: "Result <path> could not be parsed".
        EXPECT_EQ(std::string(e.what()), "Result " + zip_path("empty.zip").string() + " could not be parsed");
    }
    EXPECT_EQ(empty.results, nullptr);
    EXPECT_FALSE(empty._result_parser.has_value());
    // Even on failure, no results or parser name are kept and the parse marker is removed.
    EXPECT_FALSE(fs::exists(empty.dir / ".parsing"));

    // A key present in the directory but not a member is no candidate on the not-extracted path.
    fixtures::make_zip(zip_path(), {{"a.txt", "a"}, {"b.txt", "b"}});
    Archive archive(zip_path());
    // tree.json exists on disk but is not a member of the zip. On the not-extracted path
    // candidates come from the zip's members, so nothing matches.
    write_file(archive.working_dir() / "tree.json", tree_text());
    EXPECT_THROW(run(archive.parse_archive()), platform::ParseError);

    // A corrupt zip fails with the zip reader's failure.
    write_file(zip_path("bad.zip"), "PK\x03\x04 garbage");
    Archive bad(zip_path("bad.zip"));
    EXPECT_THROW(run(bad.parse_archive()), platform::ParseError);
    EXPECT_FALSE(fs::exists(bad.dir / ".parsing"));
}

TEST_F(ArchiveTest, ParseMarkerExistsWhileTheReaderRunsAndAnOldOneIsTakenOver) {
    fixtures::ScopedTable table({reader_entry<MarkerProbe>("probe.txt", "MarkerProbe")});
    fixtures::make_zip(zip_path(), {{"probe.txt", ""}});
    Archive archive(zip_path());
    // The marker already exists before the parse, and utimensat with a null times argument sets
    // its times to now. The parse still runs the reader, which sees a marker, and removes it
    // afterwards.
    write_file(archive.working_dir() / ".parsing", "left by an earlier process");
    ::utimensat(AT_FDCWD, (archive.working_dir() / ".parsing").c_str(), nullptr, 0);
    MarkerProbe::saw_marker = false;
    run(archive.parse_archive());
    EXPECT_TRUE(MarkerProbe::saw_marker);
    EXPECT_FALSE(fs::exists(archive.working_dir() / ".parsing"));
}

// A reader that puts a directory where the parse marker is, so that its removal fails, and
// then succeeds or fails as told.
class MarkerBlocker : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;
    // Static so each loop iteration can choose success or failure before the parse constructs the
    // reader.
    static inline bool fail = false;
    boost::asio::awaitable<void> async_parse() override {
        // Replaces the marker file with a non-empty directory. The archive's later removal of the
        // marker path then fails instead of succeeding.
        fs::remove(archive.working_dir() / ".parsing");
        fs::create_directories(archive.working_dir() / ".parsing" / "held");
        if (fail) throw platform::ValueError("the reader failed");
        results = {{"meta", {{"suite_name", "blocker"}}}, {"scripts", Value::array()}, {"summary", Value::object()}};
        parse();
        co_return;
    }
};

// Both the succeeding and the failing reader must end in OSError naming ".parsing". A failure to
// remove the marker is reported over the reader's own ValueError.
TEST_F(ArchiveTest, AMarkerThatCannotBeRemovedFailsTheRunWhateverTheOperationDid) {
    fixtures::ScopedTable table({reader_entry<MarkerBlocker>("probe.txt", "MarkerBlocker")});
    fixtures::make_zip(zip_path(), {{"probe.txt", ""}});
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "the reader fails" : "the reader succeeds");
        Archive archive(zip_path());
        MarkerBlocker::fail = fail;
        try {
            run(archive.parse_archive());
            ADD_FAILURE() << "the run ended without a failure";
        } catch (const platform::OSError& e) {
            EXPECT_NE(std::string(e.what()).find(".parsing"), std::string::npos) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not the removal's failure: " << e.what();
        }
    }
}

TEST_F(ArchiveTest, ACacheAnswersWithoutTheZip) {
    fixtures::ScopedTable table(tree_table());
    fixtures::make_zip(zip_path(), {{"tree.json", tree_text()}});
    const fs::path cache_root = scratch_ / "cache";
    fs::create_directory(cache_root);
    {
        Archive archive(zip_path(), cache_root);
        // With true, the parse writes the cache, and its bytes equal dump_cache of the parsed
        // results.
        run(archive.parse_archive(true));
        EXPECT_EQ(fixtures::slurp(archive.working_dir() / settings::CACHED_RESULT_FILE),
                  platform::json::dump_cache(archive.results->results));
    }
    fs::remove(zip_path());
    // Resetting the counter means a zero after the parse proves no TreeReader was constructed.
    fixtures::TreeReader::built = 0;
    test_support::LogCapture capture(LOGGER);
    Archive archive(zip_path(), cache_root);
    const std::string before = fixtures::slurp(archive.working_dir() / settings::CACHED_RESULT_FILE);
    // The zip has been deleted, so this answer can only come from the cache. The result is wrapped
    // in a plain BaseResultsParser, the with_id value is not applied (result_id stays empty), and
    // the cache file is not rewritten.
    run(archive.parse_archive(true, fixtures::with_id("ignored")));
    EXPECT_EQ(fixtures::TreeReader::built, 0);
    EXPECT_EQ(archive._result_parser, "BaseResultsParser");
    ASSERT_NE(archive.results, nullptr);
    EXPECT_TRUE(archive.results->indexed());
    EXPECT_EQ(archive.results->result_id, "");
    EXPECT_NE(archive.results->get_section("4"), nullptr);
    EXPECT_EQ(fixtures::slurp(archive.working_dir() / settings::CACHED_RESULT_FILE), before);
    EXPECT_EQ(count_messages(capture, "unzip to"), 0u);
}

TEST_F(ArchiveTest, AnUnusableCacheFallsBackToTheReaders) {
    fixtures::ScopedTable table(tree_table());
    fixtures::make_zip(zip_path(), {{"tree.json", tree_text()}});
    // Each unusable cache is tried in turn: an empty object, an empty file, truncated JSON, an
    // array, and a section without an id. Every one falls back to TreeReader and the cache is
    // rewritten.
    for (const std::string& cache : {std::string("{}"), std::string(""), std::string("{\"meta\": "), std::string("[1, 2]"),
                                     std::string(R"({"meta": {}, "scripts": [{"sections": [{"no_id": 1}]}]})")}) {
        Archive archive(zip_path());
        // Extracting first puts the parse on the extracted path, so tree.json is found on disk
        // next to the written cache.
        run(archive.extract_archive());
        write_file(archive.working_dir() / settings::CACHED_RESULT_FILE, cache);
        run(archive.parse_archive(true));
        EXPECT_EQ(archive._result_parser, "TreeReader") << cache;
        ASSERT_NE(archive.results, nullptr) << cache;
        EXPECT_NE(archive.results->get_section("1"), nullptr) << cache;
        // Written anew.
        EXPECT_EQ(platform::json::parse_file(archive.working_dir() / settings::CACHED_RESULT_FILE), archive.results->results);
    }
}

TEST_F(ArchiveTest, AFailedParseLeavesTheEarlierResult) {
    fixtures::ScopedTable table(tree_table());
    fixtures::make_zip(zip_path(), {{"tree.json", tree_text()}});
    Archive archive(zip_path());
    // Unusable cache and a failing walk on a first parse: no reader at all.
    write_file(archive.working_dir() / settings::CACHED_RESULT_FILE, "{}");
    write_file(archive.working_dir() / "tree.json", "not json");
    EXPECT_THROW(run(archive.parse_archive()), platform::ParseError);
    EXPECT_EQ(archive.results, nullptr);
    // A reader that failed still leaves its name in _result_parser while results stay null.
    EXPECT_EQ(archive._result_parser, "TreeReader");

    // A successful parse, then one that fails: the first reader stays.
    write_file(archive.working_dir() / "tree.json", tree_text());
    run(archive.parse_archive());
    // Keeps the shared pointer so that, after the failing parse, identity shows the earlier result
    // was not replaced.
    auto good = archive.results;
    ASSERT_NE(good, nullptr);
    write_file(archive.working_dir() / "tree.json", "not json");
    EXPECT_THROW(run(archive.parse_archive()), platform::ParseError);
    EXPECT_EQ(archive.results, good);
}

TEST_F(ArchiveTest, CloseRemovesATemporaryDirectoryOnce) {
    fixtures::make_zip(zip_path(), {{"a.txt", "a"}});
    Archive archive(zip_path());
    run(archive.listdir());
    write_file(archive.working_dir() / settings::CACHED_RESULT_FILE, "{}");
    // Results are set by hand so the test can check that close clears them.
    archive.results = std::make_shared<BaseResultsParser>(archive);
    const fs::path dir = archive.dir;
    run(archive.async_close());
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(archive.dir.empty());
    EXPECT_EQ(archive.results, nullptr);
    // Repeated closes, asynchronous or synchronous, do nothing. Later listdir, extract and parse
    // calls fail with NotFoundError because dir is empty.
    EXPECT_NO_THROW(run(archive.async_close()));
    EXPECT_NO_THROW(archive.close());
    EXPECT_THROW(run(archive.listdir()), platform::NotFoundError);
    EXPECT_THROW(run(archive.extract_archive()), platform::NotFoundError);
    EXPECT_THROW(run(archive.parse_archive()), platform::NotFoundError);
    EXPECT_FALSE(fs::exists(dir));

    // A synchronous close on an archive that was never used also removes its temporary directory,
    // and a second close is harmless.
    Archive other(zip_path());
    const fs::path other_dir = other.dir;
    other.close();
    other.close();
    EXPECT_FALSE(fs::exists(other_dir));
}

TEST_F(ArchiveTest, ASynchronousCloseDuringAnExtractionWaitsForIt) {
    std::vector<Member> members;
    // 100 members of 50000 bytes keep the extraction running while the closer coroutine, spawned
    // second on the same loop, calls close.
    for (int i = 0; i < 100; ++i) members.push_back({"f" + std::to_string(i), std::string(50000, 'y')});
    fixtures::make_zip(zip_path(), members);
    Archive archive(zip_path());
    const fs::path dir = archive.dir;
    asio::io_context loop;
    bool extracted = false;
    asio::co_spawn(loop, archive.extract_archive(), [&](std::exception_ptr e) { extracted = !e; });
    auto closer = [&]() -> boost::asio::awaitable<void> {
        archive.close();
        co_return;
    };
    asio::co_spawn(loop, closer(), asio::detached);
    loop.run();
    // The extraction finishes without an error before the directory is removed, so close waited
    // for it.
    EXPECT_TRUE(extracted);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(archive.dir.empty());
}

TEST_F(ArchiveTest, HostileArchivesWriteNothingOutside) {
    const fs::path inner = scratch_ / "a" / "b";
    fs::create_directories(inner);
    // The zip sits in a/b with a/b as cache root, so an escaping "../" path would land in a
    // directory the test can check. The fourth member, flagged true, is a link entry whose target
    // text is /etc/passwd.
    fixtures::make_zip(inner / "job.zip", {{"../evil", "evil"},
                                           {"../../evil2", "evil"},
                                           {"/abs", "abs"},
                                           {"logs/link.log", "/etc/passwd", true},
                                           {"ok.txt", "ok"}});
    Archive archive(inner / "job.zip", inner);
    run(archive.extract_archive());
    EXPECT_FALSE(fs::exists(inner / "evil"));
    EXPECT_FALSE(fs::exists(scratch_ / "a" / "evil"));
    EXPECT_FALSE(fs::exists(scratch_ / "evil2"));
    // Members named with ".." or an absolute path are written inside the working directory
    // instead, as "evil" and "abs".
    EXPECT_TRUE(fs::exists(archive.working_dir() / "evil"));
    EXPECT_TRUE(fs::exists(archive.working_dir() / "abs"));
    // The link entry is written as a regular file holding its target text, so reading it returns
    // "/etc/passwd" as content and not the file it names.
    EXPECT_FALSE(fs::is_symlink(archive.working_dir() / "logs/link.log"));
    Value chunk = run(archive.read_lines((archive.working_dir() / "logs/link.log").string()));
    EXPECT_EQ(chunk.at("file_content"), "/etc/passwd");
}

TEST_F(ArchiveTest, SectionLogsOutsideTheWorkingDirectoryAreRefused) {
    fixtures::ScopedTable table(tree_table());
    Value tree = fixtures::two_script_tree();
    // Section 1 points at an absolute path and section 2 climbs out with "../../x". Both byte
    // reads and line reads must refuse them with RefusedPathError, while section 3's in-tree log
    // reads normally.
    tree["scripts"][0]["sections"][0]["log_file"] = "/etc/passwd";
    tree["scripts"][0]["sections"][1]["log_file"] = "../../x";
    fixtures::make_zip(zip_path(), {{"tree.json", tree.dump()}, {"logs/task1.log", "fine\n"}});
    Archive archive(zip_path());
    run(archive.parse_archive());
    for (const char* id : {"1", "2"}) {
        auto* section = archive.results->get_section(id);
        ASSERT_NE(section, nullptr);
        EXPECT_THROW(run(archive.read_bytes(section->logfile, Slice(section->log_start, section->log_size))),
                     platform::RefusedPathError);
        EXPECT_THROW(run(archive.read_lines(section->logfile, Slice(section->log_start, section->log_size))),
                     platform::RefusedPathError);
    }
    auto* fine = archive.results->get_section("3");
    EXPECT_EQ(run(archive.read_lines(fine->logfile)).at("file_content"), "fine\n");
}

}  // namespace

namespace {

// Points the configuration at a file of its own for the life of the object.
class Configured {
public:
    // Writes the settings to config.json in the given directory and makes the configuration read
    // that file. Two instances in the same directory overwrite the same file, and the later write
    // wins.
    Configured(const fs::path& dir, const Value& config) {
        write_file(dir / "config.json", config.dump());
        tesmar::configuration::cfg().use_file(dir / "config.json");
    }
    // Resets the configuration to no file when the object goes out of scope.
    ~Configured() { tesmar::configuration::cfg().use_file(std::nullopt); }
};

TEST_F(ArchiveTest, MembersThatCannotBeExtractedAreLeftOutOnceAndReadsSayWhy) {
    // "a" is a file, so "a/b.log" cannot be placed under it. The cached result file name and
    // ".archives" are names the viewer reserves. These three members are left out, and each logs
    // one "Cannot extract" message.
    fixtures::make_zip(zip_path(), {{"good.log", "good\n"},
                                    {"a", "a file"},
                                    {"a/b.log", "under a file\n"},
                                    {std::string(settings::CACHED_RESULT_FILE), tree_text()},
                                    {".archives", "not a marker"},
                                    {"logs/last.log", "last\n"}});
    test_support::LogCapture capture(LOGGER);
    Archive archive(zip_path());
    Value listing = run(archive.listdir());
    EXPECT_TRUE(archive._uncompressed);
    std::vector<std::string> paths;
    for (const auto& e : listing) paths.push_back(e.at("item_path"));
    // The listing includes "logs", which exists only as the parent of logs/last.log, and leaves
    // out the three skipped members.
    EXPECT_EQ(paths, (std::vector<std::string>{"a", "good.log", "logs", "logs/last.log"}));
    // The viewer's own names stay the viewer's: no cache came out of the zip.
    EXPECT_FALSE(fs::exists(archive.working_dir() / settings::CACHED_RESULT_FILE));
    EXPECT_FALSE(fs::exists(archive.working_dir() / ".archives"));

    std::size_t reported = 0;
    for (const auto& m : capture.messages()) reported += m.rfind("Cannot extract ", 0) == 0;
    EXPECT_EQ(reported, 3u);

    EXPECT_EQ(run(archive.read_lines((archive.working_dir() / "logs/last.log").string())).at("file_content"), "last\n");
    try {
        // Reading a member that was left out fails with NotFoundError whose text contains "not
        // extracted: ".
        run(archive.read_lines((archive.working_dir() / "a/b.log").string()));
        ADD_FAILURE() << "no failure";
    } catch (const platform::NotFoundError& e) {
        EXPECT_NE(std::string(e.what()).find("not extracted: "), std::string::npos) << e.what();
    }
    // The extraction ran once, however many reads follow.
    run(archive.listdir());
    run(archive.read_file("good.log"));
    EXPECT_EQ(count_messages(capture, "extract all"), 1u);
}

TEST_F(ArchiveTest, AnArchiveDeclaringMoreThanTheCapIsNotExtracted) {
    // The cap is 1000 bytes against a 5000-byte member, so nothing is extracted: the listing is
    // empty and the directory stays empty.
    Configured config(scratch_.path(), {{"logs", {{"max_extract_bytes", 1000}}}});
    fixtures::make_zip(zip_path(), {{"big.log", std::string(5000, 'x')}});
    test_support::LogCapture capture(LOGGER);
    Archive archive(zip_path());
    EXPECT_EQ(run(archive.listdir()), Value::array());
    EXPECT_TRUE(fs::is_empty(archive.dir));
    try {
        run(archive.read_bytes((archive.working_dir() / "big.log").string()));
        ADD_FAILURE() << "no failure";
    } catch (const platform::NotFoundError& e) {
        // The read failure reports both the declared size and the cap.
        EXPECT_NE(std::string(e.what()).find("declares 5000 bytes uncompressed, more than the 1000 bytes allowed"),
                  std::string::npos)
            << e.what();
    }
    // A refused extraction still counts as done: the later listdir logs no second "extract all"
    // and no second "Not extracting".
    run(archive.listdir());
    EXPECT_EQ(count_messages(capture, "extract all"), 1u);
    EXPECT_EQ(count_messages(capture, "Not extracting "), 1u);

    // Under the cap it is extracted.
    Configured roomy(scratch_.path(), {{"logs", {{"max_extract_bytes", 5000}}}});
    Archive fits(zip_path());
    EXPECT_EQ(run(fits.listdir()).size(), 1u);
}

}  // namespace
