// The HTTP/1.1 web application: a route table of coroutine handlers, start-up and clean-up
// hooks, JSON/text/bytes responses, static assets, and serve() on an already listening socket.
//
// Only small types live here; Boost.Beast and the full Asio headers stay in the .cpp files
// (a module that takes over raw connections includes platform/web/raw_connection.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/errors/errors.hpp"

namespace platform::web {

// Name of the framework's top-level logger (handler failures are logged below it).
inline constexpr std::string_view LOGGER_NAME = "platform.web";

class Application;
class RawConnection;

// Header fields in their order, names compared without regard to case.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    Headers() = default;
    Headers(std::initializer_list<Field> fields);

    // First value of `name`, if any.
    std::optional<std::string> get(std::string_view name) const;
    bool contains(std::string_view name) const;
    // Replaces every field of that name by one (at the first one's place, else at the end).
    void set(std::string name, std::string value);
    // Adds one more field of that name.
    void add(std::string name, std::string value);
    void remove(std::string_view name);

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }

private:
    std::vector<Field> fields_;
};

// Query parameters in their order, names and values percent-decoded ("+" is a blank).
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent: path and query, still encoded
    std::string path;    // percent-decoded path
    QueryParams query;
    Headers headers;
    std::string body;
    // Values of the route's named segments, percent-decoded.
    std::map<std::string, std::string, std::less<>> match_info;
    std::string remote;  // peer address, when known
    std::string local;   // the address the connection came in on, when known
    Application* app = nullptr;

    // First value of a query parameter.
    std::optional<std::string> query_param(std::string_view name) const;
    // Every value of a query parameter, in order.
    std::vector<std::string> query_params(std::string_view name) const;
    std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
    // A named route segment. Throws platform::KeyError when the route has no such segment.
    const std::string& param(std::string_view name) const;

    // Builds a request from a method and a target ("/a/b%20c?x=1&y=two+words"), as the
    // server does. Throws HttpError 400 for a target that is not a valid origin-form or
    // absolute URI path, or whose decoded path or query holds a NUL character.
    static Request from_target(std::string method, std::string target);
};

// A body sent from an open file, read in pieces as it goes out: a file of any size is sent
// with bounded memory. The descriptor is closed when the last holder lets go.
class FileBody {
public:
    // Opens `path` for reading (close-on-exec); it must be a regular file. Throws
    // platform::OSError when it cannot be opened, platform::ValueError when it is no file.
    explicit FileBody(const std::filesystem::path& path);
    ~FileBody();
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;

    int fd() const { return fd_; }
    // The size when opened: the number of bytes sent.
    std::uint64_t size() const { return size_; }
    // Up to `length` bytes from `offset`; fewer only at the end of the file. Throws
    // platform::OSError.
    std::string read(std::uint64_t offset, std::size_t length) const;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // When set, the body is this value, serialized by the application's JSON serializer
    // when the response is sent.
    std::optional<nlohmann::ordered_json> json;
    // When set, the body is this file's first size() bytes, streamed (`body` stays empty).
    std::shared_ptr<FileBody> file;
};

// A JSON answer; its Content-Type is application/json whatever `headers` says.
Response json_response(nlohmann::ordered_json value, unsigned status = 200, Headers headers = {});
// A text/plain answer in UTF-8.
Response text_response(std::string text, unsigned status = 200, Headers headers = {});
// A binary answer.
Response bytes_response(std::string data, std::string content_type = "application/octet-stream",
                        unsigned status = 200, Headers headers = {});
// A binary answer streamed from an open file.
Response file_response(std::shared_ptr<FileBody> file, std::string content_type = "application/octet-stream",
                       unsigned status = 200, Headers headers = {});

// Thrown by a handler to answer with `status` and the JSON body {"detail": detail}.
class HttpError : public platform::Error {
public:
    HttpError(unsigned status, std::string detail, Headers headers = {});
    unsigned status() const { return status_; }
    const std::string& detail() const { return detail_; }
    const Headers& headers() const { return headers_; }

private:
    unsigned status_;
    std::string detail_;
    Headers headers_;
};

// The standard answer for an error status: {"detail": detail}.
Response error_response(unsigned status, std::string detail, Headers headers = {});

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
using Hook = std::function<boost::asio::awaitable<void>(Application&)>;
using JsonSerializer = std::function<std::string(const nlohmann::ordered_json&)>;
// Takes the requests under a path prefix with the raw connection. Returning a response lets
// the server send it and go on with the connection; returning nullopt means the handler has
// taken the connection over (a WebSocket upgrade) and the server lets go of it.
using PrefixHandler =
    std::function<boost::asio::awaitable<std::optional<Response>>(RawConnection&, Request&)>;

// The host part of a Host header or URL authority ("Name:8080" -> "name", "[::1]:80" -> "::1"),
// lower-cased, without a trailing dot.
std::string host_name_of(std::string_view authority);

// Standard compact JSON: UTF-8 (invalid sequences replaced), non-finite numbers as null.
std::string default_json_serializer(const nlohmann::ordered_json& value);

struct Limits {
    std::size_t header_limit = 64 * 1024;           // request line and header fields
    std::uint64_t body_limit = 1024 * 1024;         // request body
    std::chrono::seconds idle_timeout{75};          // waiting for (the rest of) a request
    std::chrono::seconds write_timeout{300};        // sending one response
};

