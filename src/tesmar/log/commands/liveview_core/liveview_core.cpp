/*
 * Serves a test run's live view over socket.io. The constructor attaches a server to the web
 * application only when a run directory is given. The startup hook then connects the reporter
 * client; its section events are parsed and broadcast, and at the suite's end a search for the
 * finished archive is followed by a "terminate" broadcast. Browser commands arrive as "liveview"
 * events and are dispatched by "cmd" to handlers that tail files, read section logs, list files or
 * fetch the test suite, and a failure becomes an "error" reply. Running tails are tracked in three
 * places that must stay in step: per-client state in clients_, the all_tails_ set, and
 * tailing_records, where stop requests are marked and taken up at a tail's next chunk.
 */
#include "tesmar/log/commands/liveview_core/liveview_core.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "platform/fs/fs.hpp"
#include "platform/logging/logging.hpp"
#include "platform/socketio/engineio.hpp"
#include "platform/socketio/socketio.hpp"
#include "platform/text/str.hpp"
#include "platform/text/text.hpp"

namespace tesmar::log::commands::liveview_core {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

platform::logging::Logger& logger() { return platform::logging::getLogger(LOGGER_NAME); }

// The failure's kind and text, as the debug log keeps it.
std::string trace_of(const std::exception& e) {
    int status = 0;
    // The demangled name is a buffer the runtime allocates, hence the std::free below; status 0
    // means demangling succeeded.
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    // When demangling fails the raw type name is used instead, so the kind is never empty.
    std::string kind = status == 0 && name != nullptr ? name : typeid(e).name();
    std::free(name);
    return fmt::format("Traceback (most recent call last):\n{}: {}", kind, e.what());
}

// Only an asio operation_aborted error counts as cancellation; any other failure, including one
// not derived from std::exception, gives false. `failure` must hold an exception, as rethrowing an
// empty pointer is not allowed.
bool is_cancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// A fresh reply holding only "cmd"; callers add "data" and any other keys before emitting.
Value message(std::string_view cmd) {
    Value m = Value::object();
    m["cmd"] = cmd;
    return m;
}

// Lets handlers probe input of any shape without throwing: a non-object or a missing key both give
// nullptr.
const Value* find(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A key that is missing and a key set to null both count as not given.
bool absent_or_null(const Value& object, std::string_view key) {
    const Value* v = find(object, key);
    return v == nullptr || v->is_null();
}

// A byte position from the browser: a non-negative integer, before it reaches a seek or `tail`.
std::int64_t byte_position(const Value* v, std::string_view what) {
    if (v == nullptr || v->is_null()) throw platform::TypeError(fmt::format("{} is not provided", what));
    // Unsigned values are checked first because they can exceed the signed range: 2^63 is refused
    // as too large instead of wrapping negative.
    if (v->is_number_unsigned()) {
        if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            throw platform::ValueError(fmt::format("{} is too large", what));
        }
        return static_cast<std::int64_t>(v->get<std::uint64_t>());
    }
    // Floats, strings and booleans are refused with a TypeError; a negative integer such as -1
    // reaches the check below and is refused with a ValueError.
    if (!v->is_number_integer()) throw platform::TypeError(fmt::format("{} must be an integer, not {}", what, v->dump()));
    const std::int64_t n = v->get<std::int64_t>();
    if (n < 0) throw platform::ValueError(fmt::format("{} must not be negative, not {}", what, n));
    return n;
}

// Bytes of one byte of text once written in a JSON string.
std::size_t json_size(unsigned char c) {
    // The quote, the backslash and the five control characters with short escapes take two bytes
    // each, as in "\n".
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
    return c < 0x20 ? 6 : 1;
}

// Cuts `text` so that it takes at most `budget` bytes as a JSON string: after its last whole
// line that fits, or, when not even one line does, at the last character that fits. True when
// something was cut.
bool cut_to_fit(std::string& text, std::size_t budget) {
    // Example with budget 4 and text "ab\ncd\n": a, b and the escaped newline fill exactly 4 bytes
    // and "c" does not fit, so fits becomes 3; the newline search finds position 2 and the text
    // becomes "ab\n".
    std::size_t size = 0;
    std::size_t fits = 0;  // bytes of the longest prefix within the budget
    for (; fits < text.size(); ++fits) {
        const std::size_t one = json_size(static_cast<unsigned char>(text[fits]));
        if (size + one > budget) break;
        size += one;
    }
    // The whole text fits and nothing is cut.
    if (fits == text.size()) return false;
    // The fits == 0 test avoids searching from position -1; otherwise the search looks only inside
    // the prefix that fits.
    const std::size_t line_end = fits == 0 ? std::string::npos : text.rfind('\n', fits - 1);
    if (line_end != std::string::npos) {
        fits = line_end + 1;
    } else {
        while (fits > 0 && (static_cast<unsigned char>(text[fits]) & 0xC0) == 0x80) --fits;  // a whole character
    }
    text.resize(fits);
    return true;
}

// Ends a section-log reply whose text was cut: the marker on a line of its own, and the key.
void mark_cut(Value& reply) {
    // Requires "data" to hold a string already; get_ref throws for any other type.
    std::string& text = reply["data"].get_ref<std::string&>();
    // The newline puts the marker on a line of its own, even after a cut in mid-line.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += MESSAGE_CUT_MARKER;
    reply["cut"] = true;
}

std::int64_t integer(const Value& v, std::string_view what) {
    // Signed or unsigned JSON integers are accepted; floats, strings and booleans get a TypeError
    // naming the field.
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
    throw platform::TypeError(fmt::format("{} must be an integer, not {}", what, v.dump()));
}

}  // namespace

