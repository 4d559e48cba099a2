// The live view channel: a Socket.IO namespace "/liveview" on the viewer's web application
// that relays a running job's reporter events to every browser, tails and reads the job's
// run-directory files on each browser's command, and hands the finished job's archive over to
// the catalog.
//
// Browser commands (event "liveview", {"cmd": ..., "data": ...}): "tasklog", "section_log",
// "files", "readfile", "get_testsuite", "stop_tailing". Server events: "liveview" (replies to
// one client, section updates to all) and "terminate" (to all, at the end of the test-suite).
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/async.hpp"
#include "platform/web/web.hpp"
#include "tesmar/log/commands/run_info_file_handler.hpp"
#include "tesmar/log/commands/liveview_core/tail_table.hpp"
#include "tesmar/log/commands/parser/live/live.hpp"
#include "tesmar/reporter/reporter.hpp"

namespace platform::socketio {
class Server;
}

namespace tesmar::log::commands::liveview_core {

using Value = nlohmann::ordered_json;
template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

inline constexpr std::string_view LOGGER_NAME = "tesmar.log.commands._liveview_core";
inline constexpr std::string_view NAMESPACE = "/liveview";
inline constexpr std::string_view DEFAULT_TASKLOG = "TaskLog.Task-1";
// The hand-over's tries for the finished job's archive, one pause apart.
inline constexpr int ARCHIVE_TRIES = 90;
inline constexpr std::chrono::milliseconds ARCHIVE_PAUSE{1000};
// Tests only: shortens the pause between the hand-over's tries (milliseconds).
inline constexpr std::string_view ARCHIVE_PAUSE_ENV_VAR = "TESMAR_TEST_ARCHIVE_PAUSE_MS";
// Tests only: lowers the bound on the bytes waiting to be sent to all clients together.
inline constexpr std::string_view OUTGOING_LIMIT_ENV_VAR = "TESMAR_TEST_MAX_OUTGOING_BYTES";
inline constexpr std::chrono::seconds FILES_INTERVAL{10};
// The most one message to a client carries. A read of a section log that would be larger is
// answered with its first part (whole lines where it can), MESSAGE_CUT_MARKER and the extra key
// "cut": true; the rest is read by pages ("offset"/"limit").
inline constexpr std::size_t MAX_MESSAGE_BYTES = 16 * 1024 * 1024;
inline constexpr std::string_view MESSAGE_CUT_MARKER =
    "[... cut here: the rest is more than one message carries; read it by offset and limit]";
// Tails one client may run at once (each is a `tail` child with its pipes).
inline constexpr std::size_t MAX_TAILS_PER_CLIENT = 64;

// What the live channel needs of the base web server it is attached beside.
class LiveHost {
public:
    virtual ~LiveHost() = default;
    // Registers a finished archive in the catalog; returns its result id.
    virtual std::string add_archive(const std::filesystem::path& archive) = 0;
    // Keeps the finished job's result id (read by the "/results" route).
    virtual void set_res_uuid(std::string result_id) = 0;
    // Closes the base server's `archive` when it has one; true when it did.
    virtual bool close_archive() = 0;
};

struct LiveOptions {
    LiveOptions() {}
    std::filesystem::path runinfo_dir;
    bool keep_alive = false;
    // Origins accepted besides the viewer's own.
    std::vector<std::string> allowed_origins;
};

// The run-directory file a hand-over looks for: `name`.zip at any depth under `archive_dir`,
// matched literally (first in sorted path order). nullopt when there is none (or the directory
// is missing or unreadable).
std::optional<std::filesystem::path> find_finished_archive(const std::filesystem::path& archive_dir,
                                                           const std::string& name);

class LiveViewSIO {
public:
    // Static mode (empty runinfo_dir): nothing is set up. Live mode: the run directory's file
    // access, the section handler, the table of tails, the Socket.IO server attached to `app`
    // with its handlers in NAMESPACE, and the start-up and clean-up hooks appended to `app`.
    LiveViewSIO(platform::web::Application& app, LiveHost& host, LiveOptions options = {});
    ~LiveViewSIO();
    LiveViewSIO(const LiveViewSIO&) = delete;
    LiveViewSIO& operator=(const LiveViewSIO&) = delete;

    bool live() const { return sio != nullptr; }

    std::filesystem::path runinfo_dir;
    bool keep_alive = false;
    std::unique_ptr<archive::RunInfoFileHandler> runinfo_handler;
    std::unique_ptr<parser::live::SectionHandler> section_handler;
    TailTable tailing_records;
    std::unique_ptr<platform::socketio::Server> sio;
    std::unique_ptr<reporter::ReportClient> reportclient;

