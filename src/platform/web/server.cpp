// serve(): the accept loop and the HTTP/1.1 connections on Boost.Beast. The only translation
// unit of the web layer with Beast and the full Asio headers.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/async/async.hpp"
#include "platform/fs/fs.hpp"
#include "platform/logging/logging.hpp"
#include "platform/web/raw_connection.hpp"
#include "platform/web/web.hpp"
#include "platform/web/web_impl.hpp"

namespace platform::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// serve() checks that each given descriptor is a listening IPv4 or IPv6 socket, wraps a duplicate
// of it in an Asio acceptor on a one-thread io_context, and runs lifecycle(). lifecycle() runs the
// startup hooks, one accept loop per acceptor, then stop, drain and the cleanup hooks. Each
// accepted connection becomes a Session listed in ServerState::sessions and served by
// run_session(), which reads requests with Beast, sends each one to host refusal, a prefix mount
// or app.handle, and writes the answer through build() and write(). ServerState::stop() closes the
// acceptors and cancels every session; when the last session completes it cancels the drained
// timer, which lets lifecycle() go on. The first SIGINT, SIGTERM or SIGHUP calls stop(); a second
// one removes registered temporaries and re-raises under the disposition saved before serving, and
// serve() restores those dispositions and the descriptors' status flags on every exit.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

platform::logging::Logger& web_logger() { return platform::logging::getLogger(LOGGER_NAME); }

// One accepted connection, shared by ServerState::sessions and the coroutine that serves it;
// cancel is bound to that coroutine's cancellation slot in accept_loop, so stop() can abort its
// pending read or write.
struct Session {
    explicit Session(tcp::socket socket) : stream(std::move(socket)) {}

    // Ends the connection unless a prefix handler has taken it over (it then answers the
    // cancellation itself).
    void close() {
        if (taken_over) {
            return;
        }
        beast::error_code ec;
        // Errors of shutdown and close are ignored: the peer may already be gone, and the
        // connection ends either way.
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.close();
    }

    beast::tcp_stream stream;
    asio::cancellation_signal cancel;
    // Set by run_session when a prefix mount's handler returns no response; from then on close()
    // leaves the stream alone.
    bool taken_over = false;
};

// State shared by lifecycle, the accept loops, the session completions and the signal handler
// through a shared_ptr; every user runs on the one thread that calls loop.run(), so it needs no
// lock.
struct ServerState {
    explicit ServerState(const asio::any_io_executor& executor) : drained(executor) {}

    // Idempotent: both the signal handler and lifecycle call it, and only the first call acts.
    void stop() {
        if (stopping) {
            return;
        }
        stopping = true;
        beast::error_code ec;
        for (auto& acceptor : acceptors) {
            acceptor.close(ec);
        }
        auto open = sessions;  // closing may end sessions while we walk
        for (auto& session : open) {
            // A terminal cancellation aborts whatever the session's coroutine is awaiting; its
            // completion handler then removes it from sessions.
            session->cancel.emit(asio::cancellation_type::terminal);
            session->close();
        }
    }

    std::list<tcp::acceptor> acceptors;  // one per listening socket, all on one port
    // lifecycle waits on this with an expiry at time_point::max(); the completion of the last
    // session cancels it to wake lifecycle.
    asio::steady_timer drained;
    std::list<std::shared_ptr<Session>> sessions;
    bool stopping = false;
};

// A field name must be a non-empty run of token characters; a common header that fails this is
// skipped, a response header that fails it makes build refuse the response.
bool is_token(std::string_view name) {
    static constexpr auto token = alnum_and("!#$%&'*+-.^_`|~");
    return !name.empty() && all_in(name, token);
}

