// The archive search over private roots and the catalog's ids, lookups and pages, with job
// archives zipped at test time (and unparsable ones beside them).
#include "tesmar/log/commands/archive_catalog/archive_catalog.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "tesmar/log/commands/server/viewer_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using platform::async::run_sync;
using tesmar::log::commands::archive_catalog::ArchiveCatalog;
using tesmar::log::commands::archive_catalog::ArchiveNotFoundError;
using tesmar::log::commands::archive_catalog::find_all_archives;
using tesmar::log::commands::archive_catalog::result_id_for;
using viewer_test::Json;
using viewer_test::Roots;
using viewer_test::set_mtime;
using viewer_test::write_file;
using viewer_test::write_job_zip;
using viewer_test::write_unparsable_zip;

// Path lists are compared through their text, in order.
std::vector<std::string> texts(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.string());
    return out;
}

// Collects each summary's result_id in page order.
std::vector<std::string> ids_of(const Json& page) {
    std::vector<std::string> out;
    for (const auto& s : page.at("results")) out.push_back(s.at("result_id").get<std::string>());
    return out;
}

// A Unix socket file, as a running job leaves its reporter socket.
void make_socket(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // Binding a Unix socket at a path creates the socket file there, and closing the descriptor
    // leaves the file in place.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path has a fixed size, so the assertion stops the test before strcpy when the temporary
    // path is too long.
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// ---- find_all_archives -----------------------------------------------------------------------

TEST(FindAllArchives, NothingFoundLogsTheFixedRootsOnceAndReturnsEmpty) {
    // The configured root does not exist and is left out of the message, which names only the
    // shared and user roots, one per line. The word is "runinfo" in live mode and "archive"
    // otherwise.
    Roots roots(Json{{"dorsk", {{"runinfo.archive", "/nonexistent/configured"}}}});
    for (bool live : {false, true}) {
        test_support::LogCapture cap("tesmar.log.commands.archive_catalog");
        EXPECT_TRUE(find_all_archives(live).empty());
        const std::string word = live ? "runinfo" : "archive";
        ASSERT_EQ(cap.records().size(), 1u);
        EXPECT_EQ(cap.records()[0].levelno, platform::logging::INFO);
        EXPECT_EQ(cap.records()[0].message, "No " + word + " file was found under the following directories:\n" +
                                                roots.shared(word).string() + "\n" + roots.user(word).string());
        EXPECT_EQ(cap.records()[0].message.find("configured"), std::string::npos);
    }
}

TEST(FindAllArchives, FindsZipsAtAnyDepthInEveryRootNewestFirst) {
    Roots roots;
    const fs::path configured = roots.root() / "configured";
    roots.configure(Json{{"dorsk", {{"runinfo.archive", configured.string()}}}});
    const fs::path a = roots.shared() / "a.zip";
    const fs::path b = roots.user() / "deep" / "er" / "b.zip";
    const fs::path c = roots.user() / ".hidden" / ".c.zip";
    const fs::path d = configured / "d.zip";
    write_file(a, "x");
    write_file(b, "x");
    write_file(c, "x");
    write_file(d, "x");
    write_file(roots.user() / "upper.ZIP", "x");
    write_file(roots.user() / "notes.zip.txt", "x");
    set_mtime(a, 1000);
    set_mtime(b, 4000);
    set_mtime(c, 3000);
    set_mtime(d, 2000);
    // A link to a directory is not descended into.
    fs::create_directories(roots.root() / "elsewhere");
    write_file(roots.root() / "elsewhere" / "e.zip", "x");
    fs::create_directory_symlink(roots.root() / "elsewhere", roots.user() / "link");

    // The default order is newest first by modification time: b (4000), c (3000), d (2000), a
    // (1000). Hidden directories and files are searched, upper.ZIP and notes.zip.txt are not
    // matched, and the linked directory's e.zip is not found.
    EXPECT_EQ(texts(find_all_archives()), texts({b, c, d, a}));
    EXPECT_EQ(texts(find_all_archives(false, false)), texts({a, d, c, b}));
}

TEST(FindAllArchives, EqualTimesKeepTheFindingOrderInBothDirections) {
    Roots roots;
    const fs::path first = roots.shared() / "z.zip";
    const fs::path second = roots.user() / "a.zip";
    const fs::path newer = roots.user() / "b.zip";
    for (const auto& p : {first, second, newer}) write_file(p, "x");
    set_mtime(first, 1000);
    set_mtime(second, 1000);
    set_mtime(newer, 2000);
    // z.zip in the shared root is found before a.zip in the user root, and equal times keep that
    // order in both directions. The newest-first list is therefore not just the oldest-first list
    // reversed.
    EXPECT_EQ(texts(find_all_archives(false, true)), texts({newer, first, second}));
    EXPECT_EQ(texts(find_all_archives(false, false)), texts({first, second, newer}));
}

TEST(FindAllArchives, ConfiguredRootRules) {
    Roots roots;
    const fs::path zip = roots.user() / "one.zip";
    write_file(zip, "x");
    struct Case {
        const char* what;
        Json config;
        std::size_t expected;
    };
    // A configured root that is absent, empty, missing or a file adds nothing. Since each case
    // still finds one.zip, nothing is logged.
    const std::vector<Case> cases = {
        {"no dorsk section", Json::object(), 1},
        {"key absent", Json{{"dorsk", Json::object()}}, 1},
        {"key empty", Json{{"dorsk", {{"runinfo.archive", ""}}}}, 1},
        {"root missing", Json{{"dorsk", {{"runinfo.archive", (roots.root() / "missing").string()}}}}, 1},
        {"root is a file", Json{{"dorsk", {{"runinfo.archive", zip.string()}}}}, 1},
        // The same file through the user root and the configured root is listed twice.
        {"root equals the user root", Json{{"dorsk", {{"runinfo.archive", roots.user().string()}}}}, 2},
    };
    for (const auto& c : cases) {
        roots.configure(c.config);
        test_support::LogCapture cap("tesmar.log.commands.archive_catalog");
        EXPECT_EQ(find_all_archives().size(), c.expected) << c.what;
        EXPECT_TRUE(cap.records().empty()) << c.what;
    }
}

TEST(FindAllArchives, SharedRootThatIsAFileAddsNothing) {
    Roots roots;
    // The shared root is a plain file here; it is skipped silently, and the user root still
    // counts.
    write_file(roots.shared(), "not a directory");
    write_file(roots.user() / "u.zip", "x");
    EXPECT_EQ(texts(find_all_archives()), texts({roots.user() / "u.zip"}));
}

TEST(FindAllArchives, LiveModeReturnsRunDirectoriesByTheirTimes) {
    Roots roots;
    // A socket directly in the root makes the root itself a run directory; nested run
    // directories each count.
    make_socket(roots.user("runinfo") / "reporter.sock");
    make_socket(roots.user("runinfo") / "job1" / "reporter.sock");
    make_socket(roots.shared("runinfo") / "job2" / "reporter.sock");
    // job3 holds only a regular file named other.sock, and it is not listed.
    write_file(roots.user("runinfo") / "job3" / "other.sock", "x");
    set_mtime(roots.user("runinfo"), 1000);
    set_mtime(roots.user("runinfo") / "job1", 3000);
    set_mtime(roots.shared("runinfo") / "job2", 2000);

    // Run directories are ordered by each directory's own modification time: job1 (3000), job2
    // (2000), then the root (1000).
    EXPECT_EQ(texts(find_all_archives(true)),
              texts({roots.user("runinfo") / "job1", roots.shared("runinfo") / "job2", roots.user("runinfo")}));
    // The configured live root is its own key.
    roots.configure(Json{{"dorsk", {{"runinfo.directory", (roots.root() / "live").string()}}}});
    make_socket(roots.root() / "live" / "j" / "reporter.sock");
    set_mtime(roots.root() / "live" / "j", 4000);
    EXPECT_EQ(find_all_archives(true).front(), roots.root() / "live" / "j");
    // Live roots are not searched for zips, and no zips exist anywhere, so the archive search is
    // empty.
    EXPECT_TRUE(find_all_archives(false).empty());
}

// ---- ArchiveCatalog ----------------------------------------------------------------------------

TEST(ArchiveCatalog, ResultIds) {
    // An id is "LOG" followed by the number padded to seven digits; larger numbers simply grow
    // longer.
    EXPECT_EQ(result_id_for(1), "LOG0000001");
    EXPECT_EQ(result_id_for(9999999), "LOG9999999");
    EXPECT_EQ(result_id_for(10000000), "LOG10000000");
}

TEST(ArchiveCatalog, EmptyCatalogGivesAnEmptyPage) {
    Roots roots;
    ArchiveCatalog catalog;
    Json page = run_sync(catalog.get_archives());
    // An empty catalog gives count 0 with an empty results array. Lookups by id give false or
    // throw ArchiveNotFoundError.
    EXPECT_EQ(page.dump(), R"({"count":0,"results":[]})");
    EXPECT_FALSE(run_sync(catalog.archive_exists("LOG0000001")));
    EXPECT_THROW(run_sync(catalog.get_archive("LOG0000001")), ArchiveNotFoundError);
    EXPECT_THROW(run_sync(catalog.get_results("LOG0000001")), ArchiveNotFoundError);
}

TEST(ArchiveCatalog, OldestArchiveGetsTheFirstIdAndPagesGoNewestFirst) {
    Roots roots;
    const fs::path a = roots.user() / "a.zip";
    const fs::path b = roots.shared() / "b.zip";
    const fs::path c = roots.user() / "sub" / "c.zip";
    write_job_zip(a, 1000);
    write_job_zip(b, 2000);
    write_job_zip(c, 3000);
    ArchiveCatalog catalog;
    ASSERT_EQ(catalog.size(), 3u);
    // Ids follow modification time, oldest first, so a (1000) is LOG0000001 and c (3000) is
    // LOG0000003. cur_index is the next number to hand out.
    EXPECT_EQ(catalog.find("LOG0000001")->file, a);
    EXPECT_EQ(catalog.find("LOG0000003")->file, c);
    EXPECT_EQ(catalog.cur_index, 4);

    struct Case {
        std::int64_t offset, limit;
        std::vector<std::string> ids;
    };
    // Pages list newest first: offset skips entries and limit caps them, an offset past the end
    // gives an empty page, and count stays the catalog's total.
    const std::vector<Case> cases = {
        {0, 2, {"LOG0000003", "LOG0000002"}}, {2, 2, {"LOG0000001"}}, {3, 2, {}}, {0, 10, {"LOG0000003", "LOG0000002", "LOG0000001"}},
        {1, -1, {}},  // a negative limit that keeps offset + limit >= 0
    };
    for (const auto& c : cases) {
        Json page = run_sync(catalog.get_archives(nullptr, c.offset, c.limit));
        EXPECT_EQ(page.at("count"), 3) << c.offset << "," << c.limit;
        EXPECT_EQ(ids_of(page), c.ids) << c.offset << "," << c.limit;
    }
    // Filters change nothing.
    EXPECT_EQ(run_sync(catalog.get_archives(Json{{"suite_name", "x"}}, 0, 2)), run_sync(catalog.get_archives(nullptr, 0, 2)));
    // A negative offset raises ValueError, and so does a limit that makes offset plus limit
    // negative (1 + -2).
    EXPECT_THROW(run_sync(catalog.get_archives(nullptr, -1, 5)), platform::ValueError);
    EXPECT_THROW(run_sync(catalog.get_archives(nullptr, 1, -2)), platform::ValueError);
}

TEST(ArchiveCatalog, AddArchiveKeepsOneIdPerPath) {
    Roots roots;
    ArchiveCatalog catalog;
    const fs::path zip = roots.user() / "x.zip";
    write_job_zip(zip);
    EXPECT_EQ(catalog.add_archive(zip), "LOG0000001");
    EXPECT_EQ(catalog.add_archive(zip), "LOG0000001");
    // The repeated add hands out no new id, so cur_index stays one past the only entry.
    EXPECT_EQ(catalog.cur_index, 2);
    // Paths are compared as paths: "." parts and repeated or trailing slashes change nothing.
    for (const fs::path& same : {roots.user() / "." / "x.zip", fs::path(roots.user().string() + "//x.zip/")}) {
        EXPECT_EQ(catalog.add_archive(same), "LOG0000001") << same;
    }
    EXPECT_EQ(catalog.cur_index, 2);
    // The same file written as another path (nothing is resolved) is another entry.
    const fs::path other = roots.user() / "sub" / ".." / "x.zip";
    EXPECT_EQ(catalog.add_archive(other), "LOG0000002");
    EXPECT_TRUE(run_sync(catalog.archive_exists("LOG0000002")));
    // index_archives adds nothing it knows already.
    catalog.index_archives();
    EXPECT_EQ(catalog.size(), 2u);
    write_job_zip(roots.user() / "y.zip");
    catalog.index_archives();
    EXPECT_EQ(catalog.size(), 3u);
    // The newly found y.zip takes the next id after the two already given.
    EXPECT_EQ(catalog.find("LOG0000003")->file, roots.user() / "y.zip");
}

TEST(ArchiveCatalog, SummariesCarryTheCatalogIdAndStatusAndAnErroredArchiveSpoilsNothing) {
    Roots roots;
    write_job_zip(roots.user() / "good1.zip", 1000);
    // bad.zip is a zip that no reader can parse, and garbage.zip is not a zip at all. Both still
    // get ids in time order, like the good archives.
    write_unparsable_zip(roots.user() / "bad.zip", 2000);
    write_file(roots.user() / "garbage.zip", "this is not a zip");
    set_mtime(roots.user() / "garbage.zip", 3000);
    write_job_zip(roots.user() / "good2.zip", 4000);
    ArchiveCatalog catalog;

    Json page = run_sync(catalog.get_archives());
    ASSERT_EQ(page.at("count"), 4);
    const Json& results = page.at("results");
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(ids_of(page), (std::vector<std::string>{"LOG0000004", "LOG0000003", "LOG0000002", "LOG0000001"}));

    for (std::size_t i : {0u, 3u}) {
        const Json& done = results[i];
        EXPECT_EQ(done.at("status"), "completed");
        // status is added after the job's own fields, so it is the last key.
        EXPECT_EQ(std::prev(done.end()).key(), "status");
        EXPECT_EQ(done.at("suite_name"), "sanity_job suite");
        EXPECT_TRUE(done.at("summary").is_object());
        // The catalog's id replaces the job's own, in the job's place for it.
        EXPECT_EQ(done.at("result_id"), i == 0 ? "LOG0000004" : "LOG0000001");
        EXPECT_EQ(std::next(done.begin()).key(), "result_id");
    }
    for (std::size_t i : {1u, 2u}) {
        const std::string name = i == 1 ? "garbage.zip" : "bad.zip";
        // An errored summary has exactly these three fields.
        Json expected = Json::object();
        expected["result_id"] = i == 1 ? "LOG0000003" : "LOG0000002";
        expected["archive_location"] = (roots.user() / name).string();
        expected["status"] = "errored";
        EXPECT_EQ(results[i], expected);
    }
    // Parse errors reach a caller of get_results.
    try {
        run_sync(catalog.get_results("LOG0000002"));
        ADD_FAILURE() << "no error";
    } catch (const platform::ParseError& e) {
        // The parse error names the archive file that failed.
        EXPECT_EQ(std::string(e.what()), "Result " + (roots.user() / "bad.zip").string() + " could not be parsed");
    }
    // A good archive's reader gives the job's own overview.
    auto reader = run_sync(catalog.get_results("LOG0000001"));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->get_overview().at("suite_name"), "sanity_job suite");
}

