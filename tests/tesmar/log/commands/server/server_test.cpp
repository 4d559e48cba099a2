// The base web server's routes over a catalog of job archives made at test time: shapes of
// every answer (checked against what the generator wrote), errors as JSON with their status,
// the pages, and serving over TCP under load and with clients that leave early.
#include "tesmar/log/commands/server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "platform/text/text.hpp"
#include "support/files.hpp"
#include "tesmar/log/commands/parser/table.hpp"
#include "tesmar/log/commands/server/viewer_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using platform::async::run_sync;
using platform::web::Request;
using platform::web::Response;
using tesmar::log::commands::archive::Archive;
using tesmar::log::commands::server::LogViewerServer;
using tesmar::log::commands::server::ServerOptions;
using viewer_test::EnvVar;
using viewer_test::Json;
using viewer_test::Roots;
using viewer_test::TempDir;
using viewer_test::write_file;
using viewer_test::write_job_zip;
using viewer_test::write_unparsable_zip;

// One handled request as the checks see it. json is parsed from the body only when the response
// says it is JSON.
struct Answer {
    unsigned status = 0;
    Json json;  // null when the body is not JSON
    std::string body;
    platform::web::Headers headers;
};

// Runs the application's handler to completion without a socket. The body is taken through body_of
// rather than response.body, because a raw download can leave response.body empty and serve from
// response.file. JSON is recognised either by the response's json flag or by a Content-Type
// beginning with "application/json".
Answer call(platform::web::Application& app, const std::string& target, const std::string& method = "GET") {
    Request request = Request::from_target(method, target);
    Response response = run_sync(app.handle(request));
    Answer answer;
    answer.status = response.status;
    answer.body = app.body_of(response);
    answer.headers = response.headers;
    const bool json_type = response.headers.get("Content-Type").value_or("").starts_with("application/json");
    if (response.json || json_type) answer.json = Json::parse(answer.body);
    return answer;
}

// The text the job generator wrote for a section, found by the record's "fullid". Log routes for
// that section are compared against it.
std::string slice_of(const Json& record) {
    return viewer_test::small_job().slices.at(record.at("fullid").get<std::string>()).text;
}

// good.zip (LOG0000001, oldest), bad.zip (LOG0000002), shown.zip (LOG0000003, newest); the
// server is opened on shown.zip by its absolute path.
class ServerTest : public ::testing::Test {
protected:
    // The modification times 1000 < 2000 < 3000 give the catalog ids LOG0000001 to LOG0000003,
    // oldest first. Later tests add archives at 4000 and 5000, which become LOG0000004 and
    // LOG0000005.
    void SetUp() override {
        write_job_zip(roots.user() / "good.zip", 1000);
        write_unparsable_zip(roots.user() / "bad.zip", 2000);
        write_job_zip(roots.user() / "sub" / "shown.zip", 3000);
    }

    // latest is passed through to the options and comes back in /api/info.
    std::unique_ptr<LogViewerServer> make_server(bool latest = true) {
        ServerOptions options;
        options.archive = std::make_shared<Archive>(fs::absolute(roots.user() / "sub" / "shown.zip"));
        options.latest = latest;
        return std::make_unique<LogViewerServer>(std::move(options));
    }

    Roots roots;
    // Points the web directory at a path that is never created, so the built-in index is served.
    // It is declared after roots, and members initialise in declaration order, so roots already
    // exists when roots.root() is called here.
    EnvVar no_pages{"TESMAR_WEB_DIR", (roots.root() / "no-pages").string()};
};

TEST_F(ServerTest, TheShownArchiveKeepsItsCatalogIdAndInfoTellsIt) {
    auto server = make_server(false);
    EXPECT_EQ(server->res_uuid, "LOG0000003");
    EXPECT_EQ(server->archives->size(), 3u);
    Answer info = call(*server, "/api/info");
    EXPECT_EQ(info.status, 200u);
    // "latest" echoes make_server(false). result_id is the shown archive's catalog id, not a new
    // one.
    EXPECT_EQ(info.json.dump(), R"({"mode":"static","result_id":"LOG0000003","latest":false})");

    // An archive outside the roots joins the catalog under a new id.
    write_job_zip(roots.root() / "elsewhere" / "x.zip");
    ServerOptions options;
    options.archive = std::make_shared<Archive>(roots.root() / "elsewhere" / "x.zip");
    LogViewerServer other(std::move(options));
    // With good, bad and shown already catalogued, the outside archive takes the next id, 4. The
    // catalog's entry for it is the same shared object as other.archive.
    EXPECT_EQ(other.res_uuid, "LOG0000004");
    EXPECT_EQ(call(other, "/results").json.at("count"), 4);
    EXPECT_EQ(other.archives->find("LOG0000004"), other.archive);
}