// The view is built with an explicit length of 3 so the NUL byte is part of the set; a plain
// literal would end at the NUL.
bool is_field_value(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// A response as it goes out: the status line and fields, and the body.
struct Wire {
    std::string head;
    std::string body;
    std::shared_ptr<FileBody> file;  // a body streamed from a file instead
};

// A file body goes out in pieces of this size, each read on a worker: memory stays bounded
// whatever the file's size.
constexpr std::size_t FILE_PIECE_BYTES = 256 * 1024;

// Writes without checking; every caller has already checked the name and value.
void append_field(std::string& head, std::string_view name, std::string_view value) {
    head.append(name);
    head.append(": ");
    head.append(value);
    head.append("\r\n");
}

// The wire form of a response, or nullopt when the response cannot be sent as given. Fields
// go out in the order given, the server's own framing (Connection, Content-Length) last.
// A body that is not JSON is moved into the wire form: a large answer is not copied on the loop.
std::optional<Wire> build(const Application& app, Response&& response, unsigned version, bool keep_alive) {
    // A status outside 100..599 cannot form a status line; write then logs it and sends a 500
    // instead.
    if (response.status < 100 || response.status > 599) {
        return std::nullopt;
    }
    Wire wire;
    std::string& head = wire.head;
    head.reserve(256);
    head.append("HTTP/");
    // Beast gives the version as major times ten plus minor: 11 becomes "1.1", 10 becomes "1.0".
    head.append(std::to_string(version / 10));
    head.push_back('.');
    head.append(std::to_string(version % 10));
    head.push_back(' ');
    head.append(std::to_string(response.status));
    head.push_back(' ');
    head.append(http::obsolete_reason(static_cast<http::status>(response.status)));
    head.append("\r\n");
    // A common header is added only when the response does not set that field itself, and an
    // unsendable one is dropped quietly instead of failing the response.
    for (const auto& [name, value] : app.common_headers) {
        if (!response.headers.contains(name) && is_token(name) && is_field_value(value)) {
            append_field(head, name, value);
        }
    }
    for (const auto& [name, value] : response.headers) {
        if (!is_token(name) || !is_field_value(value)) {
            return std::nullopt;
        }
        if (ascii_iequals(name, "Content-Length") || ascii_iequals(name, "Transfer-Encoding") || ascii_iequals(name, "Connection")) {
            continue;  // the server frames the message itself
        }
        append_field(head, name, value);
    }
    // HTTP/1.1 keeps connections open by default and HTTP/1.0 closes them, so a Connection field
    // is written only when the wanted behaviour differs from the version's default.
    if (version >= 11 && !keep_alive) {
        append_field(head, "Connection", "close");
    } else if (version < 11 && keep_alive) {
        append_field(head, "Connection", "keep-alive");
    }
    // 1xx, 204 and 304 answers carry no body and no Content-Length; any body or file given with
    // them is not sent.
    const bool has_body = response.status >= 200 && response.status != 204 && response.status != 304;
    if (has_body && response.file) {
        wire.file = std::move(response.file);
        append_field(head, "Content-Length", std::to_string(wire.file->size()));
    } else if (has_body) {
        // A JSON response is serialized by app.body_of; any other body is moved, not copied.
        wire.body = response.json ? app.body_of(response) : std::move(response.body);
        append_field(head, "Content-Length", std::to_string(wire.body.size()));
    }
    head.append("\r\n");
    return wire;
}

// Sends one response and returns whether the connection is still usable; a response that cannot be
// built, or whose building throws, is replaced by a 500.
asio::awaitable<bool> write(beast::tcp_stream& stream, const Application& app, Response response,
                            unsigned version, bool keep_alive, bool head) {
    std::optional<Wire> wire;
    try {
        // The status is read before the response is moved into build, so the log message can still
        // name it.
        const unsigned status = response.status;
        wire = build(app, std::move(response), version, keep_alive);
        if (!wire) {
            web_logger().error("Invalid response (status " + std::to_string(status) +
                               " or a header field that cannot be sent)");
        }
    } catch (const std::exception&) {
        web_logger().exception(platform::logging::ERROR, "Cannot serialize the response");
    }
    if (!wire) {
        wire = build(app, error_response(500, "Internal Server Error"), version, keep_alive);
    }
    // The timeout covers the whole gathered write of head and in-memory body.
    stream.expires_after(app.limits.write_timeout);
    // One gathered write: the head and, unless the request was HEAD, the body (HEAD keeps the
    // same Content-Length).
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(wire->head),
                                                    head ? asio::const_buffer() : asio::buffer(wire->body)};
    auto [ec, written] = co_await asio::async_write(stream, buffers, use_tuple);
    // Done after the first write on an error, for HEAD (which gets only the head, Content-Length
    // included), or when there is no file to stream.
    if (ec || head || !wire->file) {
        co_return !ec;
    }
    const std::shared_ptr<FileBody> file = wire->file;
    // A file of 600 KiB goes out as pieces of 256, 256 and 88 KiB, each read on a worker and then
    // written.
    for (std::uint64_t sent = 0; sent < file->size();) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(FILE_PIECE_BYTES, file->size() - sent));
        std::string piece;
        try {
            // The lambda captures sent and length by reference; this is sound because the
            // coroutine waits here until the read is over.
            piece = co_await platform::async::run_blocking([&] { return file->read(sent, length); });
        } catch (const std::exception& e) {
            web_logger().debug(std::string("Cannot read a file body: ") + e.what());
            co_return false;  // the length is promised: only closing the connection tells the client
        }
        // An empty read means the file ended early; without this check the loop would never reach
        // the promised length and would spin.
        if (piece.empty()) {
            web_logger().debug("A file body ended before its length: the file shrank while it was sent");
            co_return false;
        }
        // The timer is reset for each piece, so write_timeout bounds one piece, not the whole
        // file.
        stream.expires_after(app.limits.write_timeout);
        std::tie(ec, written) = co_await asio::async_write(stream, asio::buffer(piece), use_tuple);
        if (ec) {
            co_return false;
        }
        sent += piece.size();
    }
    co_return true;
}