TEST(ArchiveCatalog, AReaderWithoutAnOverviewListsAsErroredAndTheRestOfThePageStays) {
    Roots roots;
    write_job_zip(roots.user() / "a.zip", 1000);
    write_job_zip(roots.user() / "b.zip", 2000);
    ArchiveCatalog catalog;
    // A parsed-result cache whose tree has no job meta: the parse keeps a reader, but that
    // reader has no overview to give.
    write_file(catalog.find("LOG0000002")->dir / "parsed_results.json", R"({"scripts": []})");
    Json page = run_sync(catalog.get_archives());
    ASSERT_EQ(page.at("results").size(), 2u);
    // The errored archive keeps its place on the page, and the other archive still lists as
    // completed.
    EXPECT_EQ(page.at("results")[0].at("status"), "errored");
    EXPECT_EQ(page.at("results")[0].at("result_id"), "LOG0000002");
    EXPECT_EQ(page.at("results")[1].at("status"), "completed");
}

TEST(ArchiveCatalog, AnArchiveThatParsedOnceStaysCompletedWhenItLaterFails) {
    Roots roots;
    const fs::path zip = roots.user() / "job.zip";
    write_job_zip(zip);
    ArchiveCatalog catalog;
    Json before = run_sync(catalog.get_archives());
    ASSERT_EQ(before.at("results")[0].at("status"), "completed");
    // The zip is replaced by one that no reader can parse; the working directory keeps the
    // earlier extraction's result file, so make that unreadable too.
    write_unparsable_zip(zip);
    auto archive = catalog.find("LOG0000001");
    // Emptying the extraction directory removes the earlier result file, so the next parse has
    // only the unparsable zip to work from.
    fs::remove_all(archive->dir);
    fs::create_directory(archive->dir);
    EXPECT_THROW(run_sync(catalog.get_results("LOG0000001")), platform::ParseError);
    Json after = run_sync(catalog.get_archives());
    // The listing still uses the overview from the earlier successful parse, even though
    // get_results now fails.
    EXPECT_EQ(after, before);
}

