// `tesmar logs view` as a user runs it: a child process on private roots, configuration and
// temporary directory; its URL read from its console, every route fetched over HTTP, then
// Ctrl-C (SIGINT), "Bye..." and no working directory left behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <regex>

#include <gtest/gtest.h>

#include "robot_job.hpp"
#include "support/loopback.hpp"
#include "support/tesmar_process.hpp"
#include "platform/fs/fs.hpp"
#include "tesmar/log/commands/server/viewer_fixture.hpp"

namespace {

using testsupport::has_ipv6_loopback;

namespace fs = std::filesystem;
using testsupport::loopback_base;
using viewer_test::Client;
using viewer_test::Json;
using viewer_test::TempDir;
using viewer_test::write_file;
using viewer_test::write_job_zip;
using viewer_test::write_unparsable_zip;
using Viewer = testsupport::TesmarProcess;

// OwnDir is listed as the first base, so its directory is constructed before TesmarRoots, whose
// constructor is given dir_.path, and destroyed after it.
struct OwnDir {
    TempDir dir_{"tesmar-view-e2e"};
};

// Private roots, configuration, home and temporary directory for one run of the program.
class World : private OwnDir, public testsupport::TesmarRoots {
public:
    World() : TesmarRoots(dir_.path) {}
};

// The 80-dash line the viewer prints between its "Press Ctrl-C" notice and "Bye...".
const std::string DASHES(80, '-');

// A port that was free a moment ago, for options that need a number.
int free_port() { return platform::web::ListeningSocket::open("127.0.0.1", 0).port(); }

TEST(ViewEndToEnd, ServesEveryRouteAndCleansUpOnCtrlC) {
    World world;
    // The catalogue gets three entries: two under the user archives with times 1000 and 2000, one
    // of them unparsable, plus the named archive, which /api/info reports as LOG0000003.
    write_job_zip(world.user_archives() / "older.zip", 1000);
    write_unparsable_zip(world.user_archives() / "broken.zip", 2000);
    write_job_zip(world.root() / "jobs" / "shown.zip");

    // Port 0 lets the system pick a port. The last argument is the working directory, so the
    // relative jobs/shown.zip resolves under the world root.
    Viewer viewer(world, {"logs", "view", "jobs/shown.zip", "--no-browser", "--port", "0"}, world.root());
    const std::string url = viewer.url();
    // The printed URL uses localhost and the port actually bound, never 0.
    ASSERT_TRUE(std::regex_match(url, std::regex("http://localhost:[1-9][0-9]*/"))) << url;
    const std::string base = loopback_base(url);

    Client client;
    const Json info = client.get(base + "/api/info").json();
    EXPECT_EQ(info.dump(), R"({"mode":"static","result_id":"LOG0000003","latest":true})");
    if (has_ipv6_loopback()) {
        // "localhost" may name either loopback first: the IPv6 one answers as well.
        const std::string v6 = std::regex_replace(base, std::regex("127\\.0\\.0\\.1"), "[::1]");
        EXPECT_EQ(client.get(v6 + "/api/info").json(), info);
    }
    EXPECT_EQ(world.leftovers().size(), 3u);  // one working directory per catalogued archive
    const std::string rid = "/results/LOG0000003";

    struct Route {
        std::string path;
        long status;
    };
    // Each route paired with its expected status. The 400s cover a path climbing out with ".." and
    // a non-numeric limit. The 404s cover robot messages of a non-robot archive, an unknown result
    // and an unknown route.
    const std::vector<Route> routes = {
        {"/", 200},
        {"/static/app.js", 200},
        {"/results", 200},
        {"/results?offset=1&limit=1", 200},
        {rid, 200},
        {rid + "/health", 200},
        {rid + "/tasks", 200},
        {rid + "/scripts", 200},
        {rid + "/scripts/2/sections", 200},
        {rid + "/sections/10", 200},
        {rid + "/sections/10/log?offset=0&limit=100", 200},
        {rid + "/sections/10/lines?offset=0&limit=5", 200},
        {rid + "/sections/10/robot", 404},
        {rid + "/sections/2/executions", 200},
        {rid + "/files", 200},
        {rid + "/file?path=env.txt", 200},
        {rid + "/file?path=..%2Fx", 400},
        {"/results/LOG0000002", 500},
        {"/results/LOG0000042", 404},
        {"/results?limit=many", 400},
        {"/unknown/route", 404},
    };
    for (const auto& route : routes) {
        auto reply = client.get(base + route.path);
        EXPECT_EQ(reply.status, route.status) << route.path << ": " << reply.body;
        // Every route except the page and its script answers JSON, error replies included.
        if (route.path != "/" && route.path != "/static/app.js") {
            EXPECT_NO_THROW((void)reply.json()) << route.path << ": " << reply.body;
        }
    }
    const Json list = client.get(base + "/results").json();
    EXPECT_EQ(list.at("count"), 3);
    EXPECT_EQ(list.at("results")[1].at("status"), "errored");
    const Json executions = client.get(base + rid + "/sections/2/executions").json();
    ASSERT_EQ(executions.size(), 1u);
    // The execution id comes from the listing, so the log route is checked with an id the server
    // itself produced.
    auto log = client.get(base + rid + "/sections/2/executions/" + executions[0].at("execute_id").get<std::string>() + "/log");
    EXPECT_EQ(log.status, 200);

    // interrupt sends Ctrl-C; exit status 0 means the viewer treats SIGINT as a normal end.
    EXPECT_EQ(viewer.interrupt(), 0);
    const std::string shown = (world.root() / "jobs" / "shown.zip").string();
    // The whole console is compared: the log file path, a blank line, "View at:" with the URL
    // indented four spaces, the Ctrl-C notice, the dash line and "Bye...".
    EXPECT_EQ(viewer.console(), "Logfile: " + shown + "\n\nView at: \n    " + url + "\n\nPress Ctrl-C to exit\n\n" + DASHES +
                                    "\n\nBye...\n");
    EXPECT_TRUE(world.leftovers().empty());
}

TEST(ViewEndToEnd, ARobotFrameworkArchiveIsReadWithItsMessages) {
    World world;
    namespace tg = tesmar::testsupport;
    const fs::path zip = world.root() / "jobs" / "robot.zip";
    tg::write_zip(tg::make_robot_job(), zip, tg::robot_archive_contents());
    Viewer viewer(world, {"logs", "view", zip.string(), "--no-browser", "--port", "0"}, world.root());
    const std::string base = loopback_base(viewer.url());
    Client client;
    // The result id is read from /api/info rather than assumed.
    const std::string rid = "/results/" + client.get(base + "/api/info").json().at("result_id").get<std::string>();

    const Json overview = client.get(base + rid).json();
    EXPECT_EQ(overview.at("result_format"), "robot");
    EXPECT_EQ(overview.at("suite_name"), "Web Shop Acceptance");
    EXPECT_EQ(overview.at("start_time"), "2024-05-11 22:00:00");
    EXPECT_EQ(overview.at("summary").dump(),
              R"({"abort":0,"applicable_tasks":4,"block":0,"error":0,"fail":1,"never_ran":0,"pass":3,"passx":0,"skip":0,"total_tasks":4,"unknown":0})");
    EXPECT_EQ(client.get(base + rid + "/tasks").json().dump(), R"([{"task_id":"s1","sequence_number":0}])");

    // Five tests: four documented keywords each (setup included), two in the skipped one.
    const Json sections = client.get(base + rid + "/scripts/0/sections").json();
    ASSERT_EQ(sections.size(), 24u);
    EXPECT_EQ(sections[2].at("section_name"), "Open Shop Session");
    EXPECT_EQ(sections[2].at("parent_id"), "2");

    // A documented keyword shows its own messages; its test shows those of all its keywords.
    const auto reply = client.get(base + rid + "/sections/4/robot?offset=0&limit=10");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json own = reply.json();
    ASSERT_EQ(own.at("count"), 2);
    EXPECT_EQ(own.at("file_content")[0].dump(), R"(["20240511 22:00:00.031","INFO","Search Product: item-1"])");
    EXPECT_EQ(own.at("file_content")[1].at(2), "page state:\n  title: Web Shop\n  items: 1");
    EXPECT_EQ(client.get(base + rid + "/sections/2/robot").json().at("count"), 8);
    // The log route takes offset 1 and limit 1 over the same test's messages and returns a single
    // entry.
    EXPECT_EQ(client.get(base + rid + "/sections/2/log?offset=1&limit=1").json().at("file_content").size(), 1u);
    EXPECT_EQ(client.get(base + rid + "/sections/1/robot?offset=0&limit=100").json().at("count"), 35);
    EXPECT_EQ(client.get(base + rid + "/sections/4/executions").status, 200);

    EXPECT_EQ(viewer.interrupt(), 0);
    EXPECT_TRUE(world.leftovers().empty());
}

TEST(ViewEndToEnd, WithoutAPathTheNewestArchiveIsShownAndTheHostnameIsUsed) {
    World world;
    write_job_zip(world.user_archives() / "a.zip", 1000);
    // The newest time, 3000, belongs to an archive in a subfolder, so the search descends into
    // subfolders. Running from home means no relative path is involved.
    write_job_zip(world.user_archives() / "b" / "newest.zip", 3000);
    write_job_zip(world.user_archives() / "c.zip", 2000);
    Viewer viewer(world, {"logs", "view", "--no-browser", "--hostname", "viewer.example"}, world.home());
    const std::string url = viewer.url();
    // --hostname replaces localhost in the printed URL, while requests still go through the
    // loopback base.
    EXPECT_TRUE(std::regex_match(url, std::regex("http://viewer\\.example:[1-9][0-9]*/"))) << url;
    EXPECT_NE(viewer.console().find("Logfile: " + (world.user_archives() / "b" / "newest.zip").string() + "\n"),
              std::string::npos);
    Client client;
    EXPECT_EQ(client.get(loopback_base(url) + "/api/info").json().dump(),
              R"({"mode":"static","result_id":"LOG0000003","latest":false})");
    EXPECT_EQ(client.get(loopback_base(url) + "/results").json().at("count"), 3);  // listed once
    EXPECT_EQ(viewer.interrupt(), 0);
    EXPECT_TRUE(world.leftovers().empty());
}

TEST(ViewEndToEnd, DisplayedUrlIsShownAsGivenAndTheGivenPortIsBound) {
    World world;
    write_job_zip(world.root() / "job.zip");
    // The port is chosen in advance so the test knows where to connect without reading the printed
    // URL.
    const int port = free_port();
    Viewer viewer(world,
                  {"logs", "view", (world.root() / "job.zip").string(), "--no-browser", "--port", std::to_string(port),
                   "--hostname", "ignored", "--displayed-url", "https://proxy.example/viewer"},
                  world.root());
    // --displayed-url is printed exactly as given and takes the place of the --hostname form.
    EXPECT_EQ(viewer.url(), "https://proxy.example/viewer");
    Client client;
    EXPECT_EQ(client.get("http://127.0.0.1:" + std::to_string(port) + "/api/info").status, 200);
    EXPECT_EQ(viewer.interrupt(), 0);
}

TEST(ViewEndToEnd, FailuresEndTheCommandWithAClearMessage) {
    World world;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"logs", "view", "--no-browser"}, "No result archive file was found."},
        {{"logs", "view", "missing.zip", "--no-browser"}, (world.root() / "missing.zip").string()},
        {{"logs", "view", "--liveview", "--no-browser"}, "No runinfo file was found."},
        {{"logs", "view", "--port", "http", "--no-browser"}, "invalid"},
    };
    for (const auto& c : cases) {
        Viewer viewer(world, c.args, world.root());
        const int status = viewer.finish();
        EXPECT_NE(status, 0) << viewer.console();
        EXPECT_NE(viewer.console().find(c.message), std::string::npos) << viewer.console();
        // None of these failures gets as far as printing a URL.
        EXPECT_EQ(viewer.console().find("View at"), std::string::npos) << viewer.console();
    }
    // With nothing found, the console names the roots searched, then the failure.
    {
        Viewer viewer(world, {"logs", "view", "--no-browser"}, world.root());
        EXPECT_NE(viewer.finish(), 0);
        // Worked layout: a header line, then each searched root on its own line (the venv
        // users/tester archive, then the user archives), and only after that block the failure
        // message.
        const std::string searched = "No archive file was found under the following directories:\n" +
                                     (world.root() / "venv" / "users" / "tester" / "archive").string() + "\n" +
                                     world.user_archives().string() + "\n";
        // rfind with position 0 returns 0 only when the console starts with searched.
        EXPECT_EQ(viewer.console().rfind(searched, 0), 0u) << viewer.console();
        EXPECT_NE(viewer.console().find("No result archive file was found.", searched.size()), std::string::npos)
            << viewer.console();
    }
    // A port that is taken: the archive is named, then the bind fails, and no URL is shown.
    write_job_zip(world.root() / "job.zip");
    // taken stays open until the test ends, holding the same host and port the viewer then tries
    // to bind.
    auto taken = platform::web::ListeningSocket::open("127.0.0.1", 0);
    Viewer viewer(world, {"logs", "view", "job.zip", "--no-browser", "--host", "127.0.0.1", "--port",
                          std::to_string(taken.port())},
                  world.root());
    // The exit status is exactly 1, and no working directory is left even though serving never
    // began.
    EXPECT_EQ(viewer.finish(), 1);
    EXPECT_NE(viewer.console().find("Logfile: "), std::string::npos);
    EXPECT_NE(viewer.console().find("Address already in use"), std::string::npos) << viewer.console();
    EXPECT_EQ(viewer.console().find("View at"), std::string::npos);
    EXPECT_TRUE(world.leftovers().empty());
}

