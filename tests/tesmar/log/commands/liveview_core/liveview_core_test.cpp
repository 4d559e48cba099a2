// The live channel's own state: the table of tails, the reporter's stop events flagging section
// tails, the hand-over's archive search and registration. (Replies to clients are tested end
// to end, with real Socket.IO clients, under tests/e2e.)
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "platform/fs/fs.hpp"
#include "platform/socketio/socketio.hpp"
#include "platform/web/web.hpp"
#include "tesmar/log/commands/liveview_core/liveview_core.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tesmar::log::commands::liveview_core;
using platform::async::run_sync;

// A temporary directory removed with all its contents when the test ends.
struct Scratch {
    fs::path dir = platform::fs::make_temp_dir("tesmar-liveview-test.");
    ~Scratch() { fs::remove_all(dir); }
};

// Records each archive handed to it and each result id set. It answers every add_archive with the
// same id, so the test can look for it.
struct FakeHost : LiveHost {
    std::vector<fs::path> added;
    std::vector<std::string> ids;
    std::string add_archive(const fs::path& archive) override {
        added.push_back(archive);
        return "LOG0000003";
    }
    void set_res_uuid(std::string result_id) override { ids.push_back(std::move(result_id)); }
    bool close_archive() override { return false; }
};

// Makes a file holding a few bytes, creating its parent directories.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "zip";
}

// Members start in declaration order: rundir needs scratch, and live takes app and host, which
// must already exist. Under scratch the run directory is runinfo/job-42, and scratch/archive is
// where the hand-over test puts the archive.
struct Live {
    Scratch scratch;
    fs::path rundir = scratch.dir / "runinfo" / "job-42";
    platform::web::Application app;
    FakeHost host;
    std::unique_ptr<LiveViewSIO> live;
    explicit Live(bool keep_alive = false) {
        fs::create_directories(rundir);
        LiveOptions options;
        options.runinfo_dir = rundir;
        options.keep_alive = keep_alive;
        live = std::make_unique<LiveViewSIO>(app, host, options);
        // The report client is replaced by one on a socket inside the run directory.
        live->reportclient = std::make_unique<tesmar::reporter::ReportClient>((rundir / "reporter.sock").string());
        // One millisecond between archive searches keeps the waiting case of the last test short.
        live->archive_pause = std::chrono::milliseconds(1);
    }
};

// A stop_section event for the given section id; flagged tails copy its section into their data.
Value stop_event(int id) {
    Value e = Value::parse(R"({"event":"stop_section","section":{"result":"passed","stoptime":"t",
        "logs":{"file":"TaskLog.Task-1","begin":0,"size":10}}})");
    e["section"]["id"] = id;
    return e;
}

// Without a runinfo directory the channel stays static. keep_alive is dropped even when asked for,
// and no server, handler or application hooks are made.
TEST(LiveViewSIO, StaticModeSetsNothingUp) {
    platform::web::Application app;
    FakeHost host;
    LiveOptions options;
    options.keep_alive = true;
    LiveViewSIO live(app, host, options);
    EXPECT_FALSE(live.live());
    EXPECT_EQ(live.sio, nullptr);
    EXPECT_EQ(live.runinfo_handler, nullptr);
    EXPECT_FALSE(live.keep_alive);
    EXPECT_TRUE(app.on_startup.empty());
    EXPECT_TRUE(app.on_cleanup.empty());
}

// With a runinfo directory the reporter handler uses reporter.sock inside it. The hook counts are
// compared with a bare application that has only the server attached, so the channel adds exactly
// one startup and one cleanup hook.
TEST(LiveViewSIO, LiveModeHooksAndAttributes) {
    Live l(true);
    EXPECT_TRUE(l.live->live());
    EXPECT_TRUE(l.live->keep_alive);
    EXPECT_EQ(l.live->runinfo_dir, l.rundir);
    EXPECT_EQ(l.live->runinfo_handler->socketpath, (l.rundir / "reporter.sock").string());
    // The channel's two hooks come behind what the Socket.IO server attaches.
    platform::web::Application bare;
    platform::socketio::Server sio;
    sio.attach(bare);
    EXPECT_EQ(l.app.on_startup.size(), bare.on_startup.size() + 1);
    EXPECT_EQ(l.app.on_cleanup.size(), bare.on_cleanup.size() + 1);
    EXPECT_EQ(l.live->tailing_records.to_value(), Value::object());
}