TEST(ArchiveCatalog, ArchivesAddedDuringAPageAreCountedButNotListed) {
    Roots roots;
    write_job_zip(roots.user() / "a.zip", 1000);
    ArchiveCatalog catalog;
    const fs::path later = roots.user() / "later.zip";
    write_job_zip(later);
    std::optional<Json> page;
    auto scenario = [&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto list = [&]() -> boost::asio::awaitable<void> { page = co_await catalog.get_archives(nullptr, 0, 10); };
        // The page runs detached on the same executor, so this coroutine can act while the page is
        // being built.
        boost::asio::co_spawn(executor, list(), boost::asio::detached);
        // The page takes its snapshot and starts its parses; the archive arrives meanwhile.
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        EXPECT_FALSE(page.has_value());
        EXPECT_EQ(catalog.add_archive(later), "LOG0000002");
        boost::asio::steady_timer pause(executor);
        // Polls every 5 ms until the listing coroutine stores its page.
        while (!page) {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(boost::asio::use_awaitable);
        }
    };
    run_sync(scenario());
    ASSERT_TRUE(page.has_value());
    // count includes the archive added during the page, while results show only the snapshot taken
    // at its start.
    EXPECT_EQ(page->at("count"), 2);
    EXPECT_EQ(ids_of(*page), std::vector<std::string>{"LOG0000001"});
}

}  // namespace

