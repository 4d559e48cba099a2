// Socket.IO 5 namespaces, events and emits over the Engine.IO sessions.
#include "platform/socketio/socketio.hpp"

#include <algorithm>
#include <map>
#include <random>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/async.hpp"
#include "platform/logging/logging.hpp"
#include "platform/socketio/engineio.hpp"
#include "platform/socketio/wire.hpp"

namespace platform::socketio {

namespace asio = boost::asio;
// With as_tuple the awaited timer wait returns its error code as a tuple element instead of
// throwing, so a cancelled pause in run_connect does not raise out of the coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

platform::logging::Logger& log() { return platform::logging::getLogger(LOGGER_NAME); }
// Checked before any debug message is built, so the string concatenation is skipped when debug
// logging is off.
bool debug_on() { return log().isEnabledFor(platform::logging::DEBUG); }

// Draws 15 random bytes and base64-encodes them; with standard base64, 15 bytes give 20 characters
// and no '=' padding. '+' and '/' are then swapped for '-' and '_'.
std::string random_sid() {
    static std::random_device device;
    std::string bytes(15, '\0');
    for (auto& b : bytes) {
        // Only the low byte of each draw is kept.
        b = static_cast<char>(device() & 0xff);
    }
    std::string id = wire::base64_encode(bytes);
    std::replace(id.begin(), id.end(), '+', '-');
    std::replace(id.begin(), id.end(), '/', '_');
    return id;
}

// An empty namespace name means "/", so "" and "/" address the same entry in the namespace table.
std::string normalized(const std::string& nsp) { return nsp.empty() ? std::string("/") : nsp; }

// An encoded packet: its text and the binary attachments that follow it.
struct Outgoing {
    std::string text;
    std::vector<std::string> attachments;
    std::size_t attachment_bytes = 0;
};

Outgoing encode(wire::Packet packet) {
    Outgoing out;
    // wire::encode moves each binary part of the packet into out.attachments and returns the text
    // part that refers to them.
    out.text = wire::encode(std::move(packet), out.attachments);
    return out;
}

// One client's connection to one namespace.
struct Socket {
    std::string sid;
    std::string nsp;
    std::string eio_sid;
    // Set only by run_connect, after the acknowledgement has been sent; leave and event act on
    // connected sockets only.
    bool connected = false;   // acknowledged: a member of its namespace
    // Starts true so that emits made while the connect handler runs are queued behind the
    // acknowledgement; run_connect clears it after flushing `held`.
    bool holding = true;      // emits to it wait in `held` (until just after the acknowledgement)
    std::vector<Outgoing> held;
};

// One Engine.IO session.
struct Client {
    std::string eio_sid;
    engineio::Handshake handshake;
    // One socket per namespace per session. A socket is inserted here when its CONNECT arrives,
    // before the connect handler has accepted it.
    std::map<std::string, std::shared_ptr<Socket>> sockets;  // by namespace
    std::shared_ptr<asio::steady_timer> connect_timer;
    // Set by a text packet that announces attachments; the binary messages that follow collect in
    // `attachments`, and `attachment_bytes` holds their running size.
    std::optional<wire::Packet> partial;  // a binary packet waiting for its attachments
    std::vector<std::string> attachments;
    std::size_t attachment_bytes = 0;
};

struct Namespace {
    ConnectHandler on_connect;
    DisconnectHandler on_disconnect;
    std::map<std::string, EventHandler, std::less<>> events;
    std::vector<std::shared_ptr<Socket>> members;  // connected, in the order they joined
};

}  // namespace

