// A running job, simulated for live mode: makes a run directory ROOT/runinfo/NAME, listens on
// its reporter.sock, writes the task log TaskLog.Task-1 through the logging half (task-log
// handler and line format), sends section start and stop events as a job would, answers the
// test-suite, and at the end sends stop_testsuite and writes the finished archive
// ROOT/archive/NAME.zip (the run directory's ../../archive/).
//
//   tesmar_jobsim --root DIR [--name job-1] [--testcases 3] [--steps 2] [--lines 5]
//                 [--pace-ms 200] [--wait-subscriber] [--stdin-control]
//                 [--archive-delay-ms 300] [--no-archive] [--linger-ms 1000]
//
// --stdin-control: every action (a section start, one log line, a section stop, the end of the
// test-suite) waits for a grant read from standard input: a number N grants N more actions,
// "all" lets the job run to its end at its pace. The first line printed is the run directory,
// once the socket listens; "done" follows when the job has ended.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobgen.hpp"
#include "platform/logging/logging.hpp"
#include "tesmar/log/norvane/norvane.hpp"

namespace {

namespace fs = std::filesystem;
namespace lg = platform::logging;
using Json = nlohmann::ordered_json;

// Defaults match the usage text; each field is set by the option of the same name in parse.
struct Options {
    fs::path root;
    std::string name = "job-1";
    int testcases = 3;
    int steps = 2;
    int lines = 5;
    int pace_ms = 200;
    bool wait_subscriber = false;
    bool stdin_control = false;
    int archive_delay_ms = 300;
    bool archive = true;
    int linger_ms = 1000;
};

// Exits with status 2. Being noreturn lets the number lambda in parse end after its catch without
// a return.
[[noreturn]] void usage(const std::string& why) {
    std::cerr << "tesmar_jobsim: " << why << "\n"
              << "usage: tesmar_jobsim --root DIR [--name NAME] [--testcases N] [--steps N] [--lines N]\n"
              << "       [--pace-ms MS] [--wait-subscriber] [--stdin-control] [--archive-delay-ms MS]\n"
              << "       [--no-archive] [--linger-ms MS]\n";
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the next argument as the value by advancing i, so the outer loop skips it.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value for " + a);
            return argv[++i];
        };
        // std::stoi reads a leading number, so "12ms" yields 12 and only text with no leading
        // digits is refused; negative values pass.
        auto number = [&]() {
            std::string v = value();
            try {
                return std::stoi(v);
            } catch (...) {
                usage("not a number: " + v);
            }
        };
        if (a == "--root") o.root = value();
        else if (a == "--name") o.name = value();
        else if (a == "--testcases") o.testcases = number();
        else if (a == "--steps") o.steps = number();
        else if (a == "--lines") o.lines = number();
        else if (a == "--pace-ms") o.pace_ms = number();
        else if (a == "--wait-subscriber") o.wait_subscriber = true;
        else if (a == "--stdin-control") o.stdin_control = true;
        else if (a == "--archive-delay-ms") o.archive_delay_ms = number();
        else if (a == "--no-archive") o.archive = false;
        else if (a == "--linger-ms") o.linger_ms = number();
        else usage("unknown option " + a);
    }
    if (o.root.empty()) usage("--root is required");
    // The name becomes a directory and a zip file name, so it must be non-empty and hold no slash.
    if (o.name.empty() || o.name.find('/') != std::string::npos) usage("--name must be a plain name");
    return o;
}

// UTC wall time to the second with no zone suffix; document() appends "+00:00" to the report
// times.
std::string now_text() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// ---- the reporter: newline-delimited JSON over reporter.sock -----------------------------