TEST_F(ServerTest, ResultRoutesAnswerWithTheirShapes) {
    auto server = make_server();
    const std::string base = "/results/LOG0000003";

    // The results list is newest first, as later tests confirm (limit=1 returns the newest
    // archive). count stays 3 while limit trims the page to 2.
    Answer list = call(*server, "/results?offset=0&limit=2");
    ASSERT_EQ(list.status, 200u);
    EXPECT_EQ(list.json.at("count"), 3);
    ASSERT_EQ(list.json.at("results").size(), 2u);
    EXPECT_EQ(list.json.at("results")[0].at("status"), "completed");
    // An errored entry says why; no result file was found in this one.
    EXPECT_EQ(list.json.at("results")[1].dump(),
              Json({{"result_id", "LOG0000002"},
                    {"archive_location", (roots.user() / "bad.zip").string()},
                    {"status", "errored"},
                    {"errors", Json::array()}})
                  .dump());
    // Without a limit, all three entries come back.
    EXPECT_EQ(call(*server, "/results").json.at("results").size(), 3u);

    Answer overview = call(*server, base);
    ASSERT_EQ(overview.status, 200u);
    EXPECT_EQ(overview.json.at("suite_name"), "sanity_job suite");
    EXPECT_EQ(overview.json.at("result_id"), "LOG0000003");
    // The overview is expected to end with its "summary" key.
    EXPECT_EQ(std::prev(overview.json.end()).key(), "summary");
    EXPECT_EQ(overview.headers.get("Cache-Control"), "no-store");

    Answer health = call(*server, base + "/health");
    EXPECT_EQ(health.json, Json::parse(viewer_test::small_job().files.at("health.json")));

    Answer tasks = call(*server, base + "/tasks");
    ASSERT_EQ(tasks.json.size(), 5u);
    // Each task entry carries only its id and sequence number. Task-1 is at index 2 with sequence
    // number 2.
    EXPECT_EQ(tasks.json[2].dump(), R"({"task_id":"Task-1","sequence_number":2})");

    Answer scripts = call(*server, base + "/scripts");
    ASSERT_EQ(scripts.json.size(), 5u);
    std::size_t total = 0;
    for (std::size_t i = 0; i < scripts.json.size(); ++i) {
        const Json& script = scripts.json[i];
        EXPECT_EQ(script.at("index"), i);
        EXPECT_TRUE(script.at("meta").contains("task_id"));
        Answer sections = call(*server, base + "/scripts/" + std::to_string(i) + "/sections");
        ASSERT_EQ(sections.status, 200u);
        // section_count in the script list must agree with what that script's sections route
        // returns.
        EXPECT_EQ(script.at("section_count"), sections.json.size());
        total += sections.json.size();
        // Pre-order: every record's parents are records listed before it.
        std::set<std::int64_t> seen;
        for (const Json& record : sections.json) {
            for (const Json& parent : record.at("parents")) EXPECT_TRUE(seen.contains(parent.get<std::int64_t>()));
            seen.insert(record.at("sequence_number").get<std::int64_t>());
        }
    }
    // The generated job has 22 sections across its five scripts.
    EXPECT_EQ(total, 22u);

    Answer record = call(*server, base + "/sections/10");
    ASSERT_EQ(record.status, 200u);
    EXPECT_EQ(record.json.at("id"), "10");
    EXPECT_EQ(record.json.at("section_type"), "testcase");
}

TEST_F(ServerTest, SectionLogsReadWhatTheJobWrote) {
    auto server = make_server();
    const std::string base = "/results/LOG0000003/sections/10";
    const Json record = call(*server, base).json;
    const std::string slice = slice_of(record);

    Answer whole = call(*server, base + "/log?limit=10000000");
    ASSERT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.json.at("count"), record.at("log_size"));
    EXPECT_EQ(whole.json.at("file_content"), slice);

    // The default page, and a page from an offset (the slice's opening lines are ASCII).
    EXPECT_EQ(call(*server, base + "/log").json.at("file_content"), slice);
    // Offsets and limits count characters. These opening bytes are ASCII, so substr(5, 20) on
    // bytes is the same text.
    EXPECT_EQ(call(*server, base + "/log?offset=5&limit=20").json.at("file_content"), slice.substr(5, 20));

    // By lines, whole lines are read until their total passes the slice's size: the slice's
    // lines and the one after it.
    const auto lines = platform::text::splitlines(slice, true);
    Answer page = call(*server, base + "/lines?offset=1&limit=2");
    ASSERT_EQ(page.status, 200u);
    EXPECT_EQ(page.json.at("count"), lines.size() + 1);
    EXPECT_EQ(page.json.at("file_content"), std::string(lines[1]) + std::string(lines[2]));
    // The lines page may run one line past the slice, so only a prefix match is required.
    const std::string all = call(*server, base + "/lines?limit=100").json.at("file_content");
    EXPECT_TRUE(all.starts_with(slice)) << all;
}

TEST_F(ServerTest, ExecutionsAndTheirLogs) {
    auto server = make_server();
    const std::string base = "/results/LOG0000003/sections/2";
    Answer found = call(*server, base + "/executions");
    ASSERT_EQ(found.status, 200u);
    ASSERT_EQ(found.json.size(), 1u);
    const Json& execution = found.json[0];
    EXPECT_EQ(execution.at("title"), "show version");
    EXPECT_EQ(execution.at("device"), "edge1");
    Answer log = call(*server, base + "/executions/" + execution.at("execute_id").get<std::string>() + "/log");
    ASSERT_EQ(log.status, 200u);
    const std::string text = log.json.at("file_content");
    EXPECT_NE(text.find("executing command 'show version'"), std::string::npos) << text;
    EXPECT_NE(text.find("EdgeOS 24.1.0"), std::string::npos) << text;
    // A section without a log file has no executions.
    EXPECT_EQ(call(*server, "/results/LOG0000003/sections/14/executions").json, Json::array());
}

