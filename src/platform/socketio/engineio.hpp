// The Engine.IO (protocol 4) server: HTTP long-polling, WebSocket and the upgrade between
// them, served under a path prefix of a platform::web::Application on the same event loop.
// It carries text and binary messages for the layer above; platform/socketio/socketio.hpp is
// that layer. Beast and the full Asio headers stay in engineio.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/web.hpp"

namespace platform::engineio {

inline constexpr std::string_view LOGGER_NAME = "platform.engineio";

struct Options {
    std::string path = "/engine.io/";                 // raw path prefix, with its final "/"
    std::chrono::milliseconds ping_interval{25000};
    std::chrono::milliseconds ping_timeout{20000};
    std::size_t max_payload = 1000000;                // bytes of one HTTP body or WebSocket message
    // Origins ("http://host:port") accepted besides the server's own ("http://" + Host).
    // A request without an Origin header is always accepted; an entry "*" is not taken.
    std::vector<std::string> allowed_origins;
    bool allow_any_origin = false;                    // protocol test servers only
    // Bytes waiting to be sent to one client: a client that has more than this waiting when
    // another message comes is closed (one message may be larger).
    std::size_t max_queued_bytes = 16 * 1024 * 1024;
    // Bytes waiting to be sent to all clients together: past it, the clients that hold the most
    // are closed ("send queue full") until the total is back within it.
    std::size_t max_total_queued_bytes = 256 * 1024 * 1024;
};

// One message: text, or binary bytes.
struct Message {
    std::string data;
    bool binary = false;
};

// What the opening request of a session carried.
struct Handshake {
    platform::web::Headers headers;
    platform::web::QueryParams query;
    std::string remote;
    std::string transport;  // "polling" or "websocket"
};

class Server {
public:
    explicit Server(Options options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const Options& options() const;

    // Serves the endpoint at options().path of `app` and closes every session when serving ends
    // (a clean-up hook). Attach to one application only.
    void attach(platform::web::Application& app);

    // Called on the loop thread. They must not throw; work that waits belongs in a task of its own.
    std::function<void(const std::string& sid, const Handshake&)> on_open;
    std::function<void(const std::string& sid, Message)> on_message;
    std::function<void(const std::string& sid, const std::string& reason)> on_close;

    // Queues a message for a client, in order. False when there is no such open session; a
    // client with more than max_queued_bytes waiting is closed ("send queue full") and gets false.
    bool send(const std::string& sid, Message message);
    // Closes a session from the server side (the client gets a close packet, or its WebSocket
    // closes after what is queued); on_close follows with `reason`.
    void close(const std::string& sid, const std::string& reason = "forced close");
    bool is_open(const std::string& sid) const;
    std::size_t session_count() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::engineio