class Reporter {
public:
    explicit Reporter(const fs::path& socket_path) : path_(socket_path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path must also hold the terminating null, hence >= rather than >.
        if (path_.native().size() >= sizeof(addr.sun_path)) usage("run directory path too long for a socket");
        std::strcpy(addr.sun_path, path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // bind fails if the path already exists, which is why main removes a leftover
        // reporter.sock first.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
            std::perror("reporter socket");
            std::exit(1);
        }
        // The acceptor starts last, once fd_ listens.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~Reporter() { shut(); }

    // closed_.exchange makes repeated calls return at once, as when main calls shut and the
    // destructor runs later. Shutting the listening socket ends accept4 so accept_loop returns;
    // shutting each subscriber makes its recv in serve return, so both joins can finish.
    void shut() {
        if (closed_.exchange(true)) return;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        ::unlink(path_.c_str());
        {
            std::lock_guard lock(mutex_);
            for (int s : subscribers_) ::shutdown(s, SHUT_RDWR);
        }
        if (acceptor_.joinable()) acceptor_.join();
        for (auto& t : connections_) t.join();
    }

    // Woken by the notify_all in serve once a subscriber is added.
    void wait_for_subscriber() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !subscribers_.empty(); });
    }

    // Sends one event to every subscriber and keeps the latest event of each section.
    void event(const Json& e) {
        // The whole update and the sends run under mutex_. Subscribers therefore see events in the
        // same order, and a get_testsuite answer never mixes states from the middle of an event.
        std::lock_guard lock(mutex_);
        // Sections are matched by the dumped text of their id. A stop_section replaces that
        // section's start_section, so latest_ holds one entry per section in first-start order.
        if (auto it = e.find("section"); it != e.end()) {
            const std::string id = it->at("id").dump();
            bool found = false;
            for (auto& s : latest_) {
                if (s.at("section").at("id").dump() == id) {
                    s = e;
                    found = true;
                }
            }
            if (!found) latest_.push_back(e);
        } else if (auto suite = e.find("testsuite"); suite != e.end()) {
            testsuite_ = *suite;
        }
        const std::string line = e.dump() + "\n";
        std::vector<int> keep;
        for (int s : subscribers_) {
            // A subscriber whose send fails is shut down and dropped, so one closed viewer does
            // not block the others.
            if (send_all(s, line)) keep.push_back(s);
            else ::shutdown(s, SHUT_RDWR);
        }
        subscribers_ = keep;
    }

private:
    static bool send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. The loop resends after
            // partial sends, and a return of 0 or an error reports failure.
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void accept_loop() {
        while (!closed_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // Any error other than EINTR ends the loop; this is how shut stops it.
            if (c < 0) {
                if (errno == EINTR) continue;
                return;
            }
            std::lock_guard lock(mutex_);
            // The push happens under mutex_, and shut joins connections_ only after the acceptor
            // has ended, so the vector no longer grows while it is joined.
            connections_.emplace_back([this, c] { serve(c); });
        }
    }

    void serve(int c) {
        std::string buf;
        char chunk[4096];
        std::size_t end;
        // Reads until the first newline; a peer that closes early or sends more than 64 KiB
        // without one is dropped. Bytes after the newline are ignored.
        while ((end = buf.find('\n')) == std::string::npos) {
            ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || buf.size() > 65536) {
                ::close(c);
                return;
            }
            buf.append(chunk, static_cast<std::size_t>(n));
        }
        std::string request;
        try {
            // Unparsable input or a missing "request" leaves request empty, which closes the
            // connection below.
            request = Json::parse(buf.substr(0, end)).value("request", "");
        } catch (...) {
        }
        // A one-shot answer: the suite record and the latest event of every section. For example,
        // once tc_1 has stopped it holds tc_1's stop_section with its result.
        if (request == "get_testsuite") {
            std::string line;
            {
                std::lock_guard lock(mutex_);
                Json answer = Json::object();
                answer["event"] = "get_testsuite";
                answer["testsuite"] = testsuite_;
                answer["sections"] = latest_;
                line = answer.dump() + "\n";
            }
            send_all(c, line);
            ::close(c);
            return;
        }
        if (request != "subscribe") {
            ::close(c);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            subscribers_.push_back(c);
        }
        changed_.notify_all();
        // The connection lives until the viewer or the end of the job closes it.
        while (::recv(c, chunk, sizeof chunk, 0) > 0 || errno == EINTR) {
        }
        {
            std::lock_guard lock(mutex_);
            // The fd may already be gone if event dropped it after a failed send; erase then does
            // nothing.
            std::erase(subscribers_, c);
        }
        ::close(c);
    }

    fs::path path_;
    int fd_ = -1;
    std::atomic<bool> closed_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> subscribers_;
    std::vector<std::thread> connections_;
    Json latest_ = Json::array();
    Json testsuite_ = Json::object();
};

