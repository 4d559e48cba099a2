// Engine.IO 4 sessions on the web application's loop: long-polling through ordinary requests,
// WebSocket through connections the web layer hands over. The only translation unit of the
// layer with Beast.
#include "platform/socketio/engineio.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <map>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/async/async.hpp"
#include "platform/logging/logging.hpp"
#include "platform/socketio/wire.hpp"
#include "platform/text/ascii.hpp"
#include "platform/web/raw_connection.hpp"

namespace platform::engineio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using web::Request;
using web::Response;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using WsStream = websocket::stream<beast::tcp_stream>;

platform::logging::Logger& log() { return platform::logging::getLogger(LOGGER_NAME); }

bool debug_on() { return log().isEnabledFor(platform::logging::DEBUG); }

// Starts a task of its own on the loop; a failure that leaves it is logged at debug level and
// never reaches the loop.
void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, const char* what) {
    platform::async::spawn_detached(executor, std::move(task), what, LOGGER_NAME);
}

// The packet types of the protocol, by the character that leads a text packet.
enum class PacketType : char {
    open = '0',
    close = '1',
    ping = '2',
    pong = '3',
    message = '4',
    upgrade = '5',
    noop = '6',
};

std::string packet_text(PacketType type, std::string_view payload = {}) {
    std::string text(1, static_cast<char>(type));
    text += payload;
    return text;
}

// Why a session closed. The texts are what on_close reports; a reason the server's user gives
// that is none of these is `other`, reported with the user's own text.
enum class CloseReason {
    forced,
    transport_close,
    transport_error,
    parse_error,
    ping_timeout,
    send_queue_full,
    server_shutting_down,
    other,
};

constexpr std::array<std::pair<CloseReason, std::string_view>, 7> CLOSE_REASON_TEXTS{{
    {CloseReason::forced, "forced close"},
    {CloseReason::transport_close, "transport close"},
    {CloseReason::transport_error, "transport error"},
    {CloseReason::parse_error, "parse error"},
    {CloseReason::ping_timeout, "ping timeout"},
    {CloseReason::send_queue_full, "send queue full"},
    {CloseReason::server_shutting_down, "server shutting down"},
}};

std::string_view text_of(CloseReason reason) {
    for (const auto& [known, text] : CLOSE_REASON_TEXTS) {
        if (known == reason) {
            return text;
        }
    }
    return {};
}

CloseReason reason_of(std::string_view text) {
    for (const auto& [known, known_text] : CLOSE_REASON_TEXTS) {
        if (known_text == text) {
            return known;
        }
    }
    return CloseReason::other;
}

// The protocol's error answers.
Response protocol_error(int code, std::string message, unsigned status = 400) {
    nlohmann::ordered_json body;
    body["code"] = code;
    body["message"] = std::move(message);
    return web::json_response(std::move(body), status);
}
Response unknown_transport() { return protocol_error(0, "Transport unknown"); }
Response unknown_sid() { return protocol_error(1, "Session ID unknown"); }
Response bad_method() { return protocol_error(2, "Bad handshake method"); }
Response bad_request() { return protocol_error(3, "Bad request"); }
Response forbidden() { return protocol_error(4, "Forbidden", 403); }
Response bad_version() { return protocol_error(5, "Unsupported protocol version"); }

// One queued packet: its text form ("4hello", "2", ...) or, for a binary message, its bytes.
struct Packet {
    std::string data;
    bool binary = false;
};

}  // namespace

struct Session;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Options options;
    Server* owner = nullptr;
    std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions;
    bool attached = false;
    // Bytes waiting in every session's queue (and in its write under way), closed ones included
    // until they are gone.
    std::shared_ptr<std::size_t> total_queued = std::make_shared<std::size_t>(0);

    bool origin_allowed(const Request& request) const;
    Response with_cors(Response response, const Request& request) const;
    asio::awaitable<std::optional<Response>> handle(web::RawConnection& raw, Request& request);
    Response preflight(const Request& request) const;
    asio::awaitable<Response> handle_polling(Request& request);
    // Hands the connection to a WebSocket session of its own; an answer when it cannot be one.
    std::optional<Response> start_websocket(web::RawConnection& raw, Request& request,
                                            const asio::any_io_executor& executor);
    asio::awaitable<Response> poll(std::shared_ptr<Session> session);
    Response post(const std::shared_ptr<Session>& session, const std::string& body);
    std::shared_ptr<Session> open_session(const Request& request, const std::string& transport,
                                          const asio::any_io_executor& executor);
    void receive(const std::shared_ptr<Session>& session, const Packet& packet);
    void enqueue(const std::shared_ptr<Session>& session, Packet packet);
    // `text` names a reason that is `other`; the known reasons have their own texts.
    void close(const std::shared_ptr<Session>& session, CloseReason reason, bool hard = false, std::string text = {});
    // Closes the sessions that hold the most until all of them together hold no more than
    // max_total_queued_bytes.
    void shed();
    std::string open_packet(const std::string& sid, bool websocket) const;
};