// Records are kept by kind, then name, then client id.
TEST(LiveViewSIO, TableOfTails) {
    Live l;
    LiveViewSIO& live = *l.live;
    live._start_tailing("A", "TaskLog.Task-1", "tasklog");
    live._start_tailing("B", "TaskLog.Task-1", "tasklog");
    EXPECT_EQ(live.tailing_records.to_value().dump(),
              R"({"tasklog":{"TaskLog.Task-1":{"A":{"stop_tailing":false},"B":{"stop_tailing":false}}}})");
    // An unflagged record checks as false.
    EXPECT_FALSE(live._check_stop("A", "TaskLog.Task-1", "tasklog"));
    EXPECT_FALSE(live._check_stop("A", "other", "readfile"));
    EXPECT_FALSE(live.tailing_records.to_value().contains("readfile")) << "a check creates nothing";

    // Stops that change nothing: no data, empty data, other kinds, a name that is no text.
    for (const char* bad : {R"({"cmd":"stop_tailing"})", R"({"cmd":"stop_tailing","data":null})",
                            R"({"cmd":"stop_tailing","data":{}})", R"({"cmd":"stop_tailing","data":"x"})",
                            R"({"cmd":"stop_tailing","data":{"event_name":"tasklog"}})",
                            R"({"cmd":"stop_tailing","data":{"event_name":"readfile","name":"TaskLog.Task-1"}})",
                            R"({"cmd":"stop_tailing","data":{"event_name":"tasklog","name":1}})"}) {
        // Each stop that misses its target must leave the table exactly as it was.
        const std::string before = live.tailing_records.to_value().dump();
        run_sync(live.liveview_stop_tailing("A", Value::parse(bad)));
        EXPECT_EQ(live.tailing_records.to_value().dump(), before) << bad;
    }
    // The sender's own record only.
    run_sync(live.liveview_stop_tailing("B", Value::parse(R"({"data":{"event_name":"tasklog","name":"TaskLog.Task-1"}})")));
    EXPECT_FALSE(live._check_stop("A", "TaskLog.Task-1", "tasklog"));
    // A flagged record is handed back and taken out of the table, so only A remains.
    std::optional<TailRecord> taken = live._check_stop("B", "TaskLog.Task-1", "tasklog");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->to_value().dump(), R"({"stop_tailing":true})");
    EXPECT_EQ(live.tailing_records.to_value().dump(), R"({"tasklog":{"TaskLog.Task-1":{"A":{"stop_tailing":false}}}})");

    // Entering again replaces a flagged record.
    run_sync(live.liveview_stop_tailing("A", Value::parse(R"({"data":{"event_name":"tasklog","name":"TaskLog.Task-1"}})")));
    // Starting again over a flagged record writes a fresh, unflagged one.
    live._start_tailing("A", "TaskLog.Task-1", "tasklog");
    EXPECT_FALSE(live._check_stop("A", "TaskLog.Task-1", "tasklog"));

    // A client that leaves takes its records with it.
    live._start_tailing("A", "3", "section_log");
    live._start_tailing("B", "3", "section_log");
    // After A leaves, the name with no clients stays as an empty object rather than being removed.
    live.disconnect("A");
    EXPECT_EQ(live.tailing_records.to_value().dump(),
              R"({"tasklog":{"TaskLog.Task-1":{}},"section_log":{"3":{"B":{"stop_tailing":false}}}})");
}