// Maps a read error to the answer sent before closing: too-large headers get 431, a too-large body
// 413, any other HTTP parse error 400. An end of stream, a message cut short, timeouts and socket
// errors get no answer.
std::optional<std::pair<unsigned, std::string>> answer_for_read_error(const beast::error_code& ec) {
    if (ec == http::error::header_limit) {
        return std::pair{431u, std::string("Request Header Fields Too Large")};
    }
    if (ec == http::error::body_limit) {
        return std::pair{413u, std::string("Payload Too Large")};
    }
    // Comparing categories matches every error of Beast's HTTP category; bad_target only supplies
    // that category.
    if (ec.category() == beast::error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
        return std::pair{400u, std::string("Bad Request")};
    }
    return std::nullopt;
}

// Serves requests on one connection until an error, a request to close, a failed write or a prefix
// handler that takes the connection over.
asio::awaitable<void> run_session(Application& app, const Application::Impl& impl, std::shared_ptr<Session> session) {
    beast::tcp_stream& stream = session->stream;
    beast::flat_buffer buffer;
    std::string remote;
    std::string local;
    {
        beast::error_code ec;
        auto endpoint = stream.socket().remote_endpoint(ec);
        if (!ec) {
            remote = endpoint.address().to_string();
        }
        auto here = stream.socket().local_endpoint(ec);
        if (!ec) {
            local = here.address().is_v6() && here.address().to_v6().is_v4_mapped()
                        ? here.address().to_v6().to_v4().to_string()
                        : here.address().to_string();
        }
        stream.socket().set_option(tcp::no_delay(true), ec);
    }

    for (;;) {
        // A Beast parser reads one message only, so each request gets a new one.
        http::request_parser<http::string_body> parser;
        // The parser takes a 32-bit header limit, so a larger configured limit is clamped to
        // UINT32_MAX.
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(app.limits.header_limit, UINT32_MAX)));
        parser.body_limit(app.limits.body_limit);
        // The idle timeout bounds the wait for a request and its whole reading, the 100 Continue
        // answer included, until expires_never below.
        stream.expires_after(app.limits.idle_timeout);

        auto [ec, bytes] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        // A parser that is not done after the header still has a body to read; a 100 Continue goes
        // out first when an HTTP/1.1 client asked for it.
        if (!ec && !parser.is_done()) {
            const auto& header = parser.get();
            if (header.version() >= 11 && ascii_iequals(header[http::field::expect], "100-continue")) {
                http::response<http::empty_body> go_on{http::status::continue_, header.version()};
                std::tie(ec, bytes) = co_await http::async_write(stream, go_on, use_tuple);
            }
            if (!ec) {
                std::tie(ec, bytes) = co_await http::async_read(stream, buffer, parser, use_tuple);
            }
        }
        if (ec) {
            if (auto answer = answer_for_read_error(ec)) {
                // Read-error answers always go out as HTTP/1.1 with Connection: close, and the
                // connection ends right after.
                co_await write(stream, app, error_response(answer->first, answer->second), 11, false, false);
            }
            break;
        }

        auto& wire = parser.get();
        bool keep_alive = wire.keep_alive();
        const bool head = wire.method() == http::verb::head;
        Response response;
        std::optional<Request> request;
        try {
            // A target that from_target rejects gets its HttpError as the answer, and the
            // connection is closed after it.
            request = Request::from_target(std::string(wire.method_string()), std::string(wire.target()));
        } catch (const HttpError& e) {
            response = error_response(e.status(), e.detail());
            keep_alive = false;
        }
        if (request) {
            for (const auto& field : wire) {
                request->headers.add(std::string(field.name_string()), std::string(field.value()));
            }
            request->remote = remote;
            request->local = local;
            request->app = &app;
            stream.expires_never();  // handlers take the time they need
            if (std::optional<Response> refused = app.refuse_host(*request)) {
                response = std::move(*refused);
            } else if (const PrefixMount* mount = impl.prefix_for(raw_path_of(request->target))) {
                // The body is copied, not moved: the RawConnection hands the parsed request itself
                // to the handler, which may still need it.
                request->body = wire.body();
                RawConnection raw(stream, buffer, wire);
                std::optional<Response> answered;
                bool failed = false;
                try {
                    answered = co_await mount->handler(raw, *request);
                } catch (const HttpError& e) {
                    answered = error_response(e.status(), e.detail(), e.headers());
                } catch (...) {
                    web_logger().exception(platform::logging::ERROR,
                                           "Error handling request " + request->method + " " + request->target);
                    failed = true;
                }
                if (failed) {
                    answered = error_response(500, "Internal Server Error");
                } else if (!answered) {
                    // No response means the handler took the connection over: the coroutine ends
                    // without the shutdown below, and close() will no longer touch the stream.
                    session->taken_over = true;
                    co_return;
                }
                response = std::move(*answered);
            } else {
                request->body = std::move(wire.body());
                response = co_await app.handle(*request);
            }
        }
        // A failed write or a request without keep-alive ends the connection.
        if (!co_await write(stream, app, std::move(response), wire.version(), keep_alive, head) || !keep_alive) {
            break;
        }
    }
    beast::error_code ignored;
    // Only the sending side is shut down; the socket itself closes when the last reference to the
    // Session goes.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// These errors mean the acceptor itself is unusable, as after stop() closes it; other accept