// Looks for a regular file named "<name>.zip" anywhere below archive_dir, skipping directories
// that cannot be read.
std::optional<fs::path> find_finished_archive(const fs::path& archive_dir, const std::string& name) {
    const std::string wanted = name + ".zip";
    std::vector<fs::path> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(archive_dir, fs::directory_options::skip_permission_denied, ec);
    // A missing or unreadable archive_dir, and any error during the walk, both count as "not
    // found", so the caller simply tries again later.
    if (ec) return std::nullopt;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        if (it->path().filename() == wanted && it->is_regular_file(ec)) found.push_back(it->path());
    }
    if (found.empty()) return std::nullopt;
    // With several matches the path that compares smallest is chosen, so repeated searches give
    // the same answer.
    return *std::min_element(found.begin(), found.end());
}

LiveViewSIO::LiveViewSIO(platform::web::Application& app, LiveHost& host, LiveOptions options)
    : app_(&app), host_(&host) {
    // Without a run directory, no socket.io server, handlers or hooks are set up, and the members
    // stay at their defaults.
    if (options.runinfo_dir.empty()) return;  // static mode: a plain web application

    runinfo_dir = options.runinfo_dir;
    keep_alive = options.keep_alive;
    runinfo_handler = std::make_unique<archive::RunInfoFileHandler>(runinfo_dir);
    section_handler = std::make_unique<parser::live::SectionHandler>();
    tailing_records = TailTable{};

    platform::socketio::Options sio_options;
    sio_options.allowed_origins = options.allowed_origins;
    // The queue limit comes from the environment as a decimal number; unset or empty leaves the
    // server's default.
    if (const char* limit = std::getenv(std::string(OUTGOING_LIMIT_ENV_VAR).c_str()); limit != nullptr && *limit != '\0') {
        sio_options.max_total_queued_bytes = std::strtoull(limit, nullptr, 10);
    }
    sio = std::make_unique<platform::socketio::Server>(sio_options);
    sio->attach(app);

    // The three server loggers are set ten above the root logger's level as it stands now; later
    // changes to the root level do not reach them.
    const int root_level = platform::logging::getLogger("").level();
    for (std::string_view name : {platform::web::LOGGER_NAME, platform::socketio::LOGGER_NAME, platform::engineio::LOGGER_NAME}) {
        platform::logging::getLogger(name).setLevel(root_level + 10);
    }

    if (const char* pause = std::getenv(std::string(ARCHIVE_PAUSE_ENV_VAR).c_str()); pause != nullptr && *pause != '\0') {
        // A negative pause is clamped to 0, and text atoi cannot read also gives 0, so tries then
        // follow one another without waiting.
        archive_pause = std::chrono::milliseconds(std::max(0, std::atoi(pause)));
    }

    // The hooks capture `this`, so this object must outlive the application's startup and cleanup
    // runs.
    app.on_startup.push_back([this](platform::web::Application&) { return connect_and_subscribe(); });
    app.on_cleanup.push_back([this](platform::web::Application&) { return unsubscribe_and_disconnect(); });

    const std::string nsp(NAMESPACE);
    // The arguments are moved, never copied: a copy of a deeply nested value recurses.
    sio->on(nsp, "liveview", [this](platform::socketio::Event& event) {
        return liveview_event(event.sid, std::move(event.args));
    });
    sio->on(nsp, "disconnect_request", [this](platform::socketio::Event& event) { return disconnect_request(event.sid); });
    sio->on_connect(nsp, [this](const std::string& sid, const platform::socketio::Handshake&) { return connect(sid); });
    // Cleanup is synchronous and needs no await; the coroutine only fits the server's handler
    // type.
    sio->on_disconnect(nsp, [this](const std::string& sid, const std::string&) -> Awaitable<void> {
        disconnect(sid);
        co_return;
    });
}

LiveViewSIO::~LiveViewSIO() { stop_everything(); }