TEST_F(ServerTest, SearchFindsTheLinesTheLinePagesCount) {
    auto server = make_server();
    const std::string base = "/results/LOG0000003/sections/10";
    const Json all = call(*server, base + "/lines?limit=100000").json;
    const std::string content = all.at("file_content").get<std::string>();
    const auto lines = platform::text::splitlines(content, true);
    // Every line of the slice holds the host name; the search numbers them from 1.
    // A word of the first line made of letters only, so it needs no escaping in the URL.
    const std::string first_line(lines[0]);
    // Collects the first run of four letters in a row, starting over at any non-letter. For
    // "ab1cdef", it builds "ab", clears at "1", then stops at "cdef". Letters only, so the word
    // goes into the query unescaped.
    std::string word;
    for (std::size_t i = 0; i < first_line.size() && word.size() < 4; ++i) {
        if (std::isalpha(static_cast<unsigned char>(first_line[i]))) word += first_line[i];
        else word.clear();
    }
    ASSERT_EQ(word.size(), 4u) << first_line;
    std::vector<std::int64_t> want;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // One entry per matching line, numbered from 1, as the search route numbers them.
        if (lines[i].find(word) != std::string_view::npos) want.push_back(static_cast<std::int64_t>(i) + 1);
    }
    Answer found = call(*server, base + "/search?q=" + word + "&limit=10000");
    ASSERT_EQ(found.status, 200u) << found.body;
    EXPECT_EQ(found.json.at("count"), want.size());
    // The search counts lines exactly as the lines route does, so line numbers taken from one can
    // page the other.
    EXPECT_EQ(found.json.at("line_count"), all.at("count"));
    EXPECT_EQ(found.json.at("lines").get<std::vector<std::int64_t>>(), want);
    Answer second = call(*server, base + "/search?q=" + word + "&offset=1&limit=1");
    EXPECT_EQ(second.json.at("lines"), Json::array({want.at(1)}));
    EXPECT_EQ(call(*server, base + "/search?kind=errors").status, 200u);

    struct Bad {
        std::string target;
        unsigned status;
    };
    // A missing or empty q, an unknown kind, and limit=0 are refused as 400. A section without a
    // log and a section id that is not a number both answer 404.
    for (const Bad& bad : std::vector<Bad>{{base + "/search", 400},
                                           {base + "/search?q=", 400},
                                           {base + "/search?q=x&kind=regex", 400},
                                           {base + "/search?q=x&limit=0", 400},
                                           {"/results/LOG0000003/sections/14/search?q=x", 404},
                                           {"/results/LOG0000003/sections/nope/search?q=x", 404}}) {
        Answer a = call(*server, bad.target);
        EXPECT_EQ(a.status, bad.status) << bad.target << " " << a.body;
        EXPECT_TRUE(a.json.contains("detail")) << bad.target;
    }

    // Executions say which lines of the section's log they span.
    const Json executions = call(*server, "/results/LOG0000003/sections/2/executions").json;
    ASSERT_EQ(executions.size(), 1u);
    const std::int64_t first = executions[0].at("first_line");
    const std::int64_t last = executions[0].at("last_line");
    // first_line counts from 1 and the lines route's offset from 0, hence first - 1. The line
    // there is expected to contain "+++".
    const std::string log = call(*server, "/results/LOG0000003/sections/2/lines?offset=" + std::to_string(first - 1) +
                                              "&limit=1").json.at("file_content");
    EXPECT_NE(log.find("+++"), std::string::npos) << log;
    EXPECT_GE(last, first);
}