// An IPv4 TCP socket that is bound and listening; closed when the object goes.
class ListeningSocket {
public:
    ListeningSocket() = default;
    // Takes ownership of a socket that is already bound and listening.
    explicit ListeningSocket(int fd) : fd_(fd) {}
    ~ListeningSocket();
    ListeningSocket(ListeningSocket&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), more_(std::exchange(other.more_, {})) {}
    ListeningSocket& operator=(ListeningSocket&& other) noexcept;
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    // Binds host:port and listens, on stream sockets that are close-on-exec and have
    // SO_REUSEADDR set, so a restart binds at once past the old connections' TIME_WAIT (a port
    // that a live socket holds is still refused). "" is every IPv4 interface; a name is
    // resolved to its IPv4 address; port 0 lets the system choose. "localhost" listens on the
    // IPv4 and the IPv6 loopback both, on the same port, since clients try either first (the
    // IPv6 one is left out on a machine without it). Throws platform::OSError ("[Errno N]
    // text") when the host cannot be resolved or the bind fails, platform::ValueError for a
    // port outside 0-65535.
    static ListeningSocket open(const std::string& host, int port);

    // The first socket (IPv4).
    int fd() const { return fd_; }
    // Every listening socket: fd() first, then the others on the same port.
    std::vector<int> fds() const;
    bool is_open() const { return fd_ >= 0; }
    // The local port and address the first socket is bound to. Throws platform::OSError.
    std::uint16_t port() const;
    std::string address() const;

    void close();
    // Gives up ownership of the first socket (closing the others); returns its descriptor.
    int release();

private:
    int fd_ = -1;
    std::vector<int> more_;
};

class Application {
public:
    Application();
    virtual ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Adds a route. `pattern` is a path whose segments are literal text or a whole-segment
    // name in braces: "/api/results/{result_id}/sections/{section_id}". A named segment
    // matches one non-empty segment. A GET route answers HEAD as well. Routes are tried in
    // the order added. Throws platform::ValueError for a malformed pattern.
    void add_route(std::string method, std::string_view pattern, Handler handler);
    void add_get(std::string_view pattern, Handler handler) { add_route("GET", pattern, std::move(handler)); }
    void add_post(std::string_view pattern, Handler handler) { add_route("POST", pattern, std::move(handler)); }

    // Serves the files below `directory` under the path `prefix` ("/static"): GET and HEAD,
    // Content-Type from the file extension, paths confined to the directory (403 when a
    // path leaves it, 404 when nothing is there).
    void add_static(std::string_view prefix, std::filesystem::path directory);

    // Hands every request whose raw path starts with `prefix` (for instance "/socket.io/")
    // to `handler`, ahead of routes and static files.
    void add_prefix_handler(std::string prefix, PrefixHandler handler);

    // Awaited in order, with the application, before the first connection is accepted...
    std::vector<Hook> on_startup;
    // ... and after serving has ended.
    std::vector<Hook> on_cleanup;

    // Host check (against DNS rebinding): when on, a request whose Host header names neither
    // a loopback name or address, nor the address its connection came in on, nor one of
    // `allowed_hosts` (compared without port, case-insensitively) is answered 421 and
    // logged. A request without a Host header (HTTP/1.0) passes.
    bool check_host = false;
    std::vector<std::string> allowed_hosts;
    // Told of each refusal (else it is logged on the framework's logger).
    std::function<void(const Request&)> on_refused_host;
    // The refusal for a request whose Host is not served, if it is not.
    std::optional<Response> refuse_host(const Request& request) const;

    // Fields every response carries unless it sets them itself (security headers).
    Headers common_headers;

    void set_json_serializer(JsonSerializer serializer);
    const JsonSerializer& json_serializer() const { return json_serializer_; }

    Limits limits;

    // Answers one request through the route table and the static directories: a handler's
    // HttpError becomes its JSON answer, any other failure a 500 {"detail": "Internal Server
    // Error"} (logged); unknown paths 404, a known path with another method 405. Never throws.
    boost::asio::awaitable<Response> handle(Request& request);

    // The body bytes a response is sent with (its JSON serialized here, its file read whole:
    // for tests and small answers only).
    std::string body_of(const Response& response) const;

    // Serves on a bound, listening socket on an event loop of its own on the calling thread:
    // installs handlers for SIGINT, SIGTERM and SIGHUP, runs the start-up hooks, accepts
    // connections until one of those signals arrives, ends the open connections, runs the
    // clean-up hooks, then puts the previous signal handlers back and returns. The socket is left open (and
    // as blocking as it was). A failing start-up hook ends serving at once (the clean-up
    // hooks still run) and its error is thrown; a failing clean-up hook does not stop the
    // others, and the first such error is thrown at the end.
    // Handlers and hooks run on this loop, so co_await platform::async::run_blocking works in
    // them. Like any loop, it returns only when no work is left on it: a task that a start-up
    // hook started must be ended by a clean-up hook. A second signal before serving has ended
    // removes the directories registered for emergency removal (platform/fs) and then acts as
    // it did before serve.
    void serve(ListeningSocket& socket);
    void serve(int listening_fd);
    // The same on several listening sockets at once (one port on two address families).
    void serve(const std::vector<int>& listening_fds);

    struct Impl;  // the web layer's own internals

private:
    std::unique_ptr<Impl> impl_;
    JsonSerializer json_serializer_;
};

}  // namespace platform::web