// ---- pacing ----------------------------------------------------------------------------

class Pace {
public:
    // The reader thread exists only in stdin-control mode.
    explicit Pace(const Options& o) : pace_ms_(o.pace_ms), control_(o.stdin_control) {
        if (control_) reader_ = std::thread([this] { read_grants(); });
    }
    ~Pace() {
        // getline may still block on standard input, which cannot be interrupted, so the thread is
        // detached instead of joined.
        if (reader_.joinable()) reader_.detach();  // blocked on standard input
    }

    // Waits until the next action may run.
    void step() {
        if (control_) {
            std::unique_lock lock(mutex_);
            // A granted action consumes one grant and returns without sleeping. Once free_ is set,
            // every action sleeps pace_ms instead.
            granted_.wait(lock, [this] { return free_ || grants_ > 0; });
            if (!free_) {
                --grants_;
                return;
            }
        }
        if (pace_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms_));
    }

private:
    void read_grants() {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::lock_guard lock(mutex_);
            // "all" frees the run, and a number adds grants through atoi, so text with no leading
            // digits adds 0. An empty line only wakes waiters.
            if (line == "all") free_ = true;
            else if (!line.empty()) grants_ += std::atoi(line.c_str());
            granted_.notify_all();
        }
        std::lock_guard lock(mutex_);
        free_ = true;  // standard input closed: run to the end
        granted_.notify_all();
    }

    int pace_ms_;
    bool control_;
    std::mutex mutex_;
    std::condition_variable granted_;
    long grants_ = 0;
    bool free_ = false;
    std::thread reader_;
};

// ---- the job ----------------------------------------------------------------------------

struct Section {
    // id is the 1-based position in sections_. parents lists ancestor ids root first, and begin
    // and size give the byte range of the section in the task log.
    int id = 0;
    std::string section_id;
    std::string name;
    std::string type;
    std::optional<int> parent;
    std::vector<int> parents;
    std::string result;
    std::string starttime;
    std::string stoptime;
    double runtime = 0;
    std::uintmax_t begin = 0;
    std::uintmax_t size = 0;
    std::vector<int> children;
};

class Job {
public:
    Job(const Options& o, const fs::path& rundir, Reporter& reporter, Pace& pace)
        : o_(o), rundir_(rundir), reporter_(reporter), pace_(pace), log_path_(rundir / "TaskLog.Task-1") {
        // The three loggers share one handler writing TaskLog.Task-1. With propagate off, their
        // lines reach only that file.
        handler_ = std::make_shared<tesmar::log::norvane::TaskLogHandler>(log_path_.string());
        for (const char* name : {"tesmar.jobsim.task", "tesmar.jobsim.testcase", "tesmar.jobsim.step"}) {
            lg::Logger& l = lg::getLogger(name);
            l.setLevel(lg::DEBUG);
            l.propagate = false;
            l.addHandler(handler_);
        }
    }