TEST_F(ServerTest, RawFilesDownloadAndNeverRunInThePages) {
    auto server = make_server();
    Answer raw = call(*server, "/results/LOG0000003/raw?path=TaskLog.Task-1");
    ASSERT_EQ(raw.status, 200u);
    EXPECT_EQ(raw.body, viewer_test::small_job().files.at("TaskLog.Task-1"));
    EXPECT_EQ(raw.headers.get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(raw.headers.get("Content-Disposition"), "attachment; filename=\"TaskLog.Task-1\"");
    // Raw files are served as attachments, with a sandboxing policy, so a browser downloads them
    // rather than showing or running them.
    EXPECT_EQ(raw.headers.get("Content-Security-Policy"), "sandbox; default-src 'none'; frame-ancestors 'none'");
    // A path climbing out of the archive, or naming a directory, is 400; a missing path is 404; no
    // path at all is 400.
    EXPECT_EQ(call(*server, "/results/LOG0000003/raw?path=../../etc/passwd").status, 400u);
    EXPECT_EQ(call(*server, "/results/LOG0000003/raw?path=no/such").status, 404u);
    EXPECT_EQ(call(*server, "/results/LOG0000003/raw?path=config").status, 400u);
    EXPECT_EQ(call(*server, "/results/LOG0000003/raw").status, 400u);
}

TEST_F(ServerTest, FilesAndFileTexts) {
    auto server = make_server();
    const std::string base = "/results/LOG0000003";
    Answer files = call(*server, base + "/files");
    ASSERT_EQ(files.status, 200u);
    std::vector<std::string> paths;
    for (const Json& entry : files.json) paths.push_back(entry.at("item_path"));
    EXPECT_NE(std::find(paths.begin(), paths.end(), "config/testbed.yaml"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "TaskLog.Task-1"), paths.end());

    Answer text = call(*server, base + "/file?path=TaskLog.Task-1");
    ASSERT_EQ(text.status, 200u);
    EXPECT_EQ(text.json.at("file_name"), "TaskLog.Task-1");
    EXPECT_EQ(text.json.at("file_content"), viewer_test::small_job().files.at("TaskLog.Task-1"));
    // The path arrives with "%2F" and is decoded to a nested path. A file that cannot be shown as
    // text still answers 200, with this fixed content.
    Answer picture = call(*server, base + "/file?path=screenshots%2Ftopology.png");
    EXPECT_EQ(picture.json.at("file_content"), "Could not read file.");

    // The files of an archive that cannot be parsed can still be looked at.
    Answer bad = call(*server, "/results/LOG0000002/files");
    ASSERT_EQ(bad.status, 200u);
    EXPECT_EQ(bad.json[0].at("file_name"), "notes.txt");
}

TEST_F(ServerTest, BadRequestsGetJsonErrorsAndNothingLeaksOutOfTheArchive) {
    auto server = make_server();
    const std::string base = "/results/LOG0000003";
    // A link planted in the working directory must not lead out of it.
    call(*server, base + "/files");
    fs::create_directory_symlink("/etc", server->archives->find("LOG0000003")->dir / "escape");

    struct Case {
        std::string target;
        unsigned status;
        std::string detail_part;
    };
    // Notes on the cases. A 20-digit offset does not fit in 64 bits and gets the same "must be an
    // integer" message. /results allows limit 0, but log pages require at least 1. An empty
    // detail_part matches any detail, so the escape case checks only the status. Section 14 has no
    // log, and LOG0000002 cannot be parsed.
    const std::vector<Case> cases = {
        {"/results?offset=abc", 400, "offset must be an integer"},
        {"/results?offset=1.5", 400, "offset must be an integer"},
        {"/results?offset=", 400, "offset must be an integer"},
        {"/results?limit=-1", 400, "limit must be at least 0"},
        {"/results?offset=99999999999999999999", 400, "offset must be an integer"},
        {"/results/LOG9999999", 404, "Result LOG9999999 not found"},
        {"/results/nonsense/scripts", 404, "Result nonsense not found"},
        {base + "/scripts/7/sections", 404, "Script 7 not found"},
        {base + "/scripts/x/sections", 400, "index must be an integer"},
        {base + "/sections/999", 404, "Section 999 not found"},
        {base + "/sections/10/log?offset=-5", 400, "offset must be at least 0"},
        {base + "/sections/10/log?limit=0", 400, "limit must be at least 1"},
        {base + "/sections/10/lines?limit=ten", 400, "limit must be an integer"},
        {base + "/sections/10/robot", 404, "not a Robot result"},
        {base + "/sections/14/log", 404, "Section 14 doesn't have a logfile."},
        {base + "/sections/14/lines", 404, "Section 14 doesn't have a logfile."},
        {base + "/sections/2/executions/nope/log", 404, "Execution nope not found"},
        {base + "/file", 400, "path is required"},
        {base + "/file?path=..%2F..%2Fetc%2Fpasswd", 400, "leaves its root"},
        {base + "/file?path=%2Fetc%2Fpasswd", 400, "absolute path refused"},
        {base + "/file?path=escape%2Fpasswd", 400, ""},
        {base + "/file?path=missing.txt", 404, "File not found: missing.txt"},
        {base + "/file?path=config", 400, "config is a directory"},
        {"/results/LOG0000002", 500, "could not be parsed"},
        {"/results/LOG0000002/sections/1/log", 500, "could not be parsed"},
    };
    for (const auto& c : cases) {
        Answer answer = call(*server, c.target);
        EXPECT_EQ(answer.status, c.status) << c.target << " -> " << answer.body;
        ASSERT_TRUE(answer.json.is_object()) << c.target;
        // An unparsable result also lists why each reader failed.
        ASSERT_EQ(answer.json.size(), c.status == 500 ? 2u : 1u) << c.target << " -> " << answer.body;
        const std::string detail = answer.json.at("detail");
        EXPECT_NE(detail.find(c.detail_part), std::string::npos) << c.target << " -> " << detail;
        // "root:x:" begins the root entry of /etc/passwd. Its absence shows that no answer read
        // that file through the planted link.
        EXPECT_EQ(answer.body.find("root:x:"), std::string::npos) << c.target;  // no /etc/passwd text
        EXPECT_EQ(answer.headers.get("Cache-Control"), "no-store") << c.target;
    }
    // A section without a log file: the reader's own words, whole.
    for (const char* route : {"/log", "/lines"}) {
        // The detail must equal the reader's message exactly, with nothing added around it.
        EXPECT_EQ(call(*server, base + "/sections/14" + route).json.at("detail"), "Section 14 doesn't have a logfile.");
    }
    EXPECT_EQ(call(*server, "/nowhere").status, 404u);
    // A known path with the wrong method is 405, not 404.
    EXPECT_EQ(call(*server, "/results", "POST").status, 405u);
    // And the server goes on answering.
    EXPECT_EQ(call(*server, base + "/sections/10").status, 200u);
}

// The route table, as the server registers it.
struct RouteTable : LogViewerServer {
    using LogViewerServer::RouteEntry;
    using LogViewerServer::routes;
};

// The route table is the one list: the built-in index lists each
// JSON route, and the README's route table names the same routes.
TEST_F(ServerTest, TheRouteTableIsWhatTheServerTheIndexAndTheReadmeKnow) {
    auto server = make_server();
    const std::string index = call(*server, "/").body;
    const char* source_dir = std::getenv("TESMAR_SOURCE_DIR");
    ASSERT_NE(source_dir, nullptr);
    std::ifstream in(fs::path(source_dir) / "README.md");
    const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> readme_routes;
    // "| `GET " is 7 characters, so begin lands on the leading "/". The route ends at the first
    // '?', '`' or space. For example, "| `GET /results?offset=…` |" yields "/results".
    for (std::size_t at = readme.find("| `GET /"); at != std::string::npos; at = readme.find("| `GET /", at + 1)) {
        const std::size_t begin = at + 7;
        const std::size_t end = readme.find_first_of("?` ", begin);
        readme_routes.insert(readme.substr(begin, end - begin));
    }
    std::set<std::string> table_routes;
    for (const RouteTable::RouteEntry& entry : RouteTable::routes()) {
        const std::string pattern(entry.pattern);
        table_routes.insert(pattern);
        std::string target = pattern;
        // "{rid}" is 5 characters and is replaced with the shown archive's id, so the index can be
        // searched for a concrete path.
        if (const std::size_t at = target.find("{rid}"); at != std::string::npos) target.replace(at, 5, "LOG0000003");
        if (pattern == "/") continue;
        // For a route without a query, the path must be followed by "<" (the tag closing it).
        // Otherwise a route that is only a prefix of a longer one would match.
        EXPECT_NE(index.find("/" + target.substr(1) + std::string(entry.query.empty() ? "<" : "")), std::string::npos)
            << pattern;
    }
    // The README and the route table must name the same set of routes, with none missing on either
    // side.
    EXPECT_EQ(readme_routes, table_routes);
    // The index is HTML, so the query's "&" appears as "&amp;".
    EXPECT_NE(index.find("<code>/results/LOG0000003/sections/{sid}/search?q={text}&amp;offset=0&amp;limit=100</code>"),
              std::string::npos);
    EXPECT_NE(index.find("<code>/results/LOG0000003/raw?path={path}</code>"), std::string::npos);
}

TEST_F(ServerTest, PagesComeFromTheWebDirectoryOrTheBuiltInIndex) {
    {
        auto server = make_server();
        Answer index = call(*server, "/");
        EXPECT_EQ(index.status, 200u);
        EXPECT_EQ(index.headers.get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(index.body.find("pages are missing"), std::string::npos);
        // The built-in index links relatively, without a leading "/".
        EXPECT_NE(index.body.find("href=\"results/LOG0000003/scripts\""), std::string::npos);
        EXPECT_EQ(call(*server, "/static/app.js").status, 404u);
    }
    TempDir pages;
    write_file(pages.path / "index.html", "<!doctype html><title>pages</title>");
    write_file(pages.path / "app.js", "console.log(1);");
    write_file(roots.root() / "secret.txt", "secret");
    // Set before the second server is made, so that server uses the pages directory.
    EnvVar web("TESMAR_WEB_DIR", pages.path.string());
    auto server = make_server();
    EXPECT_EQ(call(*server, "/").body, "<!doctype html><title>pages</title>");
    Answer script = call(*server, "/static/app.js");
    EXPECT_EQ(script.status, 200u);
    EXPECT_EQ(script.body, "console.log(1);");
    // The "%2F" escapes would climb out of the pages directory to secret.txt. The file must not be
    // served and its text must not appear.
    Answer sneaky = call(*server, "/static/..%2F..%2Fsecret.txt");
    EXPECT_NE(sneaky.status, 200u);
    EXPECT_EQ(sneaky.body.find("secret"), std::string::npos);
}

// A reader placed before the real ones that only counts the parses that reach it.
class CountingReader : public tesmar::log::commands::parser::BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;
    // Shared by every instance, so it counts parses across all archives. It is reset before use.
    static inline int parses = 0;
    boost::asio::awaitable<void> async_parse() override {
        ++parses;
        // Each parse that reaches this reader is counted, then fails with ParseError. The requests
        // still answer 200 in the test below.
        throw platform::ParseError("counted");
        // Its presence makes the function a coroutine, even though the throw above means it never
        // runs.
        co_return;
    }
};

TEST_F(ServerTest, ConcurrentFirstRequestsShareOneParse) {
    auto& table = tesmar::log::commands::parser::FILE2PARSER();
    // The parser table is global, so a copy is kept and restored before any check. Other tests
    // then see the table unchanged.
    const auto saved = table;
    // Inserted at the front so it is consulted before the real readers for "results.json".
    table.insert(table.begin(),
                 tesmar::log::commands::parser::reader_entry<CountingReader>("results.json", "CountingReader"));
    CountingReader::parses = 0;
    auto server = make_server();
    std::vector<unsigned> statuses;
    auto scenario = [&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        std::vector<Request> requests;
        // Twelve requests for the same section of LOG0000001, which has not yet been parsed.
        for (int i = 0; i < 12; ++i) requests.push_back(Request::from_target("GET", "/results/LOG0000001/sections/10"));
        int pending = static_cast<int>(requests.size());
        for (auto& request : requests) {
            auto one = [&](Request& r) -> boost::asio::awaitable<void> {
                statuses.push_back((co_await server->handle(r)).status);
                --pending;
            };
            boost::asio::co_spawn(executor, one(request), boost::asio::detached);
        }
        boost::asio::steady_timer pause(executor);
        // Detached spawns give nothing to wait on, so the pending counter is polled every 5 ms
        // until every handler has finished.
        while (pending > 0) {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(boost::asio::use_awaitable);
        }
    };
    run_sync(scenario());
    table = saved;
    EXPECT_EQ(statuses, std::vector<unsigned>(12, 200u));
    // Twelve concurrent first requests led to a single parse, so the others waited for it rather
    // than parsing again.
    EXPECT_EQ(CountingReader::parses, 1);
}

// ---- over TCP ----------------------------------------------------------------------------

int connect_to(int port) {
    // gtest's ASSERT_* can only be used in functions returning void, so the connect is checked
    // with EXPECT_EQ and the descriptor is returned either way.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

TEST_F(ServerTest, ServesManyClientsAtOnceAndSurvivesClientsThatLeave) {
    auto server = make_server();
    std::vector<fs::path> working_dirs;
    // Recorded before serving, so the check after stop() knows which directories must be gone.
    for (const auto& [id, archive] : server->archives->archive_index) working_dirs.push_back(archive->dir);
    viewer_test::ServerThread thread(*server);

    // Clients that send a request and go away without reading the answer.
    for (const std::string target : {"/results/LOG0000003/files", "/results?limit=10", "/results/LOG0000001/scripts"}) {
        // Each client sends a request and closes the socket without reading. MSG_NOSIGNAL keeps a
        // broken connection from raising SIGPIPE in the test process.
        int fd = connect_to(thread.port());
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ::close(fd);
    }

    const std::vector<std::pair<std::string, long>> mix = {
        {"/results/LOG0000003/sections/10/log", 200},   {"/results/LOG0000001/sections/12/lines", 200},
        {"/results?offset=0&limit=3", 200},             {"/results/LOG0000003/file?path=env.txt", 200},
        {"/results/LOG0000009", 404},                   {"/results/LOG0000003/sections/10/log?limit=x", 400},
        {"/results/LOG0000002", 500},                   {"/results/LOG0000001/sections/2/executions", 200},
    };
    constexpr int clients = 200;
    std::vector<std::thread> threads;
    // Each thread writes only its own entry. An entry left at 0 means try_get failed, and it will
    // not match any expected status.
    std::vector<long> statuses(clients, 0);
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            viewer_test::Client client;
            // i % 8 cycles the clients through the mix of routes, so each expected status is
            // checked 25 times.
            if (auto reply = client.try_get(thread.url(mix[i % mix.size()].first))) statuses[i] = reply->status;
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < clients; ++i) EXPECT_EQ(statuses[i], mix[i % mix.size()].second) << mix[i % mix.size()].first;

    viewer_test::Client client;
    // A request after the burst and the abandoned clients shows the server still answers.
    EXPECT_EQ(client.get(thread.url("/results/LOG0000003")).status, 200);
    thread.stop();
    // Serving has ended: every archive's working directory is gone.
    for (const auto& dir : working_dirs) EXPECT_FALSE(fs::exists(dir)) << dir;
}

}  // namespace