struct Session {
    Session(std::string id, const asio::any_io_executor& executor, std::shared_ptr<std::size_t> total_bytes)
        : sid(std::move(id)), ping_timer(executor), total(std::move(total_bytes)) {}
    ~Session() { uncount(queued_bytes); }

    // Bytes that wait for this client, kept in the server's total too.
    void count(std::size_t n) {
        queued_bytes += n;
        *total += n;
    }
    void uncount(std::size_t n) {
        n = std::min(n, queued_bytes);
        queued_bytes -= n;
        *total -= n;
    }

    std::string sid;
    bool websocket = false;  // the transport in use: WebSocket, else long-polling
    bool upgrading = false;  // a WebSocket probe is under way
    bool closed = false;
    CloseReason close_reason = CloseReason::forced;
    bool hard_close = false;
    std::deque<Packet> queue;
    std::size_t queued_bytes = 0;
    Handshake handshake;

    // Long-polling: the GET waiting for packets.
    platform::async::Event poll_wakeup;
    bool poll_active = false;
    bool answer_noop = false;  // the next poll is answered with a noop (upgrade under way)

    // WebSocket: the stream and its writer's wake-up.
    std::shared_ptr<WsStream> ws;
    platform::async::Event write_wakeup;
    std::shared_ptr<WsStream> probe_ws;  // a WebSocket still probing, before the upgrade

    asio::steady_timer ping_timer;
    std::shared_ptr<std::size_t> total;
    bool pong = false;
    std::shared_ptr<asio::steady_timer> cutoff;  // ends a closing WebSocket the client holds up

    void wake() {
        poll_wakeup.set();
        write_wakeup.set();
    }
};

namespace {

// The server pings; a client that does not answer within the time-out is closed.
asio::awaitable<void> ping_loop(std::shared_ptr<Server::Impl> self, std::shared_ptr<Session> session) {
    while (!session->closed) {
        session->ping_timer.expires_after(self->options.ping_interval);
        co_await session->ping_timer.async_wait(use_tuple);
        if (session->closed) {
            break;
        }
        session->pong = false;
        self->enqueue(session, Packet{packet_text(PacketType::ping), false});
        session->ping_timer.expires_after(self->options.ping_timeout);
        co_await session->ping_timer.async_wait(use_tuple);
        if (session->closed) {
            break;
        }
        if (!session->pong) {
            self->close(session, CloseReason::ping_timeout);
            break;
        }
    }
}

std::string random_id() {
    static std::random_device device;
    std::string bytes(15, '\0');
    for (auto& b : bytes) {
        b = static_cast<char>(device() & 0xff);
    }
    std::string id = socketio::wire::base64_encode(bytes);
    std::replace(id.begin(), id.end(), '+', '-');
    std::replace(id.begin(), id.end(), '/', '_');
    return id;
}

// Decodes one text packet of a payload; nullopt when it is malformed.
std::optional<Packet> decode_text(std::string_view text, bool polling) {
    if (text.empty()) {
        return std::nullopt;
    }
    if (polling && text[0] == 'b') {
        auto bytes = socketio::wire::base64_decode(text.substr(1));
        if (!bytes) {
            return std::nullopt;
        }
        return Packet{std::move(*bytes), true};
    }
    if (text[0] < static_cast<char>(PacketType::open) || text[0] > static_cast<char>(PacketType::noop)) {
        return std::nullopt;
    }
    return Packet{std::string(text), false};
}

}  // namespace

std::string Server::Impl::open_packet(const std::string& sid, bool websocket) const {
    nlohmann::ordered_json open;
    open["sid"] = sid;
    open["upgrades"] = websocket ? nlohmann::ordered_json::array() : nlohmann::ordered_json::array({"websocket"});
    open["pingInterval"] = options.ping_interval.count();
    open["pingTimeout"] = options.ping_timeout.count();
    open["maxPayload"] = options.max_payload;
    return packet_text(PacketType::open, open.dump());
}

