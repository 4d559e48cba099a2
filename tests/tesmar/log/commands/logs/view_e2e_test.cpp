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

#include "platform/fs/fs.hpp"
#include "tesmar/log/commands/server/viewer_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using viewer_test::Client;
using viewer_test::Json;
using viewer_test::TempDir;
using viewer_test::write_file;
using viewer_test::write_job_zip;
using viewer_test::write_unparsable_zip;

// The program of this build ($TESMAR_BINARY_DIR/tesmar when that is set).
fs::path tesmar_program() {
    const char* dir = std::getenv("TESMAR_BINARY_DIR");
    if (dir != nullptr && *dir != '\0') return fs::path(dir) / "tesmar";
    return TESMAR_PROGRAM;
}

// Private roots, configuration, home and temporary directory for one run of the program.
class World {
public:
    World() {
        fs::create_directories(tmp());
        fs::create_directories(home());
        write_file(config(), "{}");
        write_file(pages() / "index.html", "<!doctype html><title>viewer pages</title>");
        write_file(pages() / "app.js", "console.log('viewer');");
    }
    fs::path root() const { return dir_.path; }
    fs::path tmp() const { return dir_.path / "tmp"; }
    fs::path home() const { return dir_.path / "home"; }
    fs::path config() const { return dir_.path / "config.json"; }
    fs::path pages() const { return dir_.path / "pages"; }
    fs::path user_archives() const { return dir_.path / "user" / "archive"; }

    std::vector<std::string> environment() const {
        const std::map<std::string, std::string> mine = {
            {"TMPDIR", tmp().string()},
            {"HOME", home().string()},
            {"LOGNAME", "tester"},
            {"TESMAR_CONFIG", config().string()},
            {"TESMAR_VENV_PATH", (root() / "venv").string()},
            {"TESMAR_USER_ARCHIVES_DIRECTORY", (root() / "user").string()},
            {"TESMAR_WEB_DIR", pages().string()},
        };
        std::vector<std::string> out;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (!mine.contains(name) && name != "BROWSER" && name != "DISPLAY") out.push_back(entry);
        }
        for (const auto& [name, value] : mine) out.push_back(name + "=" + value);
        return out;
    }

    // Working directories of archives left in the private temporary directory.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(tmp())) {
            if (entry.path().filename().string().starts_with("tesmar.logviewer.")) out.push_back(entry.path().string());
        }
        return out;
    }

private:
    TempDir dir_{"tesmar-view-e2e"};
};

// The program as a child process, its console (standard error) read through a pipe.
class Viewer {
public:
    Viewer(const World& world, std::vector<std::string> args, const fs::path& cwd) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read_fd_ = pipe_fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

        args.insert(args.begin(), tesmar_program().string());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = world.environment();
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    }
    ~Viewer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(read_fd_);
    }

    // Reads the console until `pattern` matches (true) or it ends or 30 s pass (false).
    bool wait_for(const std::regex& pattern, std::smatch* match = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            std::smatch m;
            if (std::regex_search(console_, m, pattern)) {
                if (match != nullptr) *match = m;
                return true;
            }
            if (eof_ || std::chrono::steady_clock::now() > deadline) return false;
            read_some(200);
        }
    }

    // Ctrl-C; then reads the console to its end and returns the exit status.
    int interrupt() { return signal(SIGINT); }
    int signal(int number) {
        ::kill(pid_, number);
        return finish();
    }
    void send(int number) { ::kill(pid_, number); }
    int finish() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!eof_ && std::chrono::steady_clock::now() < deadline) read_some(200);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string& console() const { return console_; }

    // The URL the viewer printed, and the address it really listens on.
    std::string url() {
        std::smatch m;
        EXPECT_TRUE(wait_for(std::regex("\nView at: \n    (\\S+)\n"), &m)) << console_;
        return m.size() > 1 ? m[1].str() : "";
    }

private:
    void read_some(int timeout_ms) {
        pollfd p{read_fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return;
        char buffer[4096];
        const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
        if (n <= 0) eof_ = true;
        else console_.append(buffer, static_cast<std::size_t>(n));
    }

    pid_t pid_ = -1;
    int read_fd_ = -1;
    bool eof_ = false;
    std::string console_;
};

std::string base_of(const std::string& url) {
    // "http://localhost:PORT/" -> "http://127.0.0.1:PORT" (the viewer binds IPv4 only).
    std::smatch m;
    std::regex_search(url, m, std::regex(":(\\d+)/$"));
    return "http://127.0.0.1:" + m[1].str();
}