// ---- hostile data and heavy answers -------------------------------------------------------

TEST_F(ServerTest, GiantLinesAndBadBytesAreAnsweredMarked) {
    const std::string giant(2 * 1024 * 1024 + 5, 'x');
    tesmar::testsupport::write_zip_members(roots.user() / "odd.zip", {{"odd.log", "ok\n" + giant + "\nbad \xFF\n"}});
    viewer_test::set_mtime(roots.user() / "odd.zip", 4000);
    auto server = make_server();

    Answer file = call(*server, "/results/LOG0000004/file?path=odd.log");
    ASSERT_EQ(file.status, 200u) << file.body;
    const std::string content = file.json.at("file_content");
    // The giant line is 2,097,157 bytes. It is cut after 1 MiB (1,048,576 bytes), and 2,097,157 -
    // 1,048,576 = 1,048,581 bytes are reported as left out. The 0xFF byte comes back as U+FFFD,
    // which is EF BF BD in UTF-8.
    EXPECT_EQ(content, "ok\n" + giant.substr(0, 1024 * 1024) + " [... line cut here: 1048581 more bytes in the file]\n" +
                           "bad \xEF\xBF\xBD\n");
    EXPECT_EQ(file.json.at("lines_cut"), 1);
    EXPECT_EQ(file.json.at("invalid_utf8"), true);
}