    // Commands and events.
    Awaitable<void> liveview_tasklog(std::string sid, Value message);
    Awaitable<void> unsubscribe_and_disconnect();
    Awaitable<void> connect_and_subscribe();
    Awaitable<void> print_section(Value section);
    Awaitable<void> liveview_section_log(std::string sid, Value message);
    Awaitable<void> liveview_files(std::string sid, Value message);
    Awaitable<void> liveview_readfile(std::string sid, Value message);
    void _start_tailing(const std::string& sid, const std::string& name, const std::string& event_name);
    Awaitable<void> liveview_stop_tailing(std::string sid, Value message);
    // The record taken out, or nullopt (the table is left alone) when no stop was asked.
    std::optional<TailRecord> _check_stop(const std::string& sid, const std::string& name, const std::string& event_name);
    Awaitable<Value> get_testsuite_impl();
    Awaitable<void> liveview_get_testsuite(std::string sid, Value message);
    Awaitable<void> liveview(std::string sid, Value message);
    Awaitable<void> disconnect_request(std::string sid);
    Awaitable<void> connect(std::string sid);
    // Ends the client's tails and files loops and drops its records.
    void disconnect(const std::string& sid);

    // The pause between the hand-over's tries (ARCHIVE_PAUSE unless a test shortens it).
    std::chrono::milliseconds archive_pause = ARCHIVE_PAUSE;

private:
    // A tail that follows its file, by the key of its record.
    struct RunningTail {
        archive::LiveTail* tail;
        std::string event_name;
        std::string name;
    };
    struct Client {
        std::vector<RunningTail> tails;  // in the order they started
        std::size_t tail_count = 0;      // tail commands under way, set-up included
        bool files_loop = false;         // its files loop runs
        platform::async::Event left;     // set when it leaves or serving ends: ends its sleeps
    };
    Awaitable<void> liveview_event(std::string sid, Value args);
    Awaitable<void> emit_to(const std::string& sid, Value message);
    Awaitable<void> tail_file(std::string sid, Value message, std::string event_name, std::string name_key);
    // One tail from its set-up to its end: its slot and record, the "tail_start" reply (with
    // `filename`), then one reply per chunk (made by `reply_of`) until its stop or its end.
    // `where` gives the file and its start, or throws when the tail cannot start. `on_stop`
    // gets each record its stop takes out. False when the client is gone at the end.
    struct TailPlan {
        std::string event_name;
        std::string name;
        Value filename;
        std::function<std::pair<std::string, std::int64_t>()> where;
        std::function<Value(std::string chunk)> reply_of;
        std::function<void(const TailRecord& stopped)> on_stop;
    };
    Awaitable<bool> run_tail(std::string sid, TailPlan plan);
    // A tail that could not start: logged, its record dropped, the failure thrown on.
    [[noreturn]] void _tail_setup_failed(const std::string& sid, const std::string& event_name, const std::string& name,
                                         std::exception_ptr failure);
    // A running tail, known to its client and to the server for as long as its handler runs.
    struct TailRegistration {
        TailRegistration(LiveViewSIO& owner, std::string sid, archive::LiveTail* tail, std::string event_name,
                         std::string name);
        ~TailRegistration();
        TailRegistration(const TailRegistration&) = delete;
        TailRegistration& operator=(const TailRegistration&) = delete;
        LiveViewSIO& owner;
        std::string sid;
        archive::LiveTail* tail;
    };
    // One of the client's places for a tail, held from before its record is entered until its
    // handler ends; throws when the client already holds MAX_TAILS_PER_CLIENT.
    struct TailSlot {
        TailSlot(LiveViewSIO& owner, std::string sid);
        ~TailSlot();
        TailSlot(const TailSlot&) = delete;
        TailSlot& operator=(const TailSlot&) = delete;
        LiveViewSIO& owner;
        std::string sid;
    };
    // A name of the run directory for the tail: a relative name checked inside it, or an
    // absolute one inside it made relative.
    std::string tail_name(const Value& name) const;
    // Sleeps d; false when the sleep was cancelled (the client left or serving ends).
    Awaitable<bool> sleep_for(const std::string& sid, std::chrono::milliseconds d);
    bool gone(const std::string& sid) const;
    void stop_everything();

    platform::web::Application* app_ = nullptr;
    LiveHost* host_ = nullptr;
    std::map<std::string, Client> clients_;
    std::set<archive::LiveTail*> all_tails_;
    platform::async::Event stopping_;  // set when serving ends: cuts the hand-over's pause short
    bool closing_ = false;
};

}  // namespace tesmar::log::commands::liveview_core