// Shared ownership lets timers, acknowledgement callbacks and coroutines hold weak or strong
// references that outlive a single call.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    // Hands the engine the Engine.IO part of the options.
    explicit Impl(Options opts) : options(std::move(opts)), engine(static_cast<const engineio::Options&>(options)) {}

    // Declared before `engine`, so it is constructed first; the engine is built from it in the
    // initializer list.
    Options options;
    engineio::Server engine;
    // Stays empty until the startup hook installed by attach runs; spawn and the connect timer do
    // nothing without it.
    std::optional<asio::any_io_executor> executor;
    // The root namespace exists from the start; other namespaces exist only once a handler is
    // registered for them.
    std::map<std::string, Namespace> namespaces{{"/", Namespace{}}};
    std::map<std::string, Client, std::less<>> clients;
    std::map<std::string, std::shared_ptr<Socket>, std::less<>> sockets;  // by sid

    // Without an executor, the task is dropped without running.
    void spawn(asio::awaitable<void> task) {
        if (executor) {
            // Handlers catch their own failures; anything else is logged, never thrown into the loop.
            platform::async::spawn_detached(*executor, std::move(task), "handler", LOGGER_NAME);
        }
    }

    // By value: a packet for one client is moved all the way into its queue, never copied.
    void send(const std::string& eio_sid, Outgoing packet) {
        // The text goes first and each attachment follows as a binary message. The engine queues
        // them in this order, so the client reads the placeholders before the bytes that fill
        // them.
        engine.send(eio_sid, engineio::Message{std::move(packet.text), false});
        for (auto& bytes : packet.attachments) {
            engine.send(eio_sid, engineio::Message{std::move(bytes), true});
        }
    }

    // While the socket is holding, the packet waits in its `held` list; once holding ends it goes
    // straight to the engine queue.
    void deliver(Socket& socket, Outgoing packet) {
        if (!socket.holding) {
            send(socket.eio_sid, std::move(packet));
        } else {
            socket.held.push_back(std::move(packet));
        }
    }

    // Creates the session record. If an executor exists, it also arms a timer that closes the
    // session with "connect timeout" when the session still has no socket by
    // options.connect_timeout.
    void on_open(const std::string& eio_sid, const engineio::Handshake& handshake) {
        Client client;
        client.eio_sid = eio_sid;
        client.handshake = handshake;
        if (executor) {
            // A client that joins no namespace in time is closed.
            client.connect_timer = std::make_shared<asio::steady_timer>(*executor);
            client.connect_timer->expires_after(options.connect_timeout);
            // The timer captures a weak reference so it does not keep the server alive.
            // Cancellation arrives as an error code and ends the callback.
            client.connect_timer->async_wait([weak = weak_from_this(), eio_sid](const boost::system::error_code& ec) {
                auto self = weak.lock();
                if (ec || !self) {
                    return;
                }
                auto found = self->clients.find(eio_sid);
                // A socket whose connect handler is still running counts here, so a pending
                // connect stops the timeout.
                if (found != self->clients.end() && found->second.sockets.empty()) {
                    self->engine.close(eio_sid, "connect timeout");
                }
            });
        }
        clients.emplace(eio_sid, std::move(client));
    }

    void on_close(const std::string& eio_sid, const std::string& reason) {
        auto found = clients.find(eio_sid);
        if (found == clients.end()) {
            return;
        }
        // The client is moved out and erased before its sockets leave. leave then cannot find it,
        // and so does not erase from the `sockets` map this loop is walking.
        Client client = std::move(found->second);
        clients.erase(found);
        if (client.connect_timer) {
            client.connect_timer->cancel();
        }
        for (auto& [nsp, socket] : client.sockets) {
            leave(socket, reason);
        }
    }

    // Takes a socket out of every table; a connected one gets its disconnect handler.
    void leave(const std::shared_ptr<Socket>& socket, const std::string& reason) {
        // A socket whose connect handler is still pending is removed here as well; run_connect
        // then sees its sid is gone and sends nothing.
        sockets.erase(socket->sid);
        if (auto client = clients.find(socket->eio_sid); client != clients.end()) {
            client->second.sockets.erase(socket->nsp);
        }
        auto ns = namespaces.find(socket->nsp);
        // Sockets that never joined leave silently: they are not members and no disconnect handler
        // runs for them.
        if (ns == namespaces.end() || !socket->connected) {
            return;
        }
        socket->connected = false;
        auto& members = ns->second.members;
        members.erase(std::remove(members.begin(), members.end(), socket), members.end());
        if (debug_on()) {
            log().debug("Client " + socket->sid + " left " + socket->nsp + ": " + reason);
        }
        if (ns->second.on_disconnect) {
            spawn(run_disconnect(ns->second.on_disconnect, socket->sid, reason));
        }
    }

    // The handler, sid and reason are taken by value because the coroutine outlives the caller's
    // references and the table entries.
    static asio::awaitable<void> run_disconnect(DisconnectHandler handler, std::string sid, std::string reason) {
        try {
            co_await handler(sid, reason);
        } catch (...) {
            log().exception(platform::logging::DEBUG, "Disconnect handler failed for " + sid);
        }
    }

    void protocol_error(const std::string& eio_sid, std::string_view what) {
        if (debug_on()) {
            log().debug("Closing session " + eio_sid + ": " + std::string(what));
        }
        // Every protocol violation closes the whole Engine.IO session with the reason "parse
        // error", not just one namespace.
        engine.close(eio_sid, "parse error");
    }

    // Text packets that announce N attachments set `partial`, and the next N binary messages
    // complete the packet. Example: with attachments = 2, the text is held, the first binary
    // returns at the size check (1 < 2), and the second dispatches the packet.
    void on_message(const std::string& eio_sid, engineio::Message message) {
        auto found = clients.find(eio_sid);
        if (found == clients.end()) {
            return;
        }
        Client& client = found->second;
        if (message.binary) {
            if (!client.partial) {
                protocol_error(eio_sid, "unexpected binary message");
                return;
            }
            // The total covers every attachment of one packet. With max_payload 1000000, two
            // 600000-byte attachments bring it to 1200000 on the second one, and the session is
            // closed.
            client.attachment_bytes += message.data.size();
            if (client.attachment_bytes > options.max_payload) {
                // One packet, its attachments included, stays within the payload limit.
                protocol_error(eio_sid, "attachments beyond the payload limit");
                return;
            }
            client.attachments.push_back(std::move(message.data));
            if (client.attachments.size() < client.partial->attachments) {
                return;
            }
            wire::Packet packet = std::move(*client.partial);
            client.partial.reset();
            // After the move the vector is cleared so it is in a known empty state for the next
            // packet.
            std::vector<std::string> attachments = std::move(client.attachments);
            client.attachments.clear();
            client.attachment_bytes = 0;
            if (!packet.data || !wire::fill_placeholders(*packet.data, attachments)) {
                protocol_error(eio_sid, "bad attachment placeholder");
                return;
            }
            dispatch(client, std::move(packet));
            return;
        }
        // Attachments must arrive back to back after their packet; any text in between breaks the
        // order.
        if (client.partial) {
            protocol_error(eio_sid, "text message while attachments are due");
            return;
        }
        auto packet = wire::parse(message.data);
        if (!packet) {
            protocol_error(eio_sid, "malformed packet");
            return;
        }
        if (packet->attachments > 0) {
            client.partial = std::move(*packet);
            return;
        }
        // A binary-typed packet with zero attachments still has its placeholders checked against
        // an empty list, so one that refers to an attachment is refused.
        if (packet->type == wire::BINARY_EVENT || packet->type == wire::BINARY_ACK) {
            if (!packet->data || !wire::fill_placeholders(*packet->data, {})) {
                protocol_error(eio_sid, "bad attachment placeholder");
                return;
            }
        }
        dispatch(client, std::move(*packet));
    }

    void dispatch(Client& client, wire::Packet packet) {
        switch (packet.type) {
        case wire::CONNECT:
            connect(client, std::move(packet));
            break;
        case wire::DISCONNECT:
            if (auto socket = client.sockets.find(packet.nsp); socket != client.sockets.end()) {
                // The shared_ptr is copied first because leave erases the map entry that
                // `socket->second` lives in.
                leave(std::shared_ptr<Socket>(socket->second), "client namespace disconnect");
            }
            break;
        case wire::EVENT:
        case wire::BINARY_EVENT:
            event(client, std::move(packet));
            break;
        default:
            // ACK and other packet types are ignored.
            break;  // acknowledgements of server emits: the server asks for none
        }
    }

    void connect(Client& client, wire::Packet packet) {
        auto ns = namespaces.find(packet.nsp);
        // An unknown namespace gets a CONNECT_ERROR, but the session stays open for other
        // namespaces.
        if (ns == namespaces.end()) {
            wire::Packet refusal;
            refusal.type = wire::CONNECT_ERROR;
            refusal.nsp = packet.nsp;
            refusal.data = Json{{"message", "Invalid namespace"}};
            send(client.eio_sid, encode(std::move(refusal)));
            return;
        }
        // A repeated CONNECT for a namespace already joined, or still being joined, is ignored.
        if (client.sockets.contains(packet.nsp)) {
            return;  // already there
        }
        // The timeout ends at the first CONNECT to a known namespace, before the handler has
        // decided.
        if (client.connect_timer) {
            client.connect_timer->cancel();
        }
        auto socket = std::make_shared<Socket>();
        socket->sid = random_sid();
        // Draws again on the rare collision with a live sid.
        while (sockets.contains(socket->sid)) {
            socket->sid = random_sid();
        }
        socket->nsp = packet.nsp;
        socket->eio_sid = client.eio_sid;
        sockets.emplace(socket->sid, socket);
        client.sockets.emplace(packet.nsp, socket);

        Handshake handshake;
        handshake.nsp = packet.nsp;
        // Without a payload, the auth passed to the handler is an empty JSON object.
        handshake.auth = packet.data ? std::move(*packet.data) : Json::object();
        handshake.headers = client.handshake.headers;
        handshake.query = client.handshake.query;
        handshake.remote = client.handshake.remote;
        handshake.transport = client.handshake.transport;
        // The strong reference keeps the server state alive for as long as the handler awaits.
        spawn(run_connect(shared_from_this(), socket, std::move(handshake)));
    }

    static asio::awaitable<void> run_connect(std::shared_ptr<Impl> self, std::shared_ptr<Socket> socket,
                                             Handshake handshake) {
        std::optional<Json> refusal;
        auto ns = self->namespaces.find(socket->nsp);
        if (ns != self->namespaces.end() && ns->second.on_connect) {
            // The handler is copied so that re-registering the namespace handler while this one
            // awaits cannot affect it.
            ConnectHandler handler = ns->second.on_connect;
            try {
                co_await handler(socket->sid, handshake);
            } catch (const ConnectionRefused& e) {
                refusal = Json{{"message", e.what()}};
                if (e.data()) {
                    (*refusal)["data"] = *e.data();
                }
            } catch (...) {
                log().exception(platform::logging::DEBUG, "Connect handler failed for " + socket->sid);
                refusal = Json{{"message", "Internal server error"}};
            }
        }
        if (!self->sockets.contains(socket->sid)) {
            co_return;  // its session ended meanwhile
        }
        if (refusal) {
            // The refused socket was never a member, so only the sid table and the client's
            // namespace map hold it.
            self->sockets.erase(socket->sid);
            if (auto client = self->clients.find(socket->eio_sid); client != self->clients.end()) {
                client->second.sockets.erase(socket->nsp);
            }
            wire::Packet packet;
            packet.type = wire::CONNECT_ERROR;
            packet.nsp = socket->nsp;
            packet.data = std::move(*refusal);
            self->send(socket->eio_sid, encode(std::move(packet)));
            co_return;
        }
        wire::Packet accepted;
        accepted.type = wire::CONNECT;
        accepted.nsp = socket->nsp;
        accepted.data = Json{{"sid", socket->sid}};
        self->send(socket->eio_sid, encode(std::move(accepted)));
        // Re-checked because sending can close a session whose queue is full, which removes its
        // sockets.
        if (!self->sockets.contains(socket->sid)) {
            co_return;  // the send found its session gone
        }
        // Only now does the socket count for broadcasts and events; until here, emits to it reach
        // only its `held` list.
        socket->connected = true;
        ns = self->namespaces.find(socket->nsp);
        if (ns != self->namespaces.end()) {
            ns->second.members.push_back(socket);
        }
        if (debug_on()) {
            log().debug("Client " + socket->sid + " joined " + socket->nsp);
        }
        if (!socket->held.empty()) {
            // What the connect handler emitted follows the acknowledgement a moment later, so
            // that a client reading frame by frame sees the acknowledgement on its own first.
            asio::steady_timer pause(co_await asio::this_coro::executor);
            pause.expires_after(std::chrono::milliseconds(1));
            // Any error from the wait, such as cancellation, is ignored; the held packets are sent
            // afterwards regardless.
            co_await pause.async_wait(use_tuple);
            // Emits made during the pause were pushed onto `held` too, so they go out here in
            // order. The loop itself never suspends, so nothing is added while it runs.
            for (const auto& held : socket->held) {
                self->send(socket->eio_sid, held);
            }
            socket->held.clear();
        }
        // Cleared only after the flush, so nothing overtakes the packets that were held.
        socket->holding = false;
    }

    void event(Client& client, wire::Packet packet) {
        auto socket = client.sockets.find(packet.nsp);
        // Events from a socket that is unknown or not yet acknowledged are dropped.
        if (socket == client.sockets.end() || !socket->second->connected) {
            return;
        }
        auto ns = namespaces.find(packet.nsp);
        if (ns == namespaces.end()) {
            return;
        }
        Json& data = *packet.data;
        // A name that is not a string is looked up by its JSON text from wire::dump.
        std::string name = data.front().is_string() ? data.front().get<std::string>() : wire::dump(data.front());
        auto handler = ns->second.events.find(name);
        // Events without a handler are dropped, and their acknowledgement is never sent.
        if (handler == ns->second.events.end()) {
            return;
        }
        Event received;
        received.sid = socket->second->sid;
        received.nsp = packet.nsp;
        received.name = std::move(name);
        received.args = Json::array();
        for (std::size_t i = 1; i < data.size(); ++i) {
            received.args.push_back(std::move(data[i]));
        }
        if (packet.id) {
            // The callback holds a weak reference and the session id rather than the socket. The
            // shared `sent` flag makes only the first call send an ACK, even across copies of the
            // callback.
            received.ack = [weak = weak_from_this(), eio_sid = client.eio_sid, nsp = packet.nsp, id = *packet.id,
                            sent = std::make_shared<bool>(false)](Json args) {
                auto self = weak.lock();
                if (!self || *sent) {
                    return;
                }
                *sent = true;
                wire::Packet ack;
                ack.type = wire::ACK;
                ack.nsp = nsp;
                ack.id = id;
                // A non-array reply is wrapped, so ack("ok") sends ["ok"].
                ack.data = args.is_array() ? std::move(args) : Json::array({std::move(args)});
                self->send(eio_sid, encode(std::move(ack)));
            };
        }
        spawn(run_event(handler->second, std::move(received)));
    }

    static asio::awaitable<void> run_event(EventHandler handler, Event event) {
        try {
            co_await handler(event);
        } catch (...) {
            log().exception(platform::logging::DEBUG, "Handler of event " + event.name + " failed for " + event.sid);
        }
    }

    // An array in `args` is spread into separate arguments after the event name, and anything else
    // becomes one argument. The packet is encoded once and copied for each recipient.
    void emit(std::string event, Json args, const std::string& nsp, const std::optional<std::string>& to) {
        wire::Packet packet;
        packet.type = wire::EVENT;
        packet.nsp = nsp;
        Json data = Json::array();
        data.push_back(std::move(event));
        if (args.is_array()) {
            for (auto& arg : args) {
                data.push_back(std::move(arg));
            }
        } else {
            data.push_back(std::move(args));
        }
        packet.data = std::move(data);
        Outgoing out = encode(std::move(packet));
        if (to) {
            auto socket = sockets.find(*to);
            // A targeted emit reaches a socket only in the given namespace. A socket still being
            // connected keeps the emit in its `held` list.
            if (socket != sockets.end() && socket->second->nsp == nsp) {
                deliver(*socket->second, std::move(out));
            }
            return;
        }
        auto ns = namespaces.find(nsp);
        if (ns == namespaces.end()) {
            return;
        }
        auto members = ns->second.members;  // a full queue may close a member while we walk
        for (const auto& socket : members) {
            deliver(*socket, out);
        }
    }
};