    // Events go out as start_testsuite, then a start_section and stop_section for each testcase
    // around its steps, then a final paced action and stop_testsuite. With --stdin-control and the
    // defaults (3 testcases, 2 steps, 5 lines), the run takes 9 sections × (1 + 5 + 1) + 1 = 64
    // grants.
    void run() {
        const auto started = std::chrono::steady_clock::now();
        starttime_ = now_text();
        Json suite_start = Json::object();
        suite_start["event"] = "start_testsuite";
        suite_start["testsuite"] = suite_record("running");
        reporter_.event(suite_start);
        log("tesmar.jobsim.task", "Starting task Task-1: " + o_.name);
        for (int t = 1; t <= o_.testcases; ++t) {
            int tc = run_section("Testcase", "tc_" + std::to_string(t), std::nullopt, [&](int id) {
                for (int s = 1; s <= o_.steps; ++s) run_section("TestStep", "step_" + std::to_string(s), id, nullptr);
            });
            roots_.push_back(tc);
        }
        pace_.step();
        log("tesmar.jobsim.task", "Task Task-1 finished");
        stoptime_ = now_text();
        runtime_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        Json suite_stop = Json::object();
        suite_stop["event"] = "stop_testsuite";
        // failed_ counts failed steps as well as testcases, but any failure is enough. With the
        // defaults, step id 5 (step_1 of tc_2) fails, so tc_2 fails and the suite is "failed".
        suite_stop["testsuite"] = suite_record(failed_ > 0 ? "failed" : "passed");
        reporter_.event(suite_stop);
    }

    // The finished archive, written under a temporary name and renamed into place.
    void write_archive(const fs::path& zip) {
        Json doc = document();
        std::vector<std::pair<std::string, std::string>> members;
        members.emplace_back("results.json", doc.dump(2));
        Json health = Json::object();
        health["status"] = "healthy";
        members.emplace_back("health.json", health.dump(2));
        // Every regular file in the run directory is added, among them the task log and job.env;
        // reporter.sock is a socket, so it is skipped.
        for (const auto& entry : fs::directory_iterator(rundir_)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            members.emplace_back(entry.path().filename().string(), std::move(data));
        }
        fs::create_directories(zip.parent_path());
        // The zip is written as NAME.zip.part and then renamed within the same directory, so
        // readers see either no archive or a whole one.
        const fs::path part = zip.string() + ".part";
        tesmar::testsupport::write_zip_members(part, members);
        fs::rename(part, zip);
    }

private:
    void log(const char* logger, const std::string& message) { lg::getLogger(logger).info(message); }

    // The current size of the task log, or 0 while the file does not exist yet.
    std::uintmax_t offset() const {
        std::error_code ec;
        auto n = fs::file_size(log_path_, ec);
        return ec ? 0 : n;
    }

    Json suite_record(const std::string& result) const {
        Json s = Json::object();
        s["name"] = o_.name;
        s["result"] = result;
        s["starttime"] = starttime_;
        // stoptime stays null until run has set it before stop_testsuite.
        s["stoptime"] = stoptime_.empty() ? Json() : Json(stoptime_);
        return s;
    }

    // For a running section, result, stoptime and runtime are null and the log size is -1; stopped
    // sections carry real values.
    Json section_json(const Section& s, bool stopped) const {
        Json j = Json::object();
        j["id"] = s.id;
        j["section_id"] = s.section_id;
        j["name"] = s.name;
        j["type"] = s.type;
        j["parent"] = s.parent ? Json(*s.parent) : Json();
        j["parents"] = s.parents;
        j["result"] = stopped ? Json(s.result) : Json();
        j["starttime"] = s.starttime;
        j["stoptime"] = stopped ? Json(s.stoptime) : Json();
        j["runtime"] = stopped ? Json(s.runtime) : Json();
        Json logs = Json::object();
        logs["file"] = "TaskLog.Task-1";
        logs["begin"] = s.begin;
        logs["size"] = stopped ? Json(s.size) : Json(-1);
        j["logs"] = logs;
        j["description"] = s.type + " " + s.name + " of the simulated job";
        j["xref"] = Json{{"file", "jobsim_script.py"}, {"line", 10 + s.id}};
        return j;
    }