const std::string DASHES(80, '-');

TEST(ViewEndToEnd, ServesEveryRouteAndCleansUpOnCtrlC) {
    World world;
    write_job_zip(world.user_archives() / "older.zip", 1000);
    write_unparsable_zip(world.user_archives() / "broken.zip", 2000);
    write_job_zip(world.root() / "jobs" / "shown.zip");

    Viewer viewer(world, {"logs", "view", "jobs/shown.zip", "--no-browser", "--port", "0"}, world.root());
    const std::string url = viewer.url();
    ASSERT_TRUE(std::regex_match(url, std::regex("http://localhost:[1-9][0-9]*/"))) << url;
    const std::string base = base_of(url);

    Client client;
    const Json info = client.get(base + "/api/info").json();
    EXPECT_EQ(info.dump(), R"({"mode":"static","result_id":"LOG0000003","latest":true})");
    EXPECT_EQ(world.leftovers().size(), 3u);  // one working directory per catalogued archive
    const std::string rid = "/results/LOG0000003";

    struct Route {
        std::string path;
        long status;
    };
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
        if (route.path != "/" && route.path != "/static/app.js") {
            EXPECT_NO_THROW((void)reply.json()) << route.path << ": " << reply.body;
        }
    }
    const Json list = client.get(base + "/results").json();
    EXPECT_EQ(list.at("count"), 3);
    EXPECT_EQ(list.at("results")[1].at("status"), "errored");
    const Json executions = client.get(base + rid + "/sections/2/executions").json();
    ASSERT_EQ(executions.size(), 1u);
    auto log = client.get(base + rid + "/sections/2/executions/" + executions[0].at("execute_id").get<std::string>() + "/log");
    EXPECT_EQ(log.status, 200);

    EXPECT_EQ(viewer.interrupt(), 0);
    const std::string shown = (world.root() / "jobs" / "shown.zip").string();
    EXPECT_EQ(viewer.console(), "Logfile: " + shown + "\n\nView at: \n    " + url + "\n\nPress Ctrl-C to exit\n\n" + DASHES +
                                    "\n\nBye...\n");
    EXPECT_TRUE(world.leftovers().empty());
}

TEST(ViewEndToEnd, WithoutAPathTheNewestArchiveIsShownAndTheHostnameIsUsed) {
    World world;
    write_job_zip(world.user_archives() / "a.zip", 1000);
    write_job_zip(world.user_archives() / "b" / "newest.zip", 3000);
    write_job_zip(world.user_archives() / "c.zip", 2000);
    Viewer viewer(world, {"logs", "view", "--no-browser", "--hostname", "viewer.example"}, world.home());
    const std::string url = viewer.url();
    EXPECT_TRUE(std::regex_match(url, std::regex("http://viewer\\.example:[1-9][0-9]*/"))) << url;
    EXPECT_NE(viewer.console().find("Logfile: " + (world.user_archives() / "b" / "newest.zip").string() + "\n"),
              std::string::npos);
    Client client;
    EXPECT_EQ(client.get(base_of(url) + "/api/info").json().dump(),
              R"({"mode":"static","result_id":"LOG0000003","latest":false})");
    EXPECT_EQ(client.get(base_of(url) + "/results").json().at("count"), 3);  // listed once
    EXPECT_EQ(viewer.interrupt(), 0);
    EXPECT_TRUE(world.leftovers().empty());
}

TEST(ViewEndToEnd, DisplayedUrlIsShownAsGivenAndTheGivenPortIsBound) {
    World world;
    write_job_zip(world.root() / "job.zip");
    int port = 0;
    {
        auto probe = platform::web::ListeningSocket::open("127.0.0.1", 0);
        port = probe.port();
    }
    Viewer viewer(world,
                  {"logs", "view", (world.root() / "job.zip").string(), "--no-browser", "--port", std::to_string(port),
                   "--hostname", "ignored", "--displayed-url", "https://proxy.example/viewer"},
                  world.root());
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
        {{"logs", "view", "--liveview", "--no-browser"}, "live view is not available yet"},
        {{"logs", "view", "--port", "http", "--no-browser"}, "invalid"},
    };
    for (const auto& c : cases) {
        Viewer viewer(world, c.args, world.root());
        const int status = viewer.finish();
        EXPECT_NE(status, 0) << viewer.console();
        EXPECT_NE(viewer.console().find(c.message), std::string::npos) << viewer.console();
        EXPECT_EQ(viewer.console().find("View at"), std::string::npos) << viewer.console();
    }
    // A port that is taken: the archive is named, then the bind fails, and no URL is shown.
    write_job_zip(world.root() / "job.zip");
    auto taken = platform::web::ListeningSocket::open("127.0.0.1", 0);
    Viewer viewer(world, {"logs", "view", "job.zip", "--no-browser", "--host", "127.0.0.1", "--port",
                          std::to_string(taken.port())},
                  world.root());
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
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "no connection";
    }
    const std::string request = "GET /api/info HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer.substr(0, answer.find('\r'));
}