Server::Server(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
    std::weak_ptr<Impl> weak = impl_;
    // Weak captures avoid a reference cycle, since the engine that stores these callbacks is
    // itself a member of Impl.
    impl_->engine.on_open = [weak](const std::string& sid, const engineio::Handshake& handshake) {
        if (auto self = weak.lock()) {
            self->on_open(sid, handshake);
        }
    };
    impl_->engine.on_message = [weak](const std::string& sid, engineio::Message message) {
        if (auto self = weak.lock()) {
            self->on_message(sid, std::move(message));
        }
    };
    impl_->engine.on_close = [weak](const std::string& sid, const std::string& reason) {
        if (auto self = weak.lock()) {
            self->on_close(sid, reason);
        }
    };
}

Server::~Server() {
    // Coroutines and timers may keep Impl alive after the Server is gone; clearing the callbacks
    // stops new engine events from reaching it.
    impl_->engine.on_open = nullptr;
    impl_->engine.on_message = nullptr;
    impl_->engine.on_close = nullptr;
}

void Server::attach(platform::web::Application& app) {
    std::weak_ptr<Impl> weak = impl_;
    // Handlers run as tasks of the loop that serves the application.
    app.on_startup.push_back([weak](web::Application&) -> asio::awaitable<void> {
        if (auto self = weak.lock()) {
            // The loop's executor is captured only when the application starts, so handlers
            // spawned earlier are dropped.
            self->executor = co_await asio::this_coro::executor;
        }
    });
    impl_->engine.attach(app);
}

