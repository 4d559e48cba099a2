// The reporter client and the section handler against a reporter of their own (a socket served
// by the test) and against the job simulator.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "platform/fs/fs.hpp"
#include "tesmar/log/commands/parser/live/live.hpp"
#include "tesmar/reporter/reporter.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tesmar::log::commands::parser::live::SectionHandler;
using tesmar::reporter::Explorer;
using tesmar::reporter::ReportClient;
using Value = nlohmann::ordered_json;

// Each test gets a fresh temporary directory for its socket and run files. The destructor removes
// the directory with everything in it.
struct Scratch {
    fs::path dir = platform::fs::make_temp_dir("tesmar-reporter-test.");
    ~Scratch() { fs::remove_all(dir); }
};

// A reporter that answers one connection with fixed bytes, then closes it.
class OneShotReporter {
public:
    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once, even before the thread reaches accept. The thread serves exactly one connection: it
    // reads up to the first newline, keeps those bytes in request, sends answer and closes.
    OneShotReporter(const fs::path& path, std::string answer) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        // answer is captured by value because the constructor parameter is gone once the thread
        // runs.
        thread_ = std::thread([this, answer] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[256];
            std::string got;
            // A single recv may return more than one line, so request can hold bytes past the
            // first newline.
            while (got.find('\n') == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            request = got;
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    // On Linux, shutdown on the listening socket makes a blocked accept return an error, so join
    // returns even if no client ever connected.
    ~OneShotReporter() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string request;

private:
    int fd_ = -1;
    std::thread thread_;
};

// The answer holds two lines that are not JSON objects ("not json" and an array) between none and
// two objects. Only the two objects reach the callback. The reporter then closes, and the client
// drops its socket by itself.
TEST(ReportClient, SubscribesSkipsBadLinesAndClosesItselfAtTheEnd) {
    Scratch s;
    const fs::path sock = s.dir / "reporter.sock";
    OneShotReporter reporter(sock, "not json\n[1,2]\n{\"event\":\"start_section\",\"n\":1}\n{\"event\":\"stop_section\",\"n\":2}\n");
    ReportClient client(sock.string());
    EXPECT_FALSE(client._socket());
    client.connect();
    EXPECT_TRUE(client._socket());
    std::vector<Value> events;
    platform::async::run_sync(client.subscribe([&](Value e) -> platform::async::Awaitable<void> {
        events.push_back(std::move(e));
        co_return;
    }));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].dump(), R"({"event":"start_section","n":1})");
    EXPECT_EQ(events[1].at("n"), 2);
    EXPECT_EQ(reporter.request, "{\"request\":\"subscribe\"}\n");
    EXPECT_FALSE(client._socket()) << "the reporter ended the connection";
    // A second close on a client that is already closed must not throw.
    client.close();
    client.close();
}

// Without a socket file, connect fails with OSError, and so does building an Explorer. An empty
// answer is an OSError. An answer whose sections is not a list is a TypeError.
TEST(ReportClient, ConnectFailsWithoutAReporterAndExplorerNeedsAnAnswer) {
    Scratch s;
    ReportClient client((s.dir / "reporter.sock").string());
    EXPECT_THROW(client.connect(), platform::OSError);
    EXPECT_THROW(Explorer{client}, platform::OSError);
    {
        OneShotReporter reporter(s.dir / "reporter.sock", "");
        EXPECT_THROW(Explorer(client, std::chrono::seconds(5)), platform::OSError);
    }
    // The previous reporter's socket file is still on disk, and bind on an existing path fails, so
    // it is removed first.
    fs::remove(s.dir / "reporter.sock");
    {
        OneShotReporter reporter(s.dir / "reporter.sock", "{\"sections\": 5}\n");
        EXPECT_THROW(Explorer(client, std::chrono::seconds(5)), platform::TypeError);
    }
}