bool Server::Impl::origin_allowed(const Request& request) const {
    auto origin = request.header("Origin");
    if (!origin || options.allow_any_origin) {
        return true;
    }
    const std::string wanted = platform::text::ascii_lower(*origin);
    if (auto host = request.header("Host"); host && wanted == "http://" + platform::text::ascii_lower(*host)) {
        return true;
    }
    return std::any_of(options.allowed_origins.begin(), options.allowed_origins.end(),
                       [&](const std::string& allowed) { return allowed != "*" && platform::text::ascii_lower(allowed) == wanted; });
}

Response Server::Impl::with_cors(Response response, const Request& request) const {
    if (auto origin = request.header("Origin")) {
        response.headers.set("Access-Control-Allow-Origin", *origin);
        response.headers.set("Access-Control-Allow-Credentials", "true");
    }
    return response;
}

std::shared_ptr<Session> Server::Impl::open_session(const Request& request, const std::string& transport,
                                                    const asio::any_io_executor& executor) {
    std::string sid = random_id();
    while (sessions.contains(sid)) {
        sid = random_id();
    }
    auto session = std::make_shared<Session>(sid, executor, total_queued);
    session->websocket = transport == "websocket";
    session->handshake.headers = request.headers;
    session->handshake.query = request.query;
    session->handshake.remote = request.remote;
    session->handshake.transport = transport;
    sessions.emplace(sid, session);
    if (debug_on()) {
        log().debug("Session " + sid + " opened (" + transport + ") from " + request.remote);
    }

    spawn(executor, ping_loop(shared_from_this(), session), "ping");
    return session;
}

void Server::Impl::enqueue(const std::shared_ptr<Session>& session, Packet packet) {
    if (session->closed) {
        return;
    }
    const std::size_t size = packet.data.size();
    if (session->queued_bytes > options.max_queued_bytes) {
        log().warning("Closing session " + session->sid + ": the client does not read what it is sent");
        close(session, CloseReason::send_queue_full, true);
        return;
    }
    session->count(size);
    session->queue.push_back(std::move(packet));
    session->wake();
    if (*total_queued > options.max_total_queued_bytes) {
        shed();
    }
}

void Server::Impl::shed() {
    while (*total_queued > options.max_total_queued_bytes) {
        std::shared_ptr<Session> biggest;
        for (const auto& [sid, session] : sessions) {
            if (!biggest || session->queued_bytes > biggest->queued_bytes) {
                biggest = session;
            }
        }
        if (!biggest || biggest->queued_bytes == 0) {
            break;  // what is left waits in sessions already closed
        }
        log().warning("Closing session " + biggest->sid + ": it holds the most (" + std::to_string(biggest->queued_bytes) +
                      " bytes) of what waits to be sent to all clients (" + std::to_string(*total_queued) + " bytes)");
        close(biggest, CloseReason::send_queue_full, true);
    }
}

void Server::Impl::close(const std::shared_ptr<Session>& caller_session, CloseReason reason, bool hard, std::string text) {
    // The caller's pointer may be the one in `sessions`, which the erase below destroys.
    const std::shared_ptr<Session> session = caller_session;
    if (session->closed) {
        return;
    }
    session->closed = true;
    session->close_reason = reason;
    session->hard_close = hard;
    if (reason != CloseReason::other) {
        text = std::string(text_of(reason));
    }
    sessions.erase(session->sid);
    session->ping_timer.cancel();
    if (hard) {
        // Nothing more is sent: what waited is let go at once.
        session->queue.clear();
        session->uncount(session->queued_bytes);
    } else if (!session->websocket && reason != CloseReason::transport_close) {
        // A polling client learns of the close from its pending or next poll.
        session->queue.push_back(Packet{packet_text(PacketType::close), false});
        session->count(1);
    }
    session->wake();
    const auto grace = reason == CloseReason::server_shutting_down ? std::chrono::milliseconds(1000) : options.ping_timeout;
    const auto cut_off_later = [&](const std::shared_ptr<WsStream>& ws) {
        auto timer = std::make_shared<asio::steady_timer>(session->ping_timer.get_executor());
        timer->expires_after(grace);
        timer->async_wait([timer, ws](const beast::error_code& ec) {
            beast::error_code ignored;
            if (!ec && ws->next_layer().socket().is_open()) {
                ws->next_layer().socket().close(ignored);
            }
        });
        session->cutoff = timer;
    };
    if (session->ws) {
        if (hard) {
            beast::error_code ignored;
            session->ws->next_layer().socket().close(ignored);  // ends a write the client does not take
        } else {
            // The writer sends what is queued and the close; a client that takes none of it is
            // cut off after the ping time-out.
            cut_off_later(session->ws);
        }
    }
    if (session->probe_ws) {
        if (session->upgrading && !hard) {
            // The probe was answered: the client may have paused its polling already and now
            // listens on this WebSocket only. Cutting it now would leave that client waiting for
            // a ping that never comes; its upgrade packet is awaited and answered with the close.
            cut_off_later(session->probe_ws);
        } else {
            beast::error_code ignored;
            session->probe_ws->next_layer().socket().close(ignored);
        }
    }
    if (debug_on()) {
        log().debug("Session " + session->sid + " closed: " + text);
    }
    if (owner != nullptr && owner->on_close) {
        owner->on_close(session->sid, text);
    }
}