TEST(ViewEndToEnd, AnswersOnlyHostNamesOfTheViewer) {
    World world;
    write_file(world.config(), R"({"logs": {"allowed_hosts": ["extra.example", "more.example"]}})");
    write_job_zip(world.root() / "job.zip");
    int port = 0;
    {
        auto probe = platform::web::ListeningSocket::open("127.0.0.1", 0);
        port = probe.port();
    }
    Viewer viewer(world,
                  {"logs", "view", (world.root() / "job.zip").string(), "--no-browser", "--port", std::to_string(port),
                   "--hostname", "named.example", "--displayed-url", "https://proxy.example:8443/viewer"},
                  world.root());
    viewer.url();
    const std::string p = std::to_string(port);
    for (const std::string& host :
         std::vector<std::string>{"127.0.0.1:" + p, "localhost:" + p, "named.example", "proxy.example:8443",
                                  "extra.example", "more.example:" + p}) {
        EXPECT_EQ(status_for_host(port, host), "HTTP/1.1 200 OK") << host;
    }
    EXPECT_EQ(status_for_host(port, "rebound.example:" + p), "HTTP/1.1 421 Misdirected Request");
    EXPECT_EQ(viewer.interrupt(), 0);
    EXPECT_NE(viewer.console().find("Refused a request for host rebound.example:" + p), std::string::npos)
        << viewer.console();
}


TEST(ViewEndToEnd, WorkingDirectoriesThatEarlierViewersLeftAreRemovedAtStart) {
    World world;
    write_job_zip(world.root() / "job.zip");
    const fs::path stale = world.tmp() / "tesmar.logviewer.stale1";
    const fs::path held = world.tmp() / "tesmar.logviewer.held01";
    const fs::path fresh = world.tmp() / "tesmar.logviewer.fresh1";
    const fs::path other = world.tmp() / "someone.else";
    for (const auto& dir : {stale, held, fresh, other}) write_file(dir / "results.json", "{}");
    for (const auto& dir : {stale, held, other}) viewer_test::set_mtime(dir, 1000);
    const int hold = platform::fs::hold_directory(held);  // a viewer that still runs
    ASSERT_GE(hold, 0);

    Viewer viewer(world, {"logs", "view", (world.root() / "job.zip").string(), "--no-browser", "--port", "0"},
                  world.root());
    Client client;
    EXPECT_EQ(client.get(base_of(viewer.url()) + "/api/info").status, 200);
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
    EXPECT_EQ(left, (std::vector<std::string>{fresh.string(), held.string()}));
}

TEST(ViewEndToEnd, AHangUpCleansUpAsCtrlCDoes) {
    World world;
    write_job_zip(world.root() / "job.zip");
    Viewer viewer(world, {"logs", "view", (world.root() / "job.zip").string(), "--no-browser", "--port", "0"},
                  world.root());
    const std::string base = base_of(viewer.url());
    Client client;
    EXPECT_EQ(client.get(base + "/results/LOG0000001/files").status, 200);  // extracted now
    ASSERT_EQ(world.leftovers().size(), 1u);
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
    const std::string base = base_of(viewer.url());
    std::thread request([&] {
        Client client;
        client.try_get(base + "/results/LOG0000001/files");
    });
    // Wait until the extraction writes.
    bool writing = false;
    for (int i = 0; i < 500 && !writing; ++i) {
        for (const auto& dir : world.leftovers()) writing = writing || fs::exists(fs::path(dir) / "big.log");
        if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(writing);
    viewer.send(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int status = viewer.signal(SIGINT);
    request.join();
    EXPECT_TRUE(status == 0 || status == 128 + SIGINT) << status;
    EXPECT_TRUE(world.leftovers().empty());
}

}  // namespace