// ---- hooks and connection events --------------------------------------------------------

Awaitable<void> LiveViewSIO::connect_and_subscribe() {
    // Resetting closing_, stopping_ and every client's "left" event undoes stop_everything, so
    // serving can start again after a cleanup.
    closing_ = false;
    stopping_.clear();
    for (auto& [sid, client] : clients_) client.left.clear();
    // A new reporter client on the run directory's socket; connect() completes before the
    // subscription loop is spawned.
    reportclient = std::make_unique<reporter::ReportClient>(runinfo_handler->socketpath);
    reportclient->connect();
    auto executor = co_await asio::this_coro::executor;
    // Each reporter event is handed to print_section, which broadcasts it and handles stops and
    // the suite's end.
    platform::async::spawn_detached(
        executor, reportclient->subscribe([this](Value event) { return print_section(std::move(event)); }),
        "reporter subscription", LOGGER_NAME);
    auto fetch = [this]() -> Awaitable<void> { co_await get_testsuite_impl(); };
    // The test suite is fetched once in the background and its result dropped; browsers get it
    // through get_testsuite.
    platform::async::spawn_detached(executor, fetch(), "test-suite fetch", LOGGER_NAME);
}

Awaitable<void> LiveViewSIO::unsubscribe_and_disconnect() {
    // Tails and waits are ended before the reporter client closes, so no handler keeps emitting
    // during cleanup.
    stop_everything();
    if (reportclient) {
        reportclient->subscribed = false;
        reportclient->close();
    }
    // close_archive() reports whether something was cleaned up; the debug line is written only
    // then.
    if (host_->close_archive()) logger().debug("Clean up unzipped archive file.");
    co_return;
}

Awaitable<void> LiveViewSIO::connect(std::string sid) {
    // try_emplace leaves an existing record for the same sid as it is.
    clients_.try_emplace(sid);
    Value greeting = message("connect_successfully");
    greeting["data"] = "Connected";
    co_await emit_to(sid, std::move(greeting));
}

// Only asks the server to disconnect; the state is removed by disconnect() when the server reports
// it.
Awaitable<void> LiveViewSIO::disconnect_request(std::string sid) { co_await sio->disconnect(sid); }

void LiveViewSIO::disconnect(const std::string& sid) {
    // A client that is gone keeps no tail, no files loop and no record.
    if (auto it = clients_.find(sid); it != clients_.end()) {
        // The tails are moved out and the client erased before they are stopped, so gone(sid) is
        // already true when their handlers wake and they leave without emitting.
        std::vector<RunningTail> tails = std::move(it->second.tails);
        // Wakes any sleep_for of this client, such as the files loop, before its record goes.
        it->second.left.set();
        clients_.erase(it);
        for (const RunningTail& running : tails) running.tail->stop();
    }
    // All records of this client go as well, for tails that never reached registration.
    tailing_records.forget_client(sid);
}

// While closing_ is set every client counts as gone, so all handlers wind down.
bool LiveViewSIO::gone(const std::string& sid) const { return closing_ || !clients_.contains(sid); }

void LiveViewSIO::stop_everything() {
    closing_ = true;
    // A copy is walked because a stopped tail's handler may unregister itself from all_tails_
    // while the loop runs.
    for (archive::LiveTail* tail : std::set<archive::LiveTail*>(all_tails_)) tail->stop();
    for (auto& [sid, client] : clients_) client.left.set();
    // Wakes print_section if it is waiting between archive searches.
    stopping_.set();
}

Awaitable<void> LiveViewSIO::emit_to(const std::string& sid, Value message) {
    co_await sio->emit("liveview", std::move(message), std::string(NAMESPACE), sid);
}

Awaitable<bool> LiveViewSIO::sleep_for(const std::string& sid, std::chrono::milliseconds d) {
    if (gone(sid)) co_return false;
    // The client is known to exist here, as gone() was just checked. wait_for gives true when
    // "left" is set, meaning the client left or serving ends.
    const bool woken = co_await clients_[sid].left.wait_for(d);
    // True only when the full interval passed and the client is still there; the files loop stops
    // on false.
    co_return !woken && !gone(sid);
}

// ---- reporter events and the hand-over ---------------------------------------------------