void Server::Impl::receive(const std::shared_ptr<Session>& session, const Packet& packet) {
    if (session->closed) {
        return;
    }
    if (packet.binary) {
        if (owner != nullptr && owner->on_message) {
            owner->on_message(session->sid, Message{packet.data, true});
        }
        return;
    }
    switch (static_cast<PacketType>(packet.data[0])) {
    case PacketType::close:
        close(session, CloseReason::transport_close);
        break;
    case PacketType::pong:
        session->pong = true;
        session->ping_timer.cancel();
        break;
    case PacketType::message:
        if (owner != nullptr && owner->on_message) {
            owner->on_message(session->sid, Message{packet.data.substr(1), false});
        }
        break;
    case PacketType::noop:
        break;
    default:
        // An open, a ping or an upgrade outside a probe: not something a client sends.
        close(session, CloseReason::parse_error);
        break;
    }
}

asio::awaitable<Response> Server::Impl::poll(std::shared_ptr<Session> session) {
    if (session->poll_active) {
        // Two polls at once: the protocol closes the session.
        close(session, CloseReason::transport_error);
        co_return bad_request();
    }
    session->poll_active = true;
    if (session->queue.empty() && !session->answer_noop && !session->closed) {
        session->poll_wakeup.clear();
        co_await session->poll_wakeup.wait();
    }
    session->poll_active = false;
    // A closed session answers with its close packet, even mid-upgrade: a noop would leave the
    // client polling a session that is gone.
    if (!session->closed && (session->upgrading || session->answer_noop || session->websocket)) {
        session->answer_noop = false;
        co_return web::text_response(packet_text(PacketType::noop));
    }
    std::string payload;
    while (!session->queue.empty()) {
        Packet& packet = session->queue.front();
        if (!payload.empty()) {
            payload += '\x1e';
        }
        if (packet.binary) {
            payload += 'b';
            payload += socketio::wire::base64_encode(packet.data);
        } else {
            payload += packet.data;
        }
        session->uncount(packet.data.size());
        session->queue.pop_front();
    }
    if (payload.empty()) {
        // Woken by the client's own close, or by the server ending.
        co_return web::text_response(packet_text(PacketType::noop));
    }
    co_return web::text_response(std::move(payload));
}

Response Server::Impl::post(const std::shared_ptr<Session>& session, const std::string& body) {
    if (body.size() > options.max_payload) {
        close(session, CloseReason::transport_error);
        return protocol_error(3, "Payload too large", 413);
    }
    std::vector<Packet> packets;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = body.find('\x1e', start);
        auto packet = decode_text(std::string_view(body).substr(start, end == std::string::npos ? end : end - start), true);
        if (!packet) {
            close(session, CloseReason::parse_error);
            return bad_request();
        }
        packets.push_back(std::move(*packet));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    for (const auto& packet : packets) {
        receive(session, packet);
    }
    return web::text_response("ok");
}