TEST(LiveViewSIO, StopEventsFlagEveryClientsSectionTailOfThatSection) {
    Live l;
    LiveViewSIO& live = *l.live;
    run_sync(live.print_section(stop_event(2)));
    EXPECT_EQ(live.tailing_records.to_value(), Value::object()) << "no table is created";

    live._start_tailing("A", "2", "section_log");
    live._start_tailing("B", "2", "section_log");
    live._start_tailing("A", "5", "section_log");
    live._start_tailing("A", "2", "tasklog");
    live._start_tailing("A", "2", "readfile");
    // Only section_log records under that id are flagged, for every client, each with the section
    // data. The id arrives as the number 2 and is stored as the text "2".
    run_sync(live.print_section(stop_event(2)));
    const Value tails = live.tailing_records.to_value().at("section_log").at("2");
    for (const char* sid : {"A", "B"}) {
        EXPECT_EQ(tails.at(sid).at("stop_tailing"), true) << sid;
        EXPECT_EQ(tails.at(sid).at("data").at("id"), "2");
        EXPECT_EQ(tails.at(sid).at("data").at("result"), "passed");
    }
    EXPECT_EQ(live.tailing_records.to_value().at("section_log").at("5").at("A").dump(), R"({"stop_tailing":false})");
    EXPECT_EQ(live.tailing_records.to_value().at("tasklog").at("2").at("A").dump(), R"({"stop_tailing":false})");
    EXPECT_EQ(live.tailing_records.to_value().at("readfile").at("2").at("A").dump(), R"({"stop_tailing":false})");

    Value start = stop_event(5);
    start["event"] = "start_section";
    // A start_section event flags nothing.
    run_sync(live.print_section(start));
    EXPECT_EQ(live.tailing_records.to_value().at("section_log").at("5").at("A").dump(), R"({"stop_tailing":false})");
}

// Only a regular file named exactly name.zip counts; longer names, a .part suffix, a prefix and a
// directory of that name are passed over. The search goes into subdirectories, and with matches
// under b and deep/er the one under b is returned. The name is matched literally, not as a
// pattern.
TEST(LiveViewSIO, HandOverFindsTheArchiveByItsExactName) {
    Scratch s;
    const fs::path archive = s.dir / "archive";
    EXPECT_FALSE(find_finished_archive(archive, "job-42")) << "no directory";
    touch(archive / "job-421.zip");
    touch(archive / "job-42.zip.part");
    touch(archive / "x" / "ajob-42.zip");
    fs::create_directories(archive / "job-42.zip");  // a directory of that name is no archive
    EXPECT_FALSE(find_finished_archive(archive, "job-42"));
    touch(archive / "deep" / "er" / "job-42.zip");
    EXPECT_EQ(find_finished_archive(archive, "job-42"), archive / "deep" / "er" / "job-42.zip");
    touch(archive / "b" / "job-42.zip");
    EXPECT_EQ(find_finished_archive(archive, "job-42"), archive / "b" / "job-42.zip");
    EXPECT_FALSE(find_finished_archive(archive, "job-4*"));
}

// Without keep_alive the end of the suite starts no search. With it, the archive found is added to
// the host, and the id the host returns is set as the result id. With no archive the search gives
// up after at least 90 ms of tries.
TEST(LiveViewSIO, EndOfTheTestSuiteRegistersTheArchiveWithKeepAlive) {
    const Value end = Value::parse(R"({"event":"stop_testsuite","testsuite":{"name":"job-42","result":"passed"}})");
    {
        Live l(false);
        touch(l.scratch.dir / "archive" / "job-42.zip");
        run_sync(l.live->print_section(end));
        EXPECT_TRUE(l.host.added.empty()) << "without keep_alive nothing is looked for";
        EXPECT_TRUE(l.host.ids.empty());
    }
    {
        Live l(true);
        touch(l.scratch.dir / "archive" / "job-42.zip");
        run_sync(l.live->print_section(end));
        ASSERT_EQ(l.host.added.size(), 1u);
        EXPECT_EQ(l.host.added[0], l.scratch.dir / "archive" / "job-42.zip");
        EXPECT_EQ(l.host.ids, std::vector<std::string>{"LOG0000003"});
    }
    {
        Live l(true);
        const auto started = std::chrono::steady_clock::now();
        run_sync(l.live->print_section(end));
        EXPECT_TRUE(l.host.added.empty());
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90)) << "90 tries, one pause each";
    }
}

}  // namespace