Awaitable<void> LiveViewSIO::print_section(Value section) {
    Value record = section_handler->parse_section(section);
    Value update = message("section");
    update["data"] = record;
    // Broadcast to every client in the namespace; no sid is given.
    co_await sio->emit("liveview", std::move(update), std::string(NAMESPACE));

    const Value& event = record.at("event");
    if (!event.is_string()) throw platform::TypeError("A section record's event must be text");
    // Any stop event of a section marks all tails of that section id, across every client, and
    // stores the record; each tail takes it up at its next chunk and uses it as the section's
    // final state.
    if (event.get<std::string>().starts_with("stop")) {
        const Value& id = record.at("id");
        TailTable::Records* tails = id.is_string() ? tailing_records.records("section_log", id.get<std::string>()) : nullptr;
        if (tails != nullptr) {
            for (auto& [sid, tail] : *tails) {
                tail.stop_tailing = true;
                tail.data = record;
            }
        }
    }

    // The suite's end is recognised from the raw reporter event, not from the parsed record.
    if (section.at("event") != "stop_testsuite") co_return;
    Value payload = Value::object();
    if (keep_alive) {
        fs::path run = runinfo_dir.lexically_normal();
        // A trailing separator leaves an empty file name; dropping it makes "run/" and "run" the
        // same directory.
        if (run.filename().empty()) run = run.parent_path();
        // Example: for runinfo_dir "/x/runinfo/run42/" the search is for "run42.zip" below
        // "/x/archive".
        const fs::path archive_dir = run.parent_path().parent_path() / "archive";
        const std::string name = run.filename().string();
        std::optional<fs::path> found;
        // Up to ARCHIVE_TRIES searches with archive_pause between them; stopping_ cuts a pause
        // short when serving ends.
        for (int attempt = 0; attempt < ARCHIVE_TRIES && !closing_; ++attempt) {
            found = find_finished_archive(archive_dir, name);
            if (found) break;
            co_await stopping_.wait_for(archive_pause);
        }
        // If serving ends before an archive is found, no terminate is sent, as no clients remain.
        if (closing_ && !found) co_return;  // serving ends: nobody is left to tell
        logger().info(found ? found->string() : "None");
        if (found) {
            logger().info(fmt::format("New archive generated at: {}", found->string()));
            // The archive is added to the host's catalog and becomes the current result, and its
            // id goes to the browsers.
            std::string result_id = host_->add_archive(*found);
            host_->set_res_uuid(result_id);
            logger().info(fmt::format("Result id is {}", result_id));
            payload["result_id"] = result_id;
        }
    }
    // terminate is sent with an empty payload when keep_alive is off or no archive was found.
    co_await sio->emit("terminate", std::move(payload), std::string(NAMESPACE));
    reportclient->close();
}

// ---- command dispatch and the test-suite -------------------------------------------------

Awaitable<void> LiveViewSIO::liveview_event(std::string sid, Value args) {
    // No payload at all fails before the dispatcher runs.
    if (!args.is_array() || args.empty()) throw platform::TypeError("liveview() missing 1 required positional argument: 'message'");
    co_await liveview(std::move(sid), std::move(args[0]));
}

namespace {

// The commands of the event "liveview", by their `cmd`.
using Command = Awaitable<void> (LiveViewSIO::*)(std::string, Value);
constexpr std::array<std::pair<std::string_view, Command>, 6> COMMANDS{{
    {"tasklog", &LiveViewSIO::liveview_tasklog},
    {"section_log", &LiveViewSIO::liveview_section_log},
    {"files", &LiveViewSIO::liveview_files},
    {"readfile", &LiveViewSIO::liveview_readfile},
    {"get_testsuite", &LiveViewSIO::liveview_get_testsuite},
    {"stop_tailing", &LiveViewSIO::liveview_stop_tailing},
}};

}  // namespace

Awaitable<void> LiveViewSIO::liveview(std::string sid, Value message_in) {
    // This check is outside the try below, so a non-mapping message gets no "error" reply.
    if (!message_in.is_object()) throw platform::TypeError("A liveview message must be a mapping");
    Value cmd;
    if (const Value* c = find(message_in, "cmd")) cmd = *c;

    // The failure is captured and handled after the try, because co_await may not appear inside a
    // catch handler.
    std::exception_ptr failure;
    try {
        // A missing "cmd" becomes null and counts as not provided, as does any value that is not
        // truthy.
        if (!platform::text::truthy(cmd)) {
            logger().debug("No cmd provided.");
            Value reply = message("error");
            reply["data"] = "No cmd provided.";
            co_await emit_to(sid, std::move(reply));
            co_return;
        }
        // Names are matched exactly; a cmd that is not text falls through to "not supported".
        if (cmd.is_string()) {
            for (const auto& [name, handler] : COMMANDS) {
                if (cmd.get_ref<const std::string&>() == name) co_return co_await (this->*handler)(sid, std::move(message_in));
            }
        }
        const std::string text = fmt::format("cmd {} is not supported.", platform::text::str(cmd));
        logger().debug(text);
        Value reply = message("error");
        reply["data"] = text;
        co_await emit_to(sid, std::move(reply));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancellation is passed on, so that shutting down a handler is not reported to the browser as
    // an error.
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    std::string what;
    std::string trace;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        what = e.what();
        trace = trace_of(e);
    } catch (...) {
        what = "unknown failure";
        trace = what;
    }
    const std::string msg = fmt::format("Encounter exception while handling cmd {}.", platform::text::str(cmd));
    logger().debug(msg);
    logger().debug(trace);
    Value reply = message("error");
    // The reply echoes the cmd as received, so the browser can tell which request failed.
    reply["received_cmd"] = cmd;
    reply["data"] = msg + " " + what;
    co_await emit_to(sid, std::move(reply));
}