TEST(ViewEndToEnd, HelpAndTheDeprecatedList) {
    World world;
    Viewer help(world, {"--help"}, world.root());
    EXPECT_EQ(help.finish(), 0);
    EXPECT_NE(help.console().find("logs"), std::string::npos);
    Viewer list(world, {"logs", "list"}, world.root());
    EXPECT_EQ(list.finish(), 0);
    EXPECT_EQ(list.console(), "'tesmar logs list' is deprecated. Please use 'tesmar logs view' instead to view results\n");
}

}  // namespace

namespace {

// The status line of one GET sent with the given Host header.
std::string status_for_host(int port, const std::string& host) {
    // A raw socket is used rather than Client so the Host header can carry any value.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "no connection";
    }
    // "Connection: close" makes the server end the connection after its reply, which ends the recv
    // loop below.
    const std::string request = "GET /api/info HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    // Only the status line is returned, up to the first carriage return, e.g. "HTTP/1.1 200 OK".
    return answer.substr(0, answer.find('\r'));
}

TEST(ViewEndToEnd, AnswersOnlyHostNamesOfTheViewer) {
    World world;
    // allowed_hosts in the configuration adds names to the ones the viewer accepts.
    write_file(world.config(), R"({"logs": {"allowed_hosts": ["extra.example", "more.example"]}})");
    write_job_zip(world.root() / "job.zip");
    const int port = free_port();
    Viewer viewer(world,
                  {"logs", "view", (world.root() / "job.zip").string(), "--no-browser", "--port", std::to_string(port),
                   "--hostname", "named.example", "--displayed-url", "https://proxy.example:8443/viewer"},
                  world.root());
    viewer.url();
    const std::string p = std::to_string(port);
    // Accepted hosts: the loopback address and localhost with the port, the --hostname name, the
    // displayed URL's host and port, and the configured hosts with or without a port.
    for (const std::string& host :
         std::vector<std::string>{"127.0.0.1:" + p, "localhost:" + p, "named.example", "proxy.example:8443",
                                  "extra.example", "more.example:" + p}) {
        EXPECT_EQ(status_for_host(port, host), "HTTP/1.1 200 OK") << host;
    }
    // Any other host gets 421, and the console names the refused host.
    EXPECT_EQ(status_for_host(port, "rebound.example:" + p), "HTTP/1.1 421 Misdirected Request");
    EXPECT_EQ(viewer.interrupt(), 0);
    EXPECT_NE(viewer.console().find("Refused a request for host rebound.example:" + p), std::string::npos)
        << viewer.console();
}