TEST_F(ServerTest, PagingNumbersThatWouldOverflowAreHeldInRange) {
    auto server = make_server();
    const std::string base = "/results/LOG0000003/sections/10";
    const Json record = call(*server, base).json;
    const std::string slice = slice_of(record);
    // offset + limit would overflow a signed 64-bit value, but the page is still the slice from
    // byte 10 to its end.
    Answer log = call(*server, base + "/log?offset=10&limit=9223372036854775807");
    ASSERT_EQ(log.status, 200u) << log.body;
    EXPECT_EQ(log.json.at("file_content"), slice.substr(10));
    Answer list = call(*server, "/results?offset=1&limit=9223372036854775807");
    ASSERT_EQ(list.status, 200u) << list.body;
    // From offset 1 of three results, only two remain.
    EXPECT_EQ(list.json.at("results").size(), 2u);
    EXPECT_EQ(call(*server, "/results?offset=9223372036854775807&limit=9223372036854775807").status, 200u);
    // A 20-digit number does not fit in 64 bits, so it is refused rather than held in range.
    EXPECT_EQ(call(*server, "/results?offset=99999999999999999999").status, 400u);
}

TEST_F(ServerTest, MembersThatCannotBeExtractedAnswer404WithTheReasonAndTheRestServes) {
    tesmar::testsupport::write_zip_members(roots.user() / "clash.zip",
                                           {{"a", "a file"}, {"a/b.log", "under a file\n"}, {"fine.log", "fine\n"}});
    viewer_test::set_mtime(roots.user() / "clash.zip", 4000);
    auto server = make_server();
    EXPECT_EQ(call(*server, "/results/LOG0000004/files").status, 200u);
    Answer fine = call(*server, "/results/LOG0000004/file?path=fine.log");
    EXPECT_EQ(fine.status, 200u);
    EXPECT_EQ(fine.json.at("file_content"), "fine\n");
    Answer missing = call(*server, "/results/LOG0000004/file?path=a/b.log");
    EXPECT_EQ(missing.status, 404u);
    const std::string detail = missing.json.at("detail");
    // The 404 detail names the file and then gives why it was not extracted.
    EXPECT_TRUE(detail.starts_with("File not found: a/b.log (not extracted: ")) << detail;
}

// A file far larger than any answer held in memory downloads whole: the answer is streamed from
// the extracted file, never read into the response.
TEST_F(ServerTest, RawFilesOfAnySizeAreStreamedFromDisk) {
    std::string big;
    big.reserve(65 * 1024 * 1024 + 64);
    // Grows past 65 MiB. The reserve above keeps the string from reallocating on the way.
    for (int i = 0; big.size() < 65u * 1024 * 1024 + 3; ++i) big += "{\"case\": " + std::to_string(i) + ", \"result\": \"passed\"},\n";
    tesmar::testsupport::write_zip_members(roots.user() / "big.zip", {{"results-copy.json", big}, {"a.log", "a\n"}});
    viewer_test::set_mtime(roots.user() / "big.zip", 4000);
    auto server = make_server();

    Request request = Request::from_target("GET", "/results/LOG0000004/raw?path=results-copy.json");
    Response response = run_sync(server->handle(request));
    ASSERT_EQ(response.status, 200u);
    ASSERT_TRUE(response.file != nullptr);
    // An empty body together with a set file shows the download is served from the extracted file
    // rather than held in memory.
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(response.file->size(), big.size());
    EXPECT_EQ(response.headers.get("Content-Disposition"), "attachment; filename=\"results-copy.json\"");

    viewer_test::ServerThread thread(*server);
    viewer_test::Client client;
    viewer_test::Reply reply = client.get(thread.url("/results/LOG0000004/raw?path=results-copy.json"));
    EXPECT_EQ(reply.status, 200);
    // Over TCP, the length header and the bytes received must both equal the full file.
    EXPECT_EQ(reply.headers["content-length"], std::to_string(big.size()));
    EXPECT_EQ(reply.body.size(), big.size());
    EXPECT_TRUE(reply.body == big);
    EXPECT_EQ(client.get(thread.url("/results/LOG0000004/raw?path=a.log")).body, "a\n");
}

// The raw answer to one GET with the given Host header.
std::string get_with_host(int port, const std::string& target, const std::string& host) {
    int fd = connect_to(port);
    // "Connection: close" makes the server end the connection after answering, so the receive loop
    // below stops at end of stream.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    // Reads until recv returns 0 (peer closed) or an error.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

TEST_F(ServerTest, OnlyHostsThatNameThisServerAreAnsweredAndPagesCarrySecurityHeaders) {
    auto server = make_server();
    server->allowed_hosts = {"Viewer.Example"};
    viewer_test::ServerThread thread(*server);
    const std::string port = std::to_string(thread.port());
    for (const std::string& host : std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "LOCALHOST.", "viewer.example",
                                   "viewer.example:" + port, "[::1]:" + port}) {
        EXPECT_TRUE(get_with_host(thread.port(), "/api/info", host).starts_with("HTTP/1.1 200")) << host;
    }
    for (const std::string& host : std::vector<std::string>{"evil.example", "evil.example:" + port, "127.0.0.1.evil.example", "10.9.9.9"}) {
        const std::string answer = get_with_host(thread.port(), "/results/LOG0000003/files", host);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 421")) << host << ": " << answer.substr(0, 60);
        // The file listing must not appear in the refused answer.
        EXPECT_EQ(answer.find("file_name"), std::string::npos);
    }

    viewer_test::Client client;
    for (const std::string path : {"/", "/api/info"}) {
        viewer_test::Reply page = client.get(thread.url(path));
        EXPECT_EQ(page.status, 200);
        const std::string csp = page.headers["content-security-policy"];
        EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
        EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
        EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
        EXPECT_EQ(page.headers["referrer-policy"], "no-referrer");
    }
}