// errors concern one connection and the loop goes on.
bool fatal_accept_error(const beast::error_code& ec) {
    return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
           ec == asio::error::invalid_argument;
}

asio::awaitable<void> accept_loop(Application& app, const Application::Impl& impl, std::shared_ptr<ServerState> state,
                                  tcp::acceptor& acceptor) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer backoff(executor);
    while (!state->stopping) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        // Checked again after the accept because stop() closes the acceptor while the accept is
        // pending, and a connection accepted at that moment is dropped.
        if (state->stopping) {
            break;
        }
        if (ec) {
            if (fatal_accept_error(ec)) {
                web_logger().error("Accepting connections failed: " + ec.message());
                break;
            }
            // Out of descriptors or memory: wait a little instead of spinning.
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::no_memory) {
                backoff.expires_after(std::chrono::milliseconds(100));
                co_await backoff.async_wait(use_tuple);
            }
            continue;
        }
        auto session = std::make_shared<Session>(std::move(socket));
        // The session is listed before its coroutine starts, so a stop() from now on cancels it
        // too.
        state->sessions.push_back(session);
        asio::co_spawn(executor, run_session(app, impl, session),
                       asio::bind_cancellation_slot(session->cancel.slot(), [state, session](std::exception_ptr e) {
                           state->sessions.remove(session);
                           if (e) {
                               try {
                                   std::rethrow_exception(e);
                               } catch (const boost::system::system_error& error) {
                                   // Aborted operations come from cancellation at stop and are not
                                   // logged.
                                   if (error.code() != asio::error::operation_aborted) {
                                       web_logger().debug(std::string("Connection ended: ") + error.what());
                                   }
                               } catch (const std::exception& error) {
                                   web_logger().debug(std::string("Connection ended: ") + error.what());
                               } catch (...) {
                               }
                           }
                           if (state->sessions.empty()) {
                               state->drained.cancel();
                           }
                       }));
    }
}