    template <class Body>
    int run_section(const std::string& type, const std::string& name, std::optional<int> parent, Body body) {
        Section s;
        // The id is chosen before the push, from the count of sections so far, so ids follow start
        // order: with 2 steps, tc_1 is 1, its steps are 2 and 3, and tc_2 is 4.
        s.id = static_cast<int>(sections_.size()) + 1;
        s.section_id = name;
        s.name = name;
        s.type = type;
        s.parent = parent;
        // The chain is copied from the parent and extended, and the parent lists the new child
        // before the child is stored.
        if (parent) {
            s.parents = sections_[static_cast<std::size_t>(*parent - 1)].parents;
            s.parents.push_back(*parent);
            sections_[static_cast<std::size_t>(*parent - 1)].children.push_back(s.id);
        }
        const char* logger = type == "Testcase" ? "tesmar.jobsim.testcase" : "tesmar.jobsim.step";
        pace_.step();
        const auto started = std::chrono::steady_clock::now();
        s.starttime = now_text();
        // begin is taken before the banner lines, so the section's range includes its own header.
        s.begin = offset();
        sections_.push_back(s);
        log(logger, "+------------------------------------------------------------------------------+");
        log(logger, "Starting " + type + " " + name);
        reporter_.event(Json{{"event", "start_section"}, {"section", section_json(s, false)}});
        for (int i = 1; i <= o_.lines; ++i) {
            pace_.step();
            log(logger, name + ": working, line " + std::to_string(i) + " of " + std::to_string(o_.lines));
        }
        // Steps pass nullptr as the body, so they run no nested sections.
        if constexpr (!std::is_same_v<Body, std::nullptr_t>) body(s.id);
        pace_.step();
        // The body pushes more sections, which may reallocate sections_, so the entry is looked up
        // again by index rather than through an earlier reference.
        Section& done = sections_[static_cast<std::size_t>(s.id - 1)];
        // A testcase fails with any of its steps, so the summary (which counts testcases) agrees
        // with the sections.
        const bool step_failed = std::any_of(done.children.begin(), done.children.end(),
            [&](int c) { return sections_[static_cast<std::size_t>(c - 1)].result == "failed"; });
        // A section fails when its id is a multiple of 5 or any of its children failed.
        done.result = (done.id % 5 == 0 || step_failed) ? "failed" : "passed";
        if (done.result == "failed") ++failed_;
        log(logger, "The result of " + type + " " + name + " is => " + (done.result == "failed" ? "FAILED" : "PASSED"));
        done.stoptime = now_text();
        done.runtime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The size covers everything logged since begin, nested steps' lines included.
        done.size = offset() - done.begin;
        reporter_.event(Json{{"event", "stop_section"}, {"section", section_json(done, true)}});
        return s.id;
    }

    // Builds the nested form used in results.json, recursing into children; a section with no
    // children gets no "sections" key.
    Json element(const Section& s) const {
        Json el = Json::object();
        el["type"] = s.type;
        el["id"] = s.section_id;
        el["name"] = s.name;
        el["starttime"] = s.starttime;
        el["stoptime"] = s.stoptime;
        el["runtime"] = s.runtime;
        el["description"] = s.type + " " + s.name + " of the simulated job";
        el["result"] = Json{{"value", s.result}};
        el["logs"] = Json{{"file", "TaskLog.Task-1"}, {"begin", s.begin}, {"size", s.size}};
        el["xref"] = Json{{"file", "jobsim_script.py"}, {"line", 10 + s.id}};
        Json children = Json::array();
        for (int c : s.children) children.push_back(element(sections_[static_cast<std::size_t>(c - 1)]));
        if (!children.empty()) el["sections"] = children;
        return el;
    }

    // Counts only root testcases; the other counters stay 0. With 2 passed and 1 failed,
    // success_rate is 2 * 100 / 3 ≈ 66.67 and total is 3.
    Json summary() const {
        int passed = 0;
        int failed = 0;
        for (int r : roots_) (sections_[static_cast<std::size_t>(r - 1)].result == "failed" ? failed : passed) += 1;
        Json s = Json::object();
        for (const char* k : {"passed", "passx", "failed", "skipped", "unknown", "blocked", "aborted", "errored", "never_run"}) s[k] = 0;
        s["passed"] = passed;
        s["failed"] = failed;
        const int total = passed + failed;
        s["success_rate"] = total == 0 ? 0.0 : passed * 100.0 / total;
        s["total"] = total;
        return s;
    }