Awaitable<Value> LiveViewSIO::get_testsuite_impl() {
    // Fails before the startup hook has connected the reporter.
    if (!reportclient) throw platform::OSError("The reporter client is not connected");
    const reporter::ReportClient& client = *reportclient;
    const parser::live::SectionHandler& handler = *section_handler;
    // Building the explorer and parsing both block, so both run on the worker pool. The captured
    // references stay valid because each task is awaited here.
    auto build = [&client] { return std::make_shared<reporter::Explorer>(client); };
    std::shared_ptr<reporter::Explorer> explorer = co_await platform::async::run_blocking(build);
    auto parse = [&handler, &explorer] { return handler.parse_testsuite(*explorer); };
    co_return co_await platform::async::run_blocking(parse);
}

Awaitable<void> LiveViewSIO::liveview_get_testsuite(std::string sid, Value) {
    Value sections = co_await get_testsuite_impl();
    Value data = Value::object();
    data["event"] = "get_testsuite";
    data["sections"] = std::move(sections);
    // The reply nests the sections under "data" together with an "event" of the same name.
    Value reply = message("get_testsuite");
    reply["data"] = std::move(data);
    co_await emit_to(sid, std::move(reply));
}

// ---- the table of tails ------------------------------------------------------------------

void LiveViewSIO::_start_tailing(const std::string& sid, const std::string& name, const std::string& event_name) {
    // The record is keyed by command, name and sid; the reporter and stop_tailing mark it to stop.
    tailing_records.enter(event_name, name, sid);
}

std::optional<TailRecord> LiveViewSIO::_check_stop(const std::string& sid, const std::string& name,
                                                   const std::string& event_name) {
    // Returns the record and removes it only when it was marked stopped; otherwise it stays and
    // nothing is returned.
    return tailing_records.take_if_stopped(event_name, name, sid);
}

Awaitable<void> LiveViewSIO::liveview_stop_tailing(std::string sid, Value message_in) {
    // Every failure is ignored: no reply, nothing changed.
    const Value* data = find(message_in, "data");
    // Any message of the wrong shape ends the command silently, as does an unknown record.
    if (data == nullptr || !data->is_object() || data->empty()) co_return;
    const Value* event_name = find(*data, "event_name");
    const Value* name = find(*data, "name");
    if (event_name == nullptr || name == nullptr || !event_name->is_string() || !name->is_string()) co_return;
    TailRecord* record = tailing_records.find(event_name->get<std::string>(), name->get<std::string>(), sid);
    if (record == nullptr) co_return;
    record->stop_tailing = true;
    // A tail that waits for text ends now, so that a stopped tail frees its place (and its
    // `tail` child) at once; it takes its record out as it would at its next chunk.
    if (auto it = clients_.find(sid); it != clients_.end()) {
        // Only the first matching tail of this client is stopped; the mark in the record covers
        // any other.
        for (const RunningTail& running : it->second.tails) {
            if (running.event_name == event_name->get<std::string>() && running.name == name->get<std::string>()) {
                running.tail->stop();
                break;
            }
        }
    }
}

// ---- task-log and file tails -------------------------------------------------------------

std::string LiveViewSIO::tail_name(const Value& name) const {
    // Tail names must be text; other JSON types are refused before any path is built.
    if (!name.is_string()) throw platform::TypeError(fmt::format("A file name must be text, not {}", name.dump()));
    const std::string text = name.get<std::string>();
    const fs::path given(text);
    if (!given.is_absolute()) {
        // A relative name is checked against the run directory and returned unchanged.
        runinfo_handler->confined(text);  // throws when it leaves the run directory
        return text;
    }
    // An absolute name inside the run directory stands for its name relative to it.
    platform::fs::ensure_inside(runinfo_dir, given);
    // Both sides are resolved before comparing, so links do not change the result. Example: with
    // runinfo_dir "/r", "/r/logs/a.log" becomes "logs/a.log".
    const fs::path relative = fs::weakly_canonical(given).lexically_relative(fs::weakly_canonical(runinfo_dir));
    if (relative.empty() || *relative.begin() == "..") {
        throw platform::RefusedPathError("path leaves its root: " + text);
    }
    return relative.string();
}