namespace {

// Sends the session's queue over its WebSocket until the session closes.
asio::awaitable<void> write_loop(std::shared_ptr<Server::Impl> self, std::shared_ptr<Session> session,
                                 std::shared_ptr<WsStream> ws) {
    for (;;) {
        while (session->queue.empty() && !session->closed) {
            session->write_wakeup.clear();
            co_await session->write_wakeup.wait();
        }
        if (session->closed && (session->hard_close || session->queue.empty())) {
            break;
        }
        Packet packet = std::move(session->queue.front());
        session->queue.pop_front();
        ws->binary(packet.binary);
        auto [ec, n] = co_await ws->async_write(asio::buffer(packet.data), use_tuple);
        // Counted until written: a client that does not read holds its message in the write.
        session->uncount(packet.data.size());
        if (ec) {
            self->close(session, CloseReason::transport_error, true);
            break;
        }
    }
    beast::error_code ec;
    if (session->hard_close) {
        ws->next_layer().socket().close(ec);
    } else {
        auto code = websocket::close_code::normal;
        if (session->close_reason == CloseReason::server_shutting_down) {
            // Serving ends soon after: a client that does not answer the close is not waited for.
            ws->set_option(websocket::stream_base::timeout{std::chrono::seconds(1), websocket::stream_base::none(), false});
            code = websocket::close_code::going_away;
        }
        std::tie(ec) = co_await ws->async_close(code, use_tuple);
    }
    if (session->cutoff) {
        session->cutoff->cancel();
    }
}

// The close code a WebSocket ends with: "going away" when serving ends, else a normal close.
websocket::close_code close_code_for(const Session& session) {
    return session.close_reason == CloseReason::server_shutting_down ? websocket::close_code::going_away
                                                                      : websocket::close_code::normal;
}

// What a WebSocket connection is for: a session of its own, the upgrade of a polling session,
// or nothing (`refused`: that session has its WebSocket already).
struct WebSocketStart {
    std::shared_ptr<WsStream> ws;
    web::RawConnection::BeastRequest wire_request;
    std::shared_ptr<Session> session;  // the polling session to upgrade; none for a new session
    Request request;
    std::string transport;
    bool refused = false;
};

// A new session on its own WebSocket: the open packet goes first, its writer starts.
std::shared_ptr<Session> open_websocket_session(const std::shared_ptr<Server::Impl>& self, const WebSocketStart& start,
                                                const asio::any_io_executor& executor) {
    auto session = self->open_session(start.request, start.transport, executor);
    session->ws = start.ws;
    Packet open{self->open_packet(session->sid, true), false};
    session->count(open.data.size());
    session->queue.push_front(std::move(open));
    spawn(executor, write_loop(self, session, start.ws), "WebSocket writer");
    if (self->owner != nullptr && self->owner->on_open) {
        self->owner->on_open(session->sid, session->handshake);
    }
    return session;
}

// One frame on a WebSocket that probes before the upgrade: "2probe" is answered, "5" completes
// the upgrade. False when the probe ends.
asio::awaitable<bool> probe_frame(std::shared_ptr<Server::Impl> self, std::shared_ptr<Session> session,
                                  std::shared_ptr<WsStream> ws, const std::string& data) {
    if (!ws->got_text()) {
        co_return true;
    }
    if (data == packet_text(PacketType::ping, "probe")) {
        ws->text(true);
        std::string answer = packet_text(PacketType::pong, "probe");
        auto [write_error, m] = co_await ws->async_write(asio::buffer(answer), use_tuple);
        if (write_error || session->closed) {
            co_return false;
        }
        session->upgrading = true;
        session->answer_noop = true;
        session->wake();
    } else if (data == packet_text(PacketType::upgrade) && session->upgrading) {
        session->upgrading = false;
        session->websocket = true;
        session->probe_ws.reset();
        session->ws = ws;
        session->wake();  // a pending poll ends with a noop
        if (debug_on()) {
            log().debug("Session " + session->sid + " upgraded to WebSocket");
        }
        spawn(co_await asio::this_coro::executor, write_loop(self, session, ws), "WebSocket writer");
    }
    co_return true;
}

// Upgraded onto a session that closed meanwhile: the client learns it here.
asio::awaitable<void> close_late_upgrade(std::shared_ptr<Session> session, std::shared_ptr<WsStream> ws) {
    ws->set_option(websocket::stream_base::timeout{std::chrono::seconds(1), websocket::stream_base::none(), false});
    co_await ws->async_close(close_code_for(*session), use_tuple);
    if (session->cutoff) {
        session->cutoff->cancel();
    }
}

// A read on the WebSocket failed.
void read_failed(Server::Impl& self, const std::shared_ptr<Session>& session, const std::shared_ptr<WsStream>& ws,
                 const beast::error_code& read_error) {
    if (session->ws == ws) {
        const bool too_big = read_error == websocket::error::message_too_big;
        if (too_big) {
            log().warning("Closing session " + session->sid + ": a message exceeds the payload limit");
        }
        self.close(session, too_big ? CloseReason::transport_error : CloseReason::transport_close, true);
    } else {
        session->probe_ws.reset();  // a failed probe leaves the session on polling
        session->upgrading = false;
        session->answer_noop = false;
    }
}

// Reads the client's frames until the session closes or the connection fails.
asio::awaitable<void> read_frames(std::shared_ptr<Server::Impl> self, std::shared_ptr<Session> session,
                                  std::shared_ptr<WsStream> ws) {
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [read_error, n] = co_await ws->async_read(buffer, use_tuple);
        if (session->closed) {
            if (!read_error && session->ws != ws && session->upgrading && ws->got_text() &&
                beast::buffers_to_string(buffer.data()) == packet_text(PacketType::upgrade)) {
                co_await close_late_upgrade(session, ws);
            }
            break;
        }
        if (read_error) {
            read_failed(*self, session, ws, read_error);
            break;
        }
        std::string data = beast::buffers_to_string(buffer.data());
        if (session->ws != ws) {
            if (!co_await probe_frame(self, session, ws, data)) {
                break;
            }
            continue;
        }
        if (!ws->got_text()) {
            self->receive(session, Packet{std::move(data), true});
            continue;
        }
        auto packet = decode_text(data, false);
        if (!packet) {
            self->close(session, CloseReason::parse_error);
            break;
        }
        self->receive(session, *packet);
    }
}