// Runs startup hooks, serves until stop, waits for all sessions to end, runs cleanup hooks, then
// rethrows the first failure; a startup failure wins over a cleanup failure.
asio::awaitable<void> lifecycle(Application& app, const Application::Impl& impl, std::shared_ptr<ServerState> state,
                                asio::signal_set& signals) {
    std::exception_ptr failure;
    try {
        for (auto& hook : app.on_startup) {
            co_await hook(app);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed startup hook or a signal during startup skips accepting entirely, but the cleanup
    // hooks still run.
    if (!failure && !state->stopping) {
        // Every socket but the first accepts on a task of its own; the first one's loop
        // decides when serving ends.
        auto executor = co_await asio::this_coro::executor;
        for (auto it = std::next(state->acceptors.begin()); it != state->acceptors.end(); ++it) {
            // These loops end when stop() closes their acceptors; what they throw is dropped.
            asio::co_spawn(executor, accept_loop(app, impl, state, *it), [](std::exception_ptr) {});
        }
        co_await accept_loop(app, impl, state, state->acceptors.front());
    }
    // Called here too, so the other accept loops and the sessions also end when the first loop
    // ends on a fatal accept error.
    state->stop();
    // The emptiness check comes before each wait, so a cancel that happened before waiting is not
    // needed; each cancel wakes the wait and the loop checks again.
    while (!state->sessions.empty()) {
        state->drained.expires_at(asio::steady_timer::time_point::max());
        co_await state->drained.async_wait(use_tuple);
    }
    // Every cleanup hook runs even when one throws; only the first failure is kept.
    for (auto& hook : app.on_cleanup) {
        try {
            co_await hook(app);
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    beast::error_code ignored;
    // Cancelling the signal wait leaves the loop no pending work, so loop.run() can return.
    signals.cancel(ignored);
    signals.clear(ignored);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Saved dispositions of the signals that end serving.
struct SavedSignals {
    static constexpr int numbers[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction actions[3] {};

    // Reads the current dispositions without changing them.
    SavedSignals() {
        for (int i = 0; i < 3; ++i) ::sigaction(numbers[i], nullptr, &actions[i]);
    }
    void restore() const {
        for (int i = 0; i < 3; ++i) ::sigaction(numbers[i], &actions[i], nullptr);
    }
    // Restores only the disposition of the given signal.
    void restore(int number) const {
        for (int i = 0; i < 3; ++i) {
            if (numbers[i] == number) ::sigaction(number, &actions[i], nullptr);
        }
    }
};

// A second signal while serving ends: the temporary directories go at once, then the signal
// acts as it did before serve (by default, it ends the process).
void arm_second_signal(asio::signal_set& signals, const SavedSignals& saved) {
    // The handler holds references to signals and saved; both outlive loop.run(), and after the
    // cancel at the end of lifecycle the handler gets an error and returns.
    signals.async_wait([&signals, &saved](const beast::error_code& ec, int number) {
        if (ec) {
            return;
        }
        platform::fs::remove_registered_now();
        beast::error_code ignored;
        signals.clear(ignored);
        // The old disposition is put back before raise, so the re-raised signal acts as before
        // serve and not through the signal set.
        saved.restore(number);
        ::raise(number);
    });
}

// Formats an errno value as "[Errno N] " followed by strerror's text.
std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

}  // namespace

// A closed ListeningSocket is refused before any of its descriptors is looked at.
void Application::serve(ListeningSocket& socket) {
    if (!socket.is_open()) {
        throw platform::ValueError("serve needs an open listening socket");
    }
    serve(socket.fds());
}

void Application::serve(int listening_fd) { serve(std::vector<int>{listening_fd}); }

// Runs until serving ends and rethrows the first failure of setup, a startup hook or a cleanup
// hook; every descriptor must pass the checks before anything starts.
void Application::serve(const std::vector<int>& listening_fds) {
    if (listening_fds.empty()) {
        throw platform::ValueError("serve needs a bound, listening socket");
    }
    std::vector<int> families;
    for (int fd : listening_fds) {
        int listening = 0;
        socklen_t length = sizeof listening;
        // SO_ACCEPTCONN is nonzero only for a socket on which listen was called.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) {
            throw platform::ValueError("serve needs a bound, listening socket");
        }
        sockaddr_storage local{};
        socklen_t local_length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
            throw platform::OSError(errno_text(errno));
        }
        if (local.ss_family != AF_INET && local.ss_family != AF_INET6) {
            throw platform::ValueError("serve needs a TCP socket");
        }
        families.push_back(local.ss_family);
    }
    // Asio makes the descriptors nonblocking, and a duplicate shares its file status flags with
    // the original, so the original flags are saved to be put back; a failed F_GETFL stores -1 and
    // that descriptor is skipped later.
    std::vector<int> flags;
    for (int fd : listening_fds) {
        flags.push_back(::fcntl(fd, F_GETFL));
    }
    const SavedSignals saved;

    std::exception_ptr failure;
    try {
        // The concurrency hint of 1 matches the single thread that calls run().
        asio::io_context loop(1);
        auto state = std::make_shared<ServerState>(loop.get_executor());
        for (std::size_t i = 0; i < listening_fds.size(); ++i) {
            // Asio closes what it is given: it gets a duplicate, and the caller's descriptor stays open.
            const int own_fd = ::fcntl(listening_fds[i], F_DUPFD_CLOEXEC, 0);
            if (own_fd < 0) {
                throw platform::OSError(errno_text(errno));
            }
            try {
                // The acceptor's protocol follows the family getsockname reported.
                state->acceptors.emplace_back(loop.get_executor(), families[i] == AF_INET6 ? tcp::v6() : tcp::v4(), own_fd);
            } catch (...) {
                ::close(own_fd);
                throw;
            }
        }
        // A hang-up ends serving as a termination does, so clean-up runs.
        asio::signal_set signals(loop, SIGINT, SIGTERM, SIGHUP);
        // The first signal stops serving and arms the second-signal handler; an error here means
        // the wait was cancelled.
        signals.async_wait([state, &signals, &saved](const beast::error_code& ec, int) {
            if (!ec) {
                state->stop();
                arm_second_signal(signals, saved);
            }
        });
        // What lifecycle throws is kept and rethrown only after the signals and flags are
        // restored.
        asio::co_spawn(loop, lifecycle(*this, *impl_, state, signals), [&failure](std::exception_ptr e) { failure = e; });
        loop.run();
    } catch (...) {
        // Setup errors, such as a failed duplicate or acceptor, and exceptions out of loop.run()
        // land here.
        failure = std::current_exception();
    }
    // Runs on every path out of serving, failing or not.
    saved.restore();
    for (std::size_t i = 0; i < listening_fds.size(); ++i) {
        if (flags[i] >= 0) {
            ::fcntl(listening_fds[i], F_SETFL, flags[i]);
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace platform::web