void LiveViewSIO::_tail_setup_failed(const std::string& sid, const std::string& event_name, const std::string& name,
                                     std::exception_ptr failure) {
    // The failure's trace goes to the debug log; a failure not derived from std::exception is
    // passed on without one.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        logger().debug(trace_of(e));
    } catch (...) {
    }
    // No tail runs: its record goes, and the client hears of the failure.
    if (!gone(sid)) tailing_records.erase(event_name, name, sid);
    // Always rethrows, so the dispatcher sends the client an "error" reply; the code after the
    // call in run_tail runs only on success.
    std::rethrow_exception(failure);
}

LiveViewSIO::TailRegistration::TailRegistration(LiveViewSIO& owner_in, std::string sid_in, archive::LiveTail* tail_in,
                                                std::string event_name, std::string name)
    : owner(owner_in), sid(std::move(sid_in)), tail(tail_in) {
    // The caller checks gone(sid) first, so the client's entry exists and operator[] adds none.
    owner.clients_[sid].tails.push_back(RunningTail{tail, std::move(event_name), std::move(name)});
    owner.all_tails_.insert(tail);
}

// Unregisters a running tail however its handler ends.
LiveViewSIO::TailRegistration::~TailRegistration() {
    // Removal is by pointer, so a tail stopped and erased by disconnect() is simply not found.
    owner.all_tails_.erase(tail);
    if (auto it = owner.clients_.find(sid); it != owner.clients_.end()) {
        auto& tails = it->second.tails;
        std::erase_if(tails, [this](const RunningTail& running) { return running.tail == tail; });
    }
}

LiveViewSIO::TailSlot::TailSlot(LiveViewSIO& owner_in, std::string sid_in) : owner(owner_in), sid(std::move(sid_in)) {
    Client& client = owner.clients_[sid];
    // The throw comes before the increment: a constructor that throws runs no destructor, so the
    // count stays right.
    if (client.tail_count >= MAX_TAILS_PER_CLIENT) {
        throw platform::ValueError(fmt::format(
            "Too many tails: a client may run at most {} at once; stop one with stop_tailing first", MAX_TAILS_PER_CLIENT));
    }
    ++client.tail_count;
}

LiveViewSIO::TailSlot::~TailSlot() {
    // The client may be gone, and its count with it; a count of zero is never decremented.
    if (auto it = owner.clients_.find(sid); it != owner.clients_.end() && it->second.tail_count > 0) {
        --it->second.tail_count;
    }
}

Awaitable<bool> LiveViewSIO::run_tail(std::string sid, TailPlan plan) {
    if (gone(sid)) co_return false;
    // The slot is taken first, so a client at its limit is refused before any record or reply
    // exists.
    TailSlot slot(*this, sid);
    _start_tailing(sid, plan.name, plan.event_name);
    std::string relative;
    std::int64_t start_bytes = 0;
    std::exception_ptr setup_failure;
    try {
        std::int64_t log_start = 0;
        // plan.where may throw, for example when a section has no log file; this is reported like
        // a failed start.
        std::tie(relative, log_start) = plan.where();
        Value start = co_await runinfo_handler->get_tail_start(relative, log_start);
        start_bytes = start.at("start_bytes").get<std::int64_t>();
        Value reply = message("tail_start");
        reply["data"] = std::move(start);
        reply["filename"] = plan.filename;
        // tail_start tells the browser where the tail begins before any chunk follows.
        co_await emit_to(sid, std::move(reply));
    } catch (...) {
        setup_failure = std::current_exception();
    }
    if (setup_failure) _tail_setup_failed(sid, plan.event_name, plan.name, setup_failure);

    // The tail's child does not start until the first next().
    std::unique_ptr<archive::LiveTail> tail = runinfo_handler->tailing_file(relative, start_bytes);
    // Checked again because the client may have left during the awaits above.
    if (gone(sid)) co_return false;
    TailRegistration registration(*this, sid, tail.get(), plan.event_name, plan.name);
    auto take_stop = [&] {
        std::optional<TailRecord> stopped = _check_stop(sid, plan.name, plan.event_name);
        if (!stopped) return false;
        if (plan.on_stop) plan.on_stop(*stopped);
        return true;
    };
    for (;;) {
        // Ends with nullopt when the child exits, a read fails or stop() is called.
        std::optional<std::string> chunk = co_await tail->next();
        if (!chunk) break;
        // A marked stop is checked before emitting, so the chunk that arrives after a stop is not
        // sent.
        if (take_stop()) break;
        Value reply = plan.reply_of(std::move(*chunk));
        co_await emit_to(sid, std::move(reply));
    }
    if (gone(sid)) co_return false;  // the client left or serving ends: nobody to read for
    // Ended by its client's stop while it waited: the record goes as it would at a chunk.
    take_stop();
    co_return true;
}