// One WebSocket connection from its handshake to its end.
asio::awaitable<void> websocket_session(std::shared_ptr<Server::Impl> self, WebSocketStart start) {
    std::shared_ptr<WsStream> ws = start.ws;
    std::shared_ptr<Session> session = start.session;
    // The handshakes (opening, closing) get a time limit; silence between them is the ping's
    // business.
    ws->set_option(websocket::stream_base::timeout{std::chrono::seconds(20), websocket::stream_base::none(), false});
    ws->read_message_max(self->options.max_payload);
    if (session) {
        session->probe_ws = ws;
    }
    auto [ec] = co_await ws->async_accept(start.wire_request, use_tuple);
    if (start.refused) {
        if (!ec) {
            std::tie(ec) = co_await ws->async_close(websocket::close_code::policy_error, use_tuple);
        }
        co_return;
    }
    if (ec || (session && session->closed)) {
        if (session) {
            session->probe_ws.reset();
        }
        co_return;
    }
    if (!session) {
        session = open_websocket_session(self, start, co_await asio::this_coro::executor);
    }
    co_await read_frames(self, session, ws);
}

}  // namespace

Response Server::Impl::preflight(const Request& request) const {
    if (!origin_allowed(request)) {
        return forbidden();
    }
    Response answer = with_cors(web::text_response("", 204), request);
    answer.headers.set("Access-Control-Allow-Methods", "GET, POST");
    if (auto wanted = request.header("Access-Control-Request-Headers")) {
        answer.headers.set("Access-Control-Allow-Headers", *wanted);
    }
    return answer;
}

asio::awaitable<std::optional<Response>> Server::Impl::handle(web::RawConnection& raw, Request& request) {
    if (request.method == "OPTIONS") {
        co_return preflight(request);
    }
    if (!origin_allowed(request)) {
        log().warning("Refused a connection from origin " + request.header("Origin").value_or("") + " (" +
                      request.remote + ")");
        co_return forbidden();
    }
    auto version = request.query_param("EIO");
    if (!version || *version != "4") {
        co_return bad_version();
    }
    const std::string transport = request.query_param("transport").value_or("");
    if (transport != "polling" && transport != "websocket") {
        co_return unknown_transport();
    }
    if (transport == "polling") {
        co_return co_await handle_polling(request);
    }
    co_return start_websocket(raw, request, co_await asio::this_coro::executor);
}