TEST(ArchiveCatalog, AnUnchangedArchiveFileKeepsItsOverviewAndAChangedOneIsParsedAgain) {
    Roots roots;
    const fs::path zip = roots.user() / "job.zip";
    write_job_zip(zip, 1000);
    write_unparsable_zip(roots.user() / "bad.zip", 500);
    ArchiveCatalog catalog;
    const Json first = run_sync(catalog.get_archives());
    ASSERT_EQ(first.at("results")[0].at("status"), "completed");
    // bad.zip is older (500), so it is second on the newest-first page.
    ASSERT_EQ(first.at("results")[1].at("status"), "errored");
    // Every parse makes a new reader: an unchanged file keeps the one it has.
    auto archive = catalog.find("LOG0000002");
    const auto* reader = archive->results.get();
    EXPECT_EQ(run_sync(catalog.get_archives()), first);
    EXPECT_EQ(archive->results.get(), reader);
    // A new time, size or file (a copy moved in place) makes the next page parse it again.
    set_mtime(zip, 2000);
    EXPECT_EQ(run_sync(catalog.get_archives()).at("results")[0].at("status"), "completed");
    EXPECT_NE(archive->results.get(), reader);
    reader = archive->results.get();
    const fs::path copy = roots.root() / "copy.zip";
    fs::copy_file(zip, copy);
    // The rename swaps in a copy of the same size, and set_mtime restores the same time. Only the
    // file itself has changed, and that alone still leads to a new parse.
    fs::rename(copy, zip);
    set_mtime(zip, 2000);
    // The page equals the first one because the parsed overview is the same.
    EXPECT_EQ(run_sync(catalog.get_archives()), first);
    EXPECT_NE(archive->results.get(), reader);
    // An errored archive is tried again on every page: its fault may be gone.
    write_job_zip(roots.user() / "bad.zip", 500);
    EXPECT_EQ(run_sync(catalog.get_archives()).at("results")[1].at("status"), "completed");
}