Awaitable<void> LiveViewSIO::tail_file(std::string sid, Value message_in, std::string event_name, std::string name_key) {
    // Without "data", the default task log is tailed.
    Value name_value = Value(std::string(DEFAULT_TASKLOG));
    if (const Value* data = find(message_in, "data")) name_value = *data;
    const std::string relative = tail_name(name_value);
    // The name as sent, absolute or relative, labels the record and the replies; the checked
    // relative form is what gets read.
    const std::string name = name_value.get<std::string>();
    TailPlan plan;
    plan.event_name = event_name;
    plan.name = name;
    plan.filename = name;
    // These lambdas refer to this frame's locals, which live until run_tail returns because it is
    // awaited here.
    plan.where = [&relative] { return std::pair<std::string, std::int64_t>(relative, 0); };
    plan.reply_of = [&](std::string chunk) {
        Value reply = message(event_name);
        reply["data"] = std::move(chunk);
        reply[name_key] = name;
        return reply;
    };
    co_await run_tail(std::move(sid), std::move(plan));
}

Awaitable<void> LiveViewSIO::liveview_tasklog(std::string sid, Value message_in) {
    co_await tail_file(std::move(sid), std::move(message_in), "tasklog", "task_name");
}

Awaitable<void> LiveViewSIO::liveview_readfile(std::string sid, Value message_in) {
    co_await tail_file(std::move(sid), std::move(message_in), "readfile", "filename");
}

// ---- section logs and file lists ---------------------------------------------------------

