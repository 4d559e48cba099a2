// An archive holding only an xUnit report, end to end: parse_archive picks the xUnit reader
// from the reader table (after the job results readers), and `tesmar logs view` itself serves
// it: the list, the tree, the sections with their logs, and the files.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "tesmar/log/commands/archive.hpp"
#include "tesmar/log/commands/parser/xunit_reader/xunit_reader.hpp"
#include "tesmar/log/commands/server/viewer_fixture.hpp"
#include "xunitgen.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace tg = tesmar::testsupport;
using tesmar::log::commands::archive::Archive;
using viewer_test::Client;
using viewer_test::Json;
using viewer_test::TempDir;
using platform::async::run_sync;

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

// `tesmar logs view` as a child process on private roots; its console read through a pipe.
class Viewer {
public:
    Viewer(const fs::path& root, const fs::path& archive) {
        fs::create_directories(root / "tmp");
        fs::create_directories(root / "home");
        viewer_test::write_file(root / "config.json", "{}");
        viewer_test::write_file(root / "pages" / "index.html", "<!doctype html><title>viewer</title>");
        const std::map<std::string, std::string> mine = {
            {"TMPDIR", (root / "tmp").string()},
            {"HOME", (root / "home").string()},
            {"LOGNAME", "tester"},
            {"TESMAR_CONFIG", (root / "config.json").string()},
            {"TESMAR_VENV_PATH", (root / "venv").string()},
            {"TESMAR_USER_ARCHIVES_DIRECTORY", (root / "user").string()},
            {"TESMAR_WEB_DIR", (root / "pages").string()},
        };
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (!mine.contains(name) && name != "BROWSER" && name != "DISPLAY") env.push_back(entry);
        }
        for (const auto& [name, value] : mine) env.push_back(name + "=" + value);

        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read_fd_ = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const char* dir = std::getenv("TESMAR_BINARY_DIR");
        std::vector<std::string> args = {(dir != nullptr && *dir != '\0') ? (fs::path(dir) / "tesmar").string()
                                                                          : std::string(TESMAR_PROGRAM),
                                         "logs", "view", archive.string(), "--no-browser", "--port", "0"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    }
    ~Viewer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(read_fd_);
    }

    // "http://127.0.0.1:PORT" once the viewer has printed its URL, else empty.
    std::string base() {
        const std::regex shown("\nView at: \n    http://[^:/]+:(\\d+)/\n");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::smatch m;
        while (!std::regex_search(console_, m, shown)) {
            if (eof_ || std::chrono::steady_clock::now() > deadline) return {};
            read_some();
        }
        return "http://127.0.0.1:" + m[1].str();
    }

    // Ctrl-C; the exit status.
    int interrupt() {
        ::kill(pid_, SIGINT);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!eof_ && std::chrono::steady_clock::now() < deadline) read_some();
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string& console() const { return console_; }

private:
    void read_some() {
        pollfd p{read_fd_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) return;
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
