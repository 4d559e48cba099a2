// Test server on the Socket.IO layer.
//
//   tesmar_sioserver conformance [--port N]
//       What the protocols' compliance suites expect: an Engine.IO echo server at /engine.io/
//       and a Socket.IO server at /socket.io/, pings every 300 ms, any origin allowed.
//   tesmar_sioserver interop [--port N] [--ping-interval MS] [--ping-timeout MS]
//                            [--max-payload BYTES] [--max-queued-bytes BYTES] [--static DIR]
//                            [--allow-origin ORIGIN]...
//       The events the client tests use, with the layer's default origin rules.
//
// Prints "listening on http://127.0.0.1:PORT" once it accepts connections; ends on SIGTERM.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/logging/logging.hpp"
#include "platform/socketio/engineio.hpp"
#include "platform/socketio/socketio.hpp"
#include "platform/web/web.hpp"

namespace asio = boost::asio;
namespace sio = platform::socketio;
namespace eio = platform::engineio;
using sio::Json;

namespace {

// Defaults used when an option is absent. The ping, payload and queue values are applied only in
// interop mode, because conformance mode sets its own timings. Ping values are in milliseconds and
// sizes are in bytes.
struct Args {
    std::string mode;
    int port = 0;
    long ping_interval = 25000;
    long ping_timeout = 20000;
    std::size_t max_payload = 1000000;
    std::size_t max_queued_bytes = 16 * 1024 * 1024;
    std::string static_dir;
    std::vector<std::string> allowed_origins;
};

// argv[1] is taken as the mode without checking it here; main rejects an unknown mode. Every
// option takes exactly one value and may come in any order. For example, "interop --port 8080
// --allow-origin a --allow-origin b" gives port 8080 and the origins {a, b}. A repeated --port
// keeps the last value.
Args parse_args(int argc, char** argv) {
    Args args;
    if (argc < 2) {
        throw std::runtime_error("usage: tesmar_sioserver conformance|interop [options]");
    }
    args.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        // This check comes before the ++i, so an option name at the end with no value throws
        // instead of reading past argv.
        if (i + 1 >= argc) {
            throw std::runtime_error("missing value for " + name);
        }
        const std::string value = argv[++i];
        // A non-numeric value makes std::stoi/stol/stoul throw, which main reports with exit
        // status 2.
        if (name == "--port") args.port = std::stoi(value);
        else if (name == "--ping-interval") args.ping_interval = std::stol(value);
        else if (name == "--ping-timeout") args.ping_timeout = std::stol(value);
        else if (name == "--max-payload") args.max_payload = std::stoul(value);
        else if (name == "--max-queued-bytes") args.max_queued_bytes = std::stoul(value);
        else if (name == "--static") args.static_dir = value;
        else if (name == "--allow-origin") args.allowed_origins.push_back(value);
        else throw std::runtime_error("unknown option " + name);
    }
    return args;
}

asio::awaitable<void> sleep_ms(long ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(ms));
    // as_tuple delivers a wait error, such as cancellation at shutdown, as a value instead of an
    // exception, and the result is discarded.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void conformance(platform::web::Application& app, sio::Server& server, eio::Server& echo) {
    // Each Engine.IO message goes back unchanged to the session that sent it.
    echo.on_message = [&echo](const std::string& sid, eio::Message message) { echo.send(sid, std::move(message)); };
    echo.attach(app);
    // Shared by "/" and "/custom": it sends the handshake's auth payload back as "auth" to the
    // connecting client, in the namespace it joined.
    auto greet = [&server](const std::string& sid, const sio::Handshake& handshake) -> asio::awaitable<void> {
        co_await server.emit("auth", handshake.auth, handshake.nsp, sid);
    };
    server.on_connect("/", greet);
    server.on_connect("/custom", greet);
    server.on("/", "message", [&server](sio::Event& event) -> asio::awaitable<void> {
        // The received argument list goes back to the sender only, addressed by namespace and sid.
        co_await server.emit_args("message-back", event.args, event.nsp, event.sid);
    });
    server.on("/", "message-with-ack", [](sio::Event& event) -> asio::awaitable<void> {
        // event.ack is set only when the client asked for an acknowledgement; otherwise nothing is
        // answered.
        if (event.ack) {
            event.ack(event.args);
        }
        co_return;
    });
    server.attach(app);
}