    // A version 3 document with a single task holding all root sections; the report's start and
    // stop times get an explicit "+00:00".
    Json document() const {
        Json tasks = Json::array();
        Json task = Json::object();
        task["type"] = "Task";
        task["id"] = "Task-1";
        task["name"] = o_.name;
        task["testscript"] = "jobsim_script.py";
        task["script_type"] = "aetest";
        task["logfile"] = "TaskLog.Task-1";
        task["starttime"] = starttime_;
        task["stoptime"] = stoptime_;
        task["runtime"] = runtime_;
        task["plugins"] = Json{{"pre", Json::array()}, {"post", Json::array()}};
        Json sections = Json::array();
        for (int r : roots_) sections.push_back(element(sections_[static_cast<std::size_t>(r - 1)]));
        task["sections"] = sections;
        task["summary"] = summary();
        tasks.push_back(task);

        Json rep = Json::object();
        rep["name"] = o_.name;
        rep["suite_name"] = o_.name + " suite";
        rep["id"] = o_.name;
        rep["submitter"] = "jobsim";
        rep["user"] = "jobsim";
        rep["host"] = host_;
        rep["starttime"] = starttime_ + "+00:00";
        rep["stoptime"] = stoptime_ + "+00:00";
        rep["runtime"] = runtime_;
        rep["totaltasks"] = 1;
        rep["extra"] = Json{{"testbed", "sim-tb"}};
        rep["summary"] = summary();
        rep["plugins"] = Json{{"pre", Json::array()}, {"post", Json::array()}};
        rep["tasks"] = tasks;
        Json doc = Json::object();
        doc["version"] = 3;
        doc["report"] = rep;
        return doc;
    }

    const Options& o_;
    fs::path rundir_;
    Reporter& reporter_;
    Pace& pace_;
    fs::path log_path_;
    std::shared_ptr<tesmar::log::norvane::TaskLogHandler> handler_;
    std::vector<Section> sections_;
    std::vector<int> roots_;
    int failed_ = 0;
    std::string starttime_;
    std::string stoptime_;
    double runtime_ = 0;
    std::string host_ = [] {
        // The zeroed buffer and the length one short of its size make sure the name ends with a
        // null.
        char buf[256] = {};
        ::gethostname(buf, sizeof buf - 1);
        return std::string(buf);
    }();
};

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const Options o = parse(argc, argv);
    // Absolute paths let the socket address and the archive path stay correct whatever the working
    // directory is.
    const fs::path rundir = fs::absolute(o.root) / "runinfo" / o.name;
    const fs::path zip = fs::absolute(o.root) / "archive" / (o.name + ".zip");
    fs::create_directories(rundir);
    // A socket left by an earlier run would make bind fail.
    fs::remove(rundir / "reporter.sock");
    {
        std::ofstream(rundir / "job.env") << "JOB_NAME=" << o.name << "\nTESTBED=sim-tb\n";
    }
    Reporter reporter(rundir / "reporter.sock");
    Pace pace(o);
    // The first output line appears only after the reporter is listening, so whoever reads it can
    // connect at once.
    std::cout << rundir.string() << std::endl;

    if (o.wait_subscriber) reporter.wait_for_subscriber();
    // The job, and with it the task log handler, is created only after the optional wait for a
    // subscriber.
    Job job(o, rundir, reporter, pace);
    job.run();
    if (o.archive) {
        // The delay separates stop_testsuite from the archive's appearance, so a viewer sees the
        // job as finished before its zip exists.
        std::this_thread::sleep_for(std::chrono::milliseconds(o.archive_delay_ms));
        job.write_archive(zip);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(o.linger_ms));
    // Subscribers stay connected through the linger period and are closed before "done" is
    // printed.
    reporter.shut();
    std::cout << "done" << std::endl;
    return 0;
}