TEST(ViewEndToEnd, WorkingDirectoriesThatEarlierViewersLeftAreRemovedAtStart) {
    World world;
    write_job_zip(world.root() / "job.zip");
    // Only names with the tesmar.logviewer. prefix are treated as viewer working directories;
    // someone.else is not.
    const fs::path stale = world.tmp() / "tesmar.logviewer.stale1";
    const fs::path held = world.tmp() / "tesmar.logviewer.held01";
    const fs::path fresh = world.tmp() / "tesmar.logviewer.fresh1";
    const fs::path other = world.tmp() / "someone.else";
    for (const auto& dir : {stale, held, fresh, other}) write_file(dir / "results.json", "{}");
    // stale, held and other get an old modification time of 1000, while fresh keeps the current
    // one, so its age alone spares fresh.
    for (const auto& dir : {stale, held, other}) viewer_test::set_mtime(dir, 1000);
    // The open descriptor on held stands for a viewer that is still running.
    const int hold = platform::fs::hold_directory(held);  // a viewer that still runs
    ASSERT_GE(hold, 0);

    Viewer viewer(world, {"logs", "view", (world.root() / "job.zip").string(), "--no-browser", "--port", "0"},
                  world.root());
    Client client;
    EXPECT_EQ(client.get(loopback_base(viewer.url()) + "/api/info").status, 200);
    // Only stale is removed: it is old, carries the prefix and is not held.
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(held / "results.json"));
    EXPECT_TRUE(fs::exists(fresh / "results.json"));
    EXPECT_TRUE(fs::exists(other / "results.json"));
    // Holding a directory adds nothing to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(held), fs::directory_iterator()), 1);
    EXPECT_EQ(viewer.interrupt(), 0);
    ::close(hold);
    std::vector<std::string> left = world.leftovers();
    std::sort(left.begin(), left.end());
    // At exit the viewer removes only its own directory; held and fresh remain.
    EXPECT_EQ(left, (std::vector<std::string>{fresh.string(), held.string()}));
}