TEST_F(ServerTest, AResultThatCannotBeParsedSaysWhyEachReaderFailed) {
    tesmar::testsupport::write_zip_members(roots.user() / "broken.zip",
                                           {{"results.json", "{\"meta\": [unclosed"}, {"results.yaml", "- just\n- a list\n"}});
    viewer_test::set_mtime(roots.user() / "broken.zip", 4000);
    auto server = make_server();
    const std::string dir = server->archives->find("LOG0000004")->dir.string();

    Answer answer = call(*server, "/results/LOG0000004");
    ASSERT_EQ(answer.status, 500u) << answer.body;
    const Json& errors = answer.json.at("errors");
    ASSERT_EQ(errors.size(), 2u) << answer.body;
    EXPECT_EQ(errors[0].at("file"), "results.json");
    // One entry per reader that failed, in the order they were tried.
    EXPECT_EQ(errors[1].at("file"), "results.yaml");
    for (const Json& one : errors) {
        EXPECT_FALSE(one.at("message").get<std::string>().empty());
        // Messages must not reveal the archive's working directory path, and neither may any other
        // part of the body (checked next).
        EXPECT_EQ(one.at("message").get<std::string>().find(dir), std::string::npos) << one;
    }
    EXPECT_EQ(answer.body.find(dir), std::string::npos) << answer.body;

    const Json list = call(*server, "/results?limit=1").json;
    const Json& entry = list.at("results").at(0);
    EXPECT_EQ(entry.at("status"), "errored");
    // The list entry carries the same errors as the overview.
    EXPECT_EQ(entry.at("errors"), errors);
}

namespace {

// A Robot output of one suite whose one test has a documented keyword with one message; the
// test carries `test_attrs` only.
std::string robot_output(const std::string& test_attrs) {
    // The same status element closes the keyword, the test and the suite.
    const std::string status = R"(<status status="PASS" starttime="20230315 10:00:00.000" endtime="20230315 10:00:01.000"/>)";
    // Only the test's attributes vary; everything else in the output is fixed.
    return R"(<?xml version="1.0"?><robot><suite id="s1" name="S" source="/s.robot"><test )" + test_attrs +
           R"(><kw name="K"><doc>d</doc><msg timestamp="20230315 10:00:00.100" level="INFO">hi</msg>)" + status +
           "</kw>" + status + "</test>" + status +
           R"(</suite><statistics><total><stat pass="1" fail="0">All Tests</stat></total><suite/></statistics></robot>)";
}

}  // namespace

TEST_F(ServerTest, AResultReadByTheRawReaderSaysWhyTheResultFilesBeforeItCouldNotBeRead) {
    // Every job writes its health record, which chooses the raw reader when nothing else reads.
    tesmar::testsupport::write_zip_members(roots.user() / "unread.zip",
                                           {{"xunit.xml", "<testsuite><testcase name=\"t\">"},
                                            {"output.xml", robot_output(R"(name="T" id="s1-t1")").substr(0, 120)},
                                            {"health.json", "{\"status\": \"ok\"}"}});
    viewer_test::set_mtime(roots.user() / "unread.zip", 4000);
    auto server = make_server();
    const std::string dir = server->archives->find("LOG0000004")->dir.string();

    Answer overview = call(*server, "/results/LOG0000004");
    ASSERT_EQ(overview.status, 200u) << overview.body;
    // With no other reader succeeding, health.json leads to the raw reader. The reasons the
    // earlier readers failed are still reported, in order.
    EXPECT_EQ(overview.json.at("result_format"), "raw");
    const Json& errors = overview.json.at("errors");
    ASSERT_EQ(errors.size(), 2u) << overview.body;
    EXPECT_EQ(errors[0].at("file"), "xunit.xml");
    EXPECT_EQ(errors[1].at("file"), "output.xml");
    for (const Json& one : errors) {
        EXPECT_FALSE(one.at("message").get<std::string>().empty());
        EXPECT_EQ(one.at("message").get<std::string>().find(dir), std::string::npos) << one;
    }

    const Json entry = call(*server, "/results?limit=1").json.at("results").at(0);
    // Read by the raw reader, the result counts as completed, not errored, yet keeps its errors.
    EXPECT_EQ(entry.at("status"), "completed");
    EXPECT_EQ(entry.at("errors"), errors);
    // Read again (the list parses anew), the reasons stay.
    EXPECT_EQ(call(*server, "/results/LOG0000004").json.at("errors"), errors);

    // A result read by its own reader carries no errors.
    EXPECT_FALSE(call(*server, "/results/LOG0000003").json.contains("errors"));
    EXPECT_FALSE(call(*server, "/results?limit=1&offset=1").json.at("results").at(0).contains("errors"));
}

