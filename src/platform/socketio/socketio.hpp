// The Socket.IO (protocol 5) server on top of platform::engineio: namespaces with handlers for
// connect, disconnect and named events, emits to one client or to a whole namespace,
// acknowledgements and binary attachments. Everything runs on the web application's loop.
//
//     platform::socketio::Server sio(options);
//     sio.attach(app);                                   // served at options.path ("/socket.io/")
//     sio.on_connect("/liveview", [&](const std::string& sid, const Handshake& hs) -> awaitable<void> {
//         co_await sio.emit("liveview", greeting, "/liveview", sid);
//     });
//     sio.on("/liveview", "liveview", [&](Event& event) -> awaitable<void> { ... });
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/errors/errors.hpp"
#include "platform/socketio/engineio.hpp"
#include "platform/web/web.hpp"

namespace platform::socketio {

inline constexpr std::string_view LOGGER_NAME = "platform.socketio";

// Event arguments and payloads. A binary argument is a JSON binary value (Json::binary(...));
// it travels as a binary attachment.
using Json = nlohmann::ordered_json;

// The Engine.IO server's options under Socket.IO's path; a packet's binary attachments together
// stay within max_payload too.
struct Options : engineio::Options {
    Options() { path = "/socket.io/"; }
    // A client that joins no namespace within this time is closed.
    std::chrono::milliseconds connect_timeout{45000};
};

// What a client's connection to a namespace carried.
struct Handshake {
    std::string nsp;
    Json auth = Json::object();  // the CONNECT packet's payload, {} when none
    platform::web::Headers headers;
    platform::web::QueryParams query;
    std::string remote;
    std::string transport;  // of the opening request: "polling" or "websocket"
};

// One received event. `sid` is the client's id in the namespace (the room to emit to).
struct Event {
    std::string sid;
    std::string nsp;
    std::string name;
    Json args = Json::array();  // the arguments after the name
    // Set when the client asked for an acknowledgement: sends it (once) with these arguments.
    std::function<void(Json args)> ack;
};

// Thrown by a connect handler to refuse the connection: the client gets CONNECT_ERROR with
// {"message": what()} (and "data" when given).
class ConnectionRefused : public platform::Error {
public:
    explicit ConnectionRefused(const std::string& message, std::optional<Json> data = std::nullopt)
        : platform::Error(message), data_(std::move(data)) {}
    const std::optional<Json>& data() const { return data_; }

private:
    std::optional<Json> data_;
};

using ConnectHandler = std::function<boost::asio::awaitable<void>(const std::string& sid, const Handshake& handshake)>;
// reason: "client namespace disconnect", "server namespace disconnect", "transport close",
// "transport error", "ping timeout", "parse error", "send queue full", "server shutting down".
using DisconnectHandler = std::function<boost::asio::awaitable<void>(const std::string& sid, const std::string& reason)>;
// Each received event runs as a task of its own: a handler that waits never holds up the
// client's next events. A failure is logged at debug level and ends that event only.
using EventHandler = std::function<boost::asio::awaitable<void>(Event& event)>;

class Server {
public:
    explicit Server(Options options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves the endpoint at options.path of `app` (same listening socket, same loop) and
    // disconnects every client when serving ends.
    void attach(platform::web::Application& app);

    // Registering a handler (any of the three) makes the namespace exist; CONNECT to a
    // namespace that does not exist gets CONNECT_ERROR "Invalid namespace". "/" always exists.
    void on_connect(const std::string& nsp, ConnectHandler handler);
    void on_disconnect(const std::string& nsp, DisconnectHandler handler);
    void on(const std::string& nsp, const std::string& event, EventHandler handler);

    // Emits `event` with one argument to the client `to` (its sid) or, without `to`, to every
    // client of the namespace. Packets reach each client in the order emitted. Emitting to a
    // client that is gone does nothing.
    boost::asio::awaitable<void> emit(std::string event, Json data, std::string nsp = "/",
                                      std::optional<std::string> to = std::nullopt);
    // The same with any number of arguments (`args` is an array).
    boost::asio::awaitable<void> emit_args(std::string event, Json args, std::string nsp = "/",
                                           std::optional<std::string> to = std::nullopt);
    // Disconnects the client `sid` (of whichever namespace it belongs to) from the server side:
    // it gets a DISCONNECT packet and the namespace's disconnect handler runs. Unknown sid: nothing.
    boost::asio::awaitable<void> disconnect(std::string sid);

    // Ids of the clients connected to a namespace, in the order they joined.
    std::vector<std::string> clients(const std::string& nsp) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::socketio