void Server::on_connect(const std::string& nsp, ConnectHandler handler) {
    // operator[] creates the namespace if it is missing, so registering any handler makes clients
    // able to CONNECT to it.
    impl_->namespaces[normalized(nsp)].on_connect = std::move(handler);
}

void Server::on_disconnect(const std::string& nsp, DisconnectHandler handler) {
    impl_->namespaces[normalized(nsp)].on_disconnect = std::move(handler);
}

void Server::on(const std::string& nsp, const std::string& event, EventHandler handler) {
    impl_->namespaces[normalized(nsp)].events[event] = std::move(handler);
}

asio::awaitable<void> Server::emit(std::string event, Json data, std::string nsp, std::optional<std::string> to) {
    // The data is wrapped so it always travels as a single argument. emit("x", [1,2]) sends
    // ["x",[1,2]], where emit_args("x", [1,2]) sends ["x",1,2].
    Json args = Json::array();
    args.push_back(std::move(data));
    impl_->emit(std::move(event), std::move(args), normalized(nsp), to);
    co_return;
}

asio::awaitable<void> Server::emit_args(std::string event, Json args, std::string nsp, std::optional<std::string> to) {
    impl_->emit(std::move(event), std::move(args), normalized(nsp), to);
    co_return;
}

asio::awaitable<void> Server::disconnect(std::string sid) {
    auto found = impl_->sockets.find(sid);
    if (found == impl_->sockets.end()) {
        co_return;
    }
    auto socket = found->second;
    // A socket that was never acknowledged is only removed; its pending run_connect then stops at
    // the sid check.
    if (socket->connected) {
        wire::Packet packet;
        packet.type = wire::DISCONNECT;
        packet.nsp = socket->nsp;
        impl_->deliver(*socket, encode(std::move(packet)));  // behind what it was sent before
    }
    impl_->leave(socket, "server namespace disconnect");
}

std::vector<std::string> Server::clients(const std::string& nsp) const {
    // Lists only acknowledged members, in the order they joined.
    std::vector<std::string> out;
    if (auto ns = impl_->namespaces.find(normalized(nsp)); ns != impl_->namespaces.end()) {
        for (const auto& socket : ns->second.members) {
            out.push_back(socket->sid);
        }
    }
    return out;
}

}  // namespace platform::socketio