TEST(SectionHandler, RecordsCarryTheSectionKeysAndTheEvent) {
    SectionHandler handler;
    Value start = Value::parse(R"({"event":"start_section","section":{"id":3,"section_id":"tc_2","name":"tc_2",
        "type":"Testcase","parent":null,"parents":[],"result":null,"starttime":"2026-01-02 03:04:05","stoptime":null,
        "runtime":null,"logs":{"file":"TaskLog.Task-1","begin":120,"size":-1},"description":"d",
        "xref":{"file":"s.py","line":13}}})");
    // parse_section flattens the event. The numeric id becomes the string id and also the
    // sequence_number. A null result becomes "running". logs splits into log_file, log_start and
    // log_size, and xref into source_file and source_line.
    EXPECT_EQ(handler.parse_section(start).dump(),
              R"({"event":"start_section","id":"3","sequence_number":3,"section_id":"tc_2","section_name":"tc_2",)"
              R"("section_type":"Testcase","parent_id":null,"parents":[],"result":"running",)"
              R"("start_time":"2026-01-02 03:04:05","stop_time":null,"run_time":null,"log_file":"TaskLog.Task-1",)"
              R"("log_start":120,"log_size":-1,"description":"d","source_file":"s.py","source_line":13})");
    Value stop = start;
    stop["event"] = "stop_section";
    stop["section"]["result"] = "failed";
    stop["section"]["stoptime"] = "2026-01-02 03:04:09";
    stop["section"]["parent"] = 1;
    stop["section"]["logs"]["size"] = 300;
    Value record = handler.parse_section(stop);
    EXPECT_EQ(record.at("result"), "failed");
    // A numeric parent becomes a string parent_id, matching how id is turned into text.
    EXPECT_EQ(record.at("parent_id"), "1");
    EXPECT_EQ(record.at("log_size"), 300);

    Value suite = Value::parse(R"({"event":"stop_testsuite","testsuite":{"name":"job-1","result":"passed"}})");
    // Testsuite events have no section, so their record takes the fixed id "testsuite".
    EXPECT_EQ(handler.parse_section(suite).at("id"), "testsuite");
    EXPECT_EQ(handler.parse_section(suite).at("event"), "stop_testsuite");

    // Input that is not an object, or whose event is not a string, is a TypeError. An unknown
    // event string still gives a record, with a null id.
    EXPECT_THROW(handler.parse_section(Value::array()), platform::TypeError);
    EXPECT_THROW(handler.parse_section(Value::parse(R"({"event":5})")), platform::TypeError);
    EXPECT_EQ(handler.parse_section(Value::parse(R"({"event":"odd"})")).at("id"), nullptr);
}

// The simulator, held at its start until granted actions on its standard input.
class Simulator {
public:
    // The simulator is started from TESMAR_BINARY_DIR, or from the current directory when that is
    // unset. Its stdin is fed through one pipe and its stdout read through another. The first line
    // it prints becomes rundir.
    explicit Simulator(const fs::path& root) {
        const char* bin = std::getenv("TESMAR_BINARY_DIR");
        const std::string program = std::string(bin ? bin : ".") + "/tesmar_jobsim";
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The child closes the parent's pipe ends; otherwise it would hold the write end of its
        // own stdin and never see EOF.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // One testcase with one step yields exactly two sections, the two that
        // FollowsTheSimulatedJob expects.
        std::vector<std::string> args = {program, "--root", root.string(), "--name", "job-3", "--testcases", "1",
                                         "--steps", "1", "--lines", "1", "--pace-ms", "0", "--stdin-control", "--wait-subscriber",
                                         "--no-archive", "--linger-ms", "5000"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        std::string line;
        char c;
        while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
        rundir = line;
    }
    // Closing in_ first gives the child EOF on stdin. SIGTERM then ends it without waiting out
    // --linger-ms, and waitpid reaps it.
    ~Simulator() {
        ::close(in_);
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
        ::close(out_);
    }
    void grant(const std::string& n) {
        std::string line = n + "\n";
        EXPECT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    fs::path rundir;

private:
    pid_t pid_ = 0;
    int in_ = -1;
    int out_ = -1;
};

TEST(ReportClient, FollowsTheSimulatedJob) {
    Scratch s;
    Simulator sim(s.dir);
    ASSERT_FALSE(sim.rundir.empty());
    ReportClient client((sim.rundir / "reporter.sock").string());
    client.connect();
    {
        Explorer explorer(client);
        // With --wait-subscriber, no section exists until the job is granted actions and has a
        // subscriber.
        EXPECT_EQ(explorer.sections, Value::array()) << "the job waits for its first subscriber";
    }
    std::vector<std::string> seen;
    SectionHandler handler;
    sim.grant("all");
    platform::async::run_sync(client.subscribe([&](Value e) -> platform::async::Awaitable<void> {
        Value record = handler.parse_section(e);
        seen.push_back(record.at("event").get<std::string>() + " " + record.at("id").get<std::string>());
        // Clearing subscribed ends the subscribe loop at the last event, instead of waiting for
        // the reporter to close.
        if (e.at("event") == "stop_testsuite") client.subscribed = false;
        co_return;
    }));
    // The step (id 2) opens and closes inside the testcase (id 1), so their events nest.
    const std::vector<std::string> want = {"start_testsuite testsuite", "start_section 1", "start_section 2",
                                           "stop_section 2", "stop_section 1", "stop_testsuite testsuite"};
    EXPECT_EQ(seen, want);
    Explorer after(client);
    EXPECT_EQ(after.testsuite.at("name"), "job-3");
    EXPECT_EQ(after.testsuite.at("result"), "passed");
    // Once the job is done, parse_testsuite gives each section from the Explorer as a stop_section
    // record, in id order. The step lists its parent both in parent_id and in parents.
    Value sections = handler.parse_testsuite(after);
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].at("id"), "1");
    EXPECT_EQ(sections[0].at("event"), "stop_section");
    EXPECT_EQ(sections[1].at("parent_id"), "1");
    EXPECT_EQ(sections[1].at("parents"), Value::parse("[1]"));
}

}  // namespace