TEST(ViewEndToEnd, AHangUpCleansUpAsCtrlCDoes) {
    World world;
    write_job_zip(world.root() / "job.zip");
    Viewer viewer(world, {"logs", "view", (world.root() / "job.zip").string(), "--no-browser", "--port", "0"},
                  world.root());
    const std::string base = loopback_base(viewer.url());
    Client client;
    // Fetching the file list makes the viewer extract the archive, so one working directory exists
    // before the hang-up.
    EXPECT_EQ(client.get(base + "/results/LOG0000001/files").status, 200);  // extracted now
    ASSERT_EQ(world.leftovers().size(), 1u);
    // SIGHUP is handled like Ctrl-C: exit status 0, "Bye..." printed and the working directory
    // removed.
    EXPECT_EQ(viewer.signal(SIGHUP), 0);
    EXPECT_NE(viewer.console().find("Bye..."), std::string::npos) << viewer.console();
    EXPECT_TRUE(world.leftovers().empty());
}

TEST(ViewEndToEnd, ASecondCtrlCDuringAnExtractionStillCleansUp) {
    World world;
    // Zeros compress to almost nothing, and take a while to write out.
    tesmar::testsupport::write_zip_members(world.root() / "big.zip",
                                           {{"big.log", std::string(300u * 1024 * 1024, '\0')}});
    Viewer viewer(world, {"logs", "view", (world.root() / "big.zip").string(), "--no-browser", "--port", "0"},
                  world.root());
    const std::string base = loopback_base(viewer.url());
    // The request runs on its own thread because its reply waits for the extraction.
    std::thread request([&] {
        Client client;
        client.try_get(base + "/results/LOG0000001/files");
    });
    // Wait until the extraction writes.
    bool writing = false;
    // Polls up to 500 times at 10 ms, about 5 seconds in all, for big.log to appear in any working
    // directory.
    for (int i = 0; i < 500 && !writing; ++i) {
        for (const auto& dir : world.leftovers()) writing = writing || fs::exists(fs::path(dir) / "big.log");
        if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(writing);
    // A first SIGINT arrives mid-extraction, then a second one 20 ms later. Either exit status is
    // accepted, but the working directory must be gone.
    viewer.send(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int status = viewer.signal(SIGINT);
    request.join();
    EXPECT_TRUE(status == 0 || status == 128 + SIGINT) << status;
    EXPECT_TRUE(world.leftovers().empty());
}

}  // namespace