Awaitable<void> LiveViewSIO::liveview_section_log(std::string sid, Value message_in) {
    const Value* data_in = find(message_in, "data");
    // A message without "data" fails with a KeyError, which the dispatcher reports.
    if (data_in == nullptr) throw platform::KeyError("'data'");
    Value section = *data_in;
    if (!section.is_object()) throw platform::TypeError(fmt::format("A section record must be a mapping, not {}", section.dump()));
    // The id is turned into text whatever its JSON type, and is used as the record name and in
    // every reply.
    const Value id_text = Value(platform::text::str(section.at("id")));
    const std::string id = id_text.get<std::string>();
    const Value log_file = find(section, "log_file") != nullptr ? section.at("log_file") : Value();

    auto paged = [](const Value& s) { return find(s, "limit") != nullptr || find(s, "offset") != nullptr; };
    const Value* result = find(section, "result");
    // Running means a truthy "result" that equals "running".
    const bool running = result != nullptr && platform::text::truthy(*result) && *result == "running";
    // A section still running, or with no stop time, is tailed unless the browser asked for a
    // page.
    const bool tailed = (running || absent_or_null(section, "stop_time")) && !paged(section);

    if (tailed) {
        std::optional<std::string> relative;
        if (!log_file.is_null()) relative = tail_name(log_file);
        TailPlan plan;
        plan.event_name = "section_log";
        plan.name = id;
        plan.filename = log_file;
        plan.where = [&] {
            if (!relative) throw platform::TypeError(fmt::format("Logs file of section {} is not provided.", id));
            return std::pair<std::string, std::int64_t>(*relative, byte_position(find(section, "log_start"), "log_start"));
        };
        plan.reply_of = [&id](std::string chunk) {
            Value reply = message("section_log");
            reply["data"] = std::move(chunk);
            reply["section_id"] = id;
            reply["status"] = "running";
            return reply;
        };
        plan.on_stop = [&section](const TailRecord& stopped) {
            // On a stop, the reporter's record replaces the section, so the read below uses its
            // final result and sizes.
            if (stopped.data && platform::text::truthy(*stopped.data)) section = *stopped.data;
        };
        // False means the client is gone or serving ends: nothing is read or sent.
        if (!co_await run_tail(sid, std::move(plan))) co_return;
    }

    const Value& status = section.at("result");
    // A tail that ended without a stop record leaves the section running, and nothing more is
    // sent.
    if (status == "running" && !paged(section)) co_return;
    if (log_file.is_null()) throw platform::ValueError(fmt::format("Logs file of section {} is not provided.", id));
    if (!log_file.is_string()) throw platform::TypeError(fmt::format("A file name must be text, not {}", log_file.dump()));

    // Exactly the path that passes the check is read; a missing file is an error.
    const fs::path given(log_file.get<std::string>());
    const fs::path path = given.is_absolute() ? given : runinfo_dir / given;
    // The path actually read is the one that passes the check, absolute or joined to the run
    // directory.
    platform::fs::ensure_inside(runinfo_dir, path);
    {
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            throw platform::NotFoundError(fmt::format("[Errno 2] No such file or directory: '{}'", log_file.get<std::string>()));
        }
    }

    Value reply = message("section_log");
    reply["section_id"] = id;
    reply["status"] = status;
    // What the text may take of one message: the rest of the reply and the packet's frame aside.
    reply["data"] = "";
    // The reply is measured with empty data plus 256 bytes for the packet frame; replace keeps
    // invalid UTF-8 in the id or status from failing the measurement.
    const std::size_t frame = reply.dump(-1, ' ', false, Value::error_handler_t::replace).size() + 256;
    // The marker's room is kept aside as well. If the frame alone exceeds the limit, the budget
    // falls to 0 instead of wrapping.
    const std::size_t budget = MAX_MESSAGE_BYTES - std::min(frame + MESSAGE_CUT_MARKER.size(), MAX_MESSAGE_BYTES);
    const std::int64_t log_start = byte_position(find(section, "log_start"), "log_start");
    bool cut = false;
    std::string text;
    if (paged(section)) {
        // A page defaults to 20 lines from offset 0. Without log_size, the slice size is given as
        // -1.
        const std::int64_t limit = find(section, "limit") != nullptr ? integer(section.at("limit"), "limit") : 20;
        const std::int64_t offset = find(section, "offset") != nullptr ? integer(section.at("offset"), "offset") : 0;
        std::optional<std::int64_t> log_size;
        if (!absent_or_null(section, "log_size")) log_size = integer(section.at("log_size"), "log_size");
        // A page of many or of long lines is not read whole into memory.
        archive::PageOptions options;
        // Line and content caps derived from the budget keep a page of many or long lines from
        // being held whole; "page_cut" in the result reports that they applied.
        options.max_line_bytes = budget / 4;
        options.max_content_bytes = budget / 2;
        Value chunk = co_await runinfo_handler->read_line_page(path.string(), Slice(log_start, log_size.value_or(-1)),
                                                               LinesPage(offset, limit), options);
        text = std::move(chunk.at("file_content").get_ref<std::string&>());
        cut = chunk.contains("page_cut");
        // cut_to_fit runs even when the page was cut already, so the text always fits one message.
        cut = cut_to_fit(text, budget) || cut;
        reply["data"] = std::move(text);
        reply["offset"] = offset;
        reply["limit"] = limit;
    } else {
        // An unpaged read needs the slice size.
        if (absent_or_null(section, "log_size")) throw platform::TypeError("log_size is not provided");
        const std::int64_t log_size = integer(section.at("log_size"), "log_size");
        // At most one message's worth of characters is read, not the whole slice.
        const auto most = static_cast<std::int64_t>(budget);
        // Example: with a budget of 1000 and log_size 5000, at most 1000 characters are read. With
        // log_size 300 the slice is read in full (page size 0).
        const bool limited = log_size <= 0 || log_size > most;
        Value chunk = co_await runinfo_handler->read_bytes(path.string(), Slice(log_start, log_size),
                                                           CharPage(0, limited ? most : 0));
        text = std::move(chunk.at("file_content").get_ref<std::string&>());
        // A cut is assumed only when the slice held more than was read and the read came back
        // full.
        cut = limited && chunk.at("count").get<std::int64_t>() > most &&
              static_cast<std::int64_t>(text.size()) >= most;  // as many characters as asked for, or more bytes
        if (cut) {
            cut_to_fit(text, budget);
            // Whole lines, so that pages go on from the next one.
            if (const std::size_t end = text.rfind('\n'); end != std::string::npos) text.resize(end + 1);
        } else {
            cut = cut_to_fit(text, budget);
        }
        reply["data"] = std::move(text);
    }
    if (cut) mark_cut(reply);
    co_await emit_to(sid, std::move(reply));
}

Awaitable<void> LiveViewSIO::liveview_files(std::string sid, Value) {
    // Without a connected reporter the command does nothing and sends no reply.
    if (!reportclient || !reportclient->_socket() || gone(sid)) co_return;
    // One files loop per client: a further command joins the loop that runs.
    if (clients_[sid].files_loop) co_return;
    clients_[sid].files_loop = true;
    // Clears the flag however the loop ends, including by an exception or cancellation, so a later
    // "files" command can start a new loop.
    struct Running {
        LiveViewSIO& owner;
        std::string sid;
        ~Running() {
            if (auto it = owner.clients_.find(sid); it != owner.clients_.end()) it->second.files_loop = false;
        }
    } running{*this, sid};
    // The run directory is listed again every FILES_INTERVAL until the reporter closes, the client
    // leaves or serving ends.
    while (reportclient && reportclient->_socket() && !gone(sid)) {
        Value listing = co_await runinfo_handler->listdir();
        Value reply = message("files");
        reply["data"] = std::move(listing);
        co_await emit_to(sid, std::move(reply));
        if (!co_await sleep_for(sid, FILES_INTERVAL)) break;
    }
}

}  // namespace tesmar::log::commands::liveview_core