TEST_F(ServerTest, EveryReaderFailureReachesTheBrowserAsADetailThatNamesIt) {
    // A Robot test without an id: its sections' messages cannot be found.
    tesmar::testsupport::write_zip_members(roots.user() / "robot.zip", {{"output.xml", robot_output(R"(name="T")")}});
    viewer_test::set_mtime(roots.user() / "robot.zip", 4000);
    // A parsed-result cache whose Robot section lacks its type.
    tesmar::testsupport::write_zip_members(roots.user() / "cached.zip", {{"output.xml", robot_output(R"(name="T")")}});
    viewer_test::set_mtime(roots.user() / "cached.zip", 5000);
    auto server = make_server();
    // LOG0000005 is cached.zip, the newer of the two new archives.
    const fs::path cached_dir = server->archives->find("LOG0000005")->dir;
    // Both files are written into the working directory before any request for LOG0000005. The
    // cache, whose section lacks "section_type", is therefore what that result's robot route
    // meets.
    write_file(cached_dir / "output.xml", robot_output(R"(name="T" id="s1-t1")"));
    write_file(cached_dir / "parsed_results.json",
               R"({"meta": {"result_format": "robot"}, "scripts": [{"meta": {}, "sections": [)"
               R"({"id": "1", "sequence_number": 1, "section_name": "S", "log_file": "", "log_start": 0, "log_size": 0}]}],)"
               R"( "summary": {}})");

    // Section 1 is the suite, which needs no test id, so it reads.
    ASSERT_EQ(call(*server, "/results/LOG0000004/sections/1/robot").status, 200u);
    struct Case {
        std::string target;
        std::string named;  // a part of the detail
    };
    const std::vector<Case> cases = {
        {"/results/LOG0000004/sections/2/robot", "no attribute 'id'"},
        {"/results/LOG0000004/sections/3/robot", "no attribute 'id'"},
        {"/results/LOG0000004/sections/2/executions", "no attribute 'id'"},
        {"/results/LOG0000004/sections/3/executions", "no attribute 'id'"},
        {"/results/LOG0000005/sections/1/robot", "Missing key 'section_type'"},
    };
    for (const Case& c : cases) {
        Answer answer = call(*server, c.target);
        EXPECT_EQ(answer.status, 500u) << c.target;
        const std::string detail = answer.json.value("detail", "");
        EXPECT_NE(detail.find(c.named), std::string::npos) << c.target << ": " << answer.body;
    }
    // The server goes on serving.
    EXPECT_EQ(call(*server, "/results/LOG0000003").status, 200u);
}

TEST_F(ServerTest, AnArchiveThatCannotBeOpenedSaysWhyAndOneBadMemberIsRefusedAlone) {
    // LOG0000004 is not a zip at all. Its single error names the archive file itself.
    viewer_test::write_file(roots.user() / "junk.zip", "this is no zip archive, only text\n");
    viewer_test::set_mtime(roots.user() / "junk.zip", 4000);
    // A job archive with one member marked as AES-encrypted without the field that says how.
    std::vector<std::pair<std::string, std::string>> members = {{"results.json", viewer_test::small_job().results_json()}};
    for (const auto& [name, bytes] : viewer_test::small_job().files) members.emplace_back(name, bytes);
    members.emplace_back("odd.bin", "looks encrypted");
    tesmar::testsupport::write_zip_members(roots.user() / "odd.zip", members);
    // Method 99 marks the member as needing a header field the archive does not have. Only that
    // member should fail.
    ASSERT_EQ(testsupport::set_zip_member_method(roots.user() / "odd.zip", "odd.bin", 99), 2);
    viewer_test::set_mtime(roots.user() / "odd.zip", 5000);
    auto server = make_server();

    Answer junk = call(*server, "/results/LOG0000004");
    EXPECT_EQ(junk.status, 500u);
    ASSERT_EQ(junk.json.at("errors").size(), 1u) << junk.body;
    EXPECT_EQ(junk.json.at("errors")[0].at("file"), "junk.zip");
    EXPECT_NE(junk.json.at("errors")[0].at("message").get<std::string>().find("not a zip"), std::string::npos)
        << junk.body;
    const Json list = call(*server, "/results?limit=2").json;
    // Newest first: entry 0 is odd.zip (LOG0000005) and entry 1 is junk.zip (LOG0000004).
    EXPECT_EQ(list.at("results")[1].at("status"), "errored");
    EXPECT_EQ(list.at("results")[1].at("errors"), junk.json.at("errors"));

    EXPECT_EQ(list.at("results")[0].at("status"), "completed") << list;
    Answer overview = call(*server, "/results/LOG0000005");
    ASSERT_EQ(overview.status, 200u) << overview.body;
    EXPECT_EQ(overview.json.at("suite_name"), "sanity_job suite");
    Answer files = call(*server, "/results/LOG0000005/files");
    ASSERT_EQ(files.status, 200u) << files.body;
    EXPECT_NE(files.body.find("health.json"), std::string::npos);
    Answer odd = call(*server, "/results/LOG0000005/file?path=odd.bin");
    EXPECT_EQ(odd.status, 404u);
    // Refused alone: the detail names the method, while the overview, file list and health of the
    // same archive still serve.
    EXPECT_NE(odd.json.value("detail", "").find("method 99"), std::string::npos) << odd.body;
    EXPECT_EQ(call(*server, "/results/LOG0000005/health").json,
              Json::parse(viewer_test::small_job().files.at("health.json")));
}

TEST_F(ServerTest, ALogPageHoldsAtMostSixteenMebicharacters) {
    // A section whose log is longer than a page may be: the page stops there, `count` tells all.
    const std::int64_t cap = std::int64_t{16} * 1024 * 1024;
    std::string log;
    while (static_cast<std::int64_t>(log.size()) < cap + 4096) log += "a line of the log\n";
    tesmar::testsupport::write_zip_members(
        roots.user() / "long.zip",
        {{"xunit.xml", R"(<testsuite name="s"><properties><property name="log" value="big.log"/></properties>)"
                       R"(<testcase name="t"/></testsuite>)"},
         {"big.log", log}});
    viewer_test::set_mtime(roots.user() / "long.zip", 4000);
    auto server = make_server();
    for (const char* query : {"?limit=100000000", "?offset=10&limit=9223372036854775807"}) {
        Answer page = call(*server, std::string("/results/LOG0000004/sections/1/log") + query);
        ASSERT_EQ(page.status, 200u) << page.body.substr(0, 300);
        EXPECT_EQ(page.json.at("count"), static_cast<std::int64_t>(log.size()));
        const std::string content = page.json.at("file_content");
        // Both a large limit and a limit that would overflow stop at exactly 16 Mi characters
        // (16,777,216). "count" still reports the whole log.
        EXPECT_EQ(static_cast<std::int64_t>(content.size()), cap) << query;
    }
    Answer rest = call(*server, "/results/LOG0000004/sections/1/log?offset=" + std::to_string(cap) + "&limit=100000000");
    ASSERT_EQ(rest.status, 200u);
    // A second page starting at the cap returns the rest.
    EXPECT_TRUE(rest.json.at("file_content") == log.substr(static_cast<std::size_t>(cap)));
}