// Events of the client tests, on "/" and "/chat".
void interop(platform::web::Application& app, sio::Server& server, Json& disconnects) {
    // nsp is a per-iteration copy, so the disconnect handler can capture it by value after the
    // loop ends.
    for (const std::string nsp : {"/", "/chat"}) {
        server.on_connect(nsp, [&server](const std::string& sid, const sio::Handshake& handshake) -> asio::awaitable<void> {
            Json hello = Json::object();
            hello["sid"] = sid;
            hello["nsp"] = handshake.nsp;
            hello["auth"] = handshake.auth;
            hello["transport"] = handshake.transport;
            co_await server.emit("welcome", std::move(hello), handshake.nsp, sid);
        });
        // Appends to the array owned by main, in the order disconnects happen. It is never
        // cleared, so "disconnects" reports every disconnect since start-up.
        server.on_disconnect(nsp, [&disconnects, nsp](const std::string& sid, const std::string& reason) -> asio::awaitable<void> {
            disconnects.push_back(Json{{"sid", sid}, {"nsp", nsp}, {"reason", reason}});
            co_return;
        });
        server.on(nsp, "echo", [&server](sio::Event& event) -> asio::awaitable<void> {
            co_await server.emit_args("echo", event.args, event.nsp, event.sid);
        });
        server.on(nsp, "ack", [](sio::Event& event) -> asio::awaitable<void> {
            if (event.ack) {
                event.ack(event.args);
            }
            co_return;
        });
        // ["sequence", n]: n events "seq" 0..n-1 to the sender, in order.
        server.on(nsp, "sequence", [&server](sio::Event& event) -> asio::awaitable<void> {
            // With no arguments count is 0 and nothing is sent. For ["sequence", 3] the sender
            // gets "seq" 0, 1 and 2.
            const long count = event.args.empty() ? 0 : event.args[0].get<long>();
            for (long i = 0; i < count; ++i) {
                co_await server.emit("seq", i, event.nsp, event.sid);
            }
        });
        // ["broadcast", payload]: "news" with payload to every client of the namespace.
        server.on(nsp, "broadcast", [&server](sio::Event& event) -> asio::awaitable<void> {
            Json payload;  // (g++ 12 mishandles a conditional expression's temporary inside co_await)
            if (!event.args.empty()) {
                payload = event.args[0];
            }
            // No sid is given, so this reaches every client of the namespace, the sender included.
            // With no arguments the payload is a default Json.
            co_await server.emit("news", std::move(payload), event.nsp);
        });
        // ["slow", ms, tag] answers "done" with tag after ms; events behind it are not held up.
        server.on(nsp, "slow", [&server](sio::Event& event) -> asio::awaitable<void> {
            // at() throws when an argument is missing. For ["slow", 500, "a"], "done" with "a" is
            // sent about 500 ms later.
            co_await sleep_ms(event.args.at(0).get<long>());
            co_await server.emit("done", event.args.at(1), event.nsp, event.sid);
        });
        // ["flood", count, size]: count events "flood" of size bytes to the sender, 1 ms apart.
        server.on(nsp, "flood", [&server](sio::Event& event) -> asio::awaitable<void> {
            const long count = event.args.at(0).get<long>();
            // For ["flood", 3, 10], three "flood" events of ten 'f' characters each are sent,
            // followed by one "flood-end" with an empty Json.
            const std::string text(event.args.at(1).get<std::size_t>(), 'f');
            for (long i = 0; i < count; ++i) {
                co_await server.emit("flood", text, event.nsp, event.sid);
                co_await sleep_ms(1);
            }
            co_await server.emit("flood-end", Json(), event.nsp, event.sid);
        });
        server.on(nsp, "kick", [&server](sio::Event& event) -> asio::awaitable<void> {
            co_await server.disconnect(event.sid);
        });
        server.on(nsp, "disconnects", [&server, &disconnects](sio::Event& event) -> asio::awaitable<void> {
            co_await server.emit("disconnects", disconnects, event.nsp, event.sid);
        });
        server.on(nsp, "clients", [&server](sio::Event& event) -> asio::awaitable<void> {
            // Reports the number of clients currently in the sender's namespace.
            co_await server.emit("clients", server.clients(event.nsp).size(), event.nsp, event.sid);
        });
        server.on(nsp, "fail", [](sio::Event&) -> asio::awaitable<void> {
            throw std::runtime_error("handler failure");
            // The co_return makes the lambda a coroutine, so the exception is raised when the
            // handler is awaited, not when it is called.
            co_return;
        });
    }
    server.on_connect("/refuse", [](const std::string&, const sio::Handshake&) -> asio::awaitable<void> {
        // Every connection to "/refuse" is refused with this message and data.
        throw sio::ConnectionRefused("not allowed", Json{{"why", "test"}});
        co_return;
    });
    server.attach(app);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Args args = parse_args(argc, argv);
        // Any non-empty value sends DEBUG-level output from the root logger to a stream handler.
        if (const char* level = std::getenv("SIOSERVER_DEBUG"); level != nullptr && *level) {
            auto& root = platform::logging::getLogger("");
            root.setLevel(platform::logging::DEBUG);
            root.addHandler(std::make_shared<platform::logging::StreamHandler>());
        }
        platform::web::Application app;
        sio::Options options;
        // Applied in both modes; conformance mode also allows any origin.
        options.allowed_origins = args.allowed_origins;
        std::unique_ptr<eio::Server> echo;
        if (args.mode == "conformance") {
            options.ping_interval = std::chrono::milliseconds(300);
            options.ping_timeout = std::chrono::milliseconds(200);
            options.connect_timeout = std::chrono::milliseconds(1000);
            options.allow_any_origin = true;
            eio::Options echo_options;
            echo_options.ping_interval = options.ping_interval;
            echo_options.ping_timeout = options.ping_timeout;
            echo_options.allow_any_origin = true;
            // echo is non-null only in conformance mode, and the setup below picks its mode from
            // that.
            echo = std::make_unique<eio::Server>(echo_options);
        } else if (args.mode == "interop") {
            options.ping_interval = std::chrono::milliseconds(args.ping_interval);
            options.ping_timeout = std::chrono::milliseconds(args.ping_timeout);
            options.max_payload = args.max_payload;
            options.max_queued_bytes = args.max_queued_bytes;
        } else {
            throw std::runtime_error("unknown mode " + args.mode);
        }
        sio::Server server(options);
        // Declared in main so it outlives the interop handlers that hold a reference to it, for as
        // long as serve runs.
        Json disconnects = Json::array();
        if (echo) {
            conformance(app, server, *echo);
        } else {
            interop(app, server, disconnects);
            if (!args.static_dir.empty()) {
                // Only interop mode serves files, and only when --static was given.
                app.add_static("/page", args.static_dir);
            }
        }
        // With port 0 the system chooses a port, and socket.port() reports the one actually bound.
        auto socket = platform::web::ListeningSocket::open("127.0.0.1", args.port);
        const auto port = socket.port();
        // Printed from a start-up hook, so the line appears only once serve is running and can be
        // waited for by whatever launched this program.
        app.on_startup.push_back([port](platform::web::Application&) -> asio::awaitable<void> {
            std::cout << "listening on http://127.0.0.1:" << port << std::endl;
            co_return;
        });
        // Blocks until serve returns, and then the program exits with 0.
        app.serve(socket);
        return 0;
    } catch (const std::exception& e) {
        // Usage errors, bad option values and failures of serve all end with status 2.
        std::cerr << "tesmar_sioserver: " << e.what() << "\n";
        return 2;
    }
}