asio::awaitable<Response> Server::Impl::handle_polling(Request& request) {
    auto executor = co_await asio::this_coro::executor;
    auto sid = request.query_param("sid");
    if (!sid) {
        if (request.method != "GET") {
            co_return bad_method();
        }
        auto session = open_session(request, "polling", executor);
        if (owner != nullptr && owner->on_open) {
            owner->on_open(session->sid, session->handshake);
        }
        co_return with_cors(web::text_response(open_packet(session->sid, false)), request);
    }
    auto found = sessions.find(*sid);
    if (found == sessions.end()) {
        co_return unknown_sid();
    }
    auto session = found->second;
    // A poll that meets an upgrade under way lets the probe handle what its client sent
    // first ("2probe", "5"): the frames are already here, only not yet read, and a loaded
    // machine must not turn their order around.
    for (int turn = 0; turn < 64 && session->probe_ws && !session->websocket; ++turn) {
        beast::error_code ec;
        if (turn >= 4 && !session->upgrading && session->probe_ws->next_layer().socket().available(ec) == 0) {
            break;
        }
        co_await asio::post(executor, asio::use_awaitable);
    }
    if (session->websocket) {
        co_return bad_request();
    }
    if (request.method == "GET") {
        co_return with_cors(co_await poll(session), request);
    }
    if (request.method == "POST") {
        co_return with_cors(post(session, request.body), request);
    }
    co_return bad_method();
}

std::optional<Response> Server::Impl::start_websocket(web::RawConnection& raw, Request& request,
                                                      const asio::any_io_executor& executor) {
    // A new session, or the upgrade of a polling one. A client sends no frame before it has the
    // server's answer; bytes already there would be lost.
    if (!websocket::is_upgrade(raw.request()) || raw.buffer().size() != 0) {
        return bad_request();
    }
    WebSocketStart start;
    if (auto sid = request.query_param("sid")) {
        auto found = sessions.find(*sid);
        if (found == sessions.end()) {
            return unknown_sid();
        }
        start.session = found->second;
        if (start.session->websocket || start.session->upgrading || start.session->probe_ws) {
            // The session has its WebSocket: this one is opened and closed at once.
            start.session.reset();
            start.refused = true;
        }
    }
    start.ws = std::make_shared<WsStream>(std::move(raw.stream()));
    start.wire_request = std::move(raw.request());
    start.request = std::move(request);
    start.transport = "websocket";
    spawn(executor, websocket_session(shared_from_this(), std::move(start)), "WebSocket session");
    return std::nullopt;
}

Server::Server(Options options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    impl_->owner = this;
    const auto& allowed = impl_->options.allowed_origins;
    if (std::find(allowed.begin(), allowed.end(), "*") != allowed.end()) {
        log().warning("The allowed origins list \"*\", which is not taken: name each origin instead");
    }
}

Server::~Server() {
    impl_->owner = nullptr;
}

const Options& Server::options() const { return impl_->options; }

void Server::attach(platform::web::Application& app) {
    if (impl_->attached) {
        throw platform::ValueError("The Engine.IO server is attached already");
    }
    impl_->attached = true;
    std::weak_ptr<Impl> weak = impl_;
    app.add_prefix_handler(impl_->options.path,
                           [weak](web::RawConnection& raw, Request& request) -> asio::awaitable<std::optional<Response>> {
                               auto self = weak.lock();
                               if (!self || self->owner == nullptr) {
                                   co_return web::error_response(404, "Not Found");
                               }
                               co_return co_await self->handle(raw, request);
                           });
    app.on_cleanup.push_back([weak](web::Application&) -> asio::awaitable<void> {
        if (auto self = weak.lock()) {
            auto open = self->sessions;
            for (auto& [sid, session] : open) {
                self->close(session, CloseReason::server_shutting_down);
            }
        }
        co_return;
    });
}

bool Server::send(const std::string& sid, Message message) {
    auto found = impl_->sessions.find(sid);
    if (found == impl_->sessions.end()) {
        return false;
    }
    auto session = found->second;
    if (message.binary) {
        impl_->enqueue(session, Packet{std::move(message.data), true});
    } else {
        message.data.insert(message.data.begin(), static_cast<char>(PacketType::message));  // in place: a message may be large
        impl_->enqueue(session, Packet{std::move(message.data), false});
    }
    return !session->closed;
}

void Server::close(const std::string& sid, const std::string& reason) {
    auto found = impl_->sessions.find(sid);
    if (found != impl_->sessions.end()) {
        impl_->close(found->second, reason_of(reason), false, reason);
    }
}

bool Server::is_open(const std::string& sid) const { return impl_->sessions.contains(sid); }

std::size_t Server::session_count() const { return impl_->sessions.size(); }

}  // namespace platform::engineio
