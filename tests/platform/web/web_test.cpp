// The web application served on a real socket: requests go over TCP from libcurl or from
// plain sockets, the server runs in a thread and is stopped with a real SIGINT/SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "platform/web/raw_connection.hpp"
#include "platform/web/web.hpp"
#include "platform/web/web_impl.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/server_thread.hpp"
#include "support/loopback.hpp"
#include "support/temp.hpp"

namespace {

using testsupport::has_ipv6_loopback;

namespace asio = boost::asio;
using platform::web::Application;
using platform::web::Headers;
using platform::web::ListeningSocket;
using platform::web::Request;
using platform::web::Response;
using Json = nlohmann::ordered_json;

using testsupport::Client;
using testsupport::Reply;
using testsupport::ServerThread;

// ---- plain sockets ---------------------------------------------------------------------

int connect_to(int port) {
    // Opens a blocking IPv4 TCP connection to the loopback port. A failed connect is recorded as a
    // test failure, but the descriptor is still returned.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With a 10-second receive timeout, a server that never answers makes recv fail, so the test
    // does not hang.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// send may write only part of the data, so the loop resends the rest. MSG_NOSIGNAL turns a write
// to a closed peer into an error return instead of SIGPIPE. Any error or zero-byte send just stops
// sending.
void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Collects bytes until the peer closes (recv returns 0), or until an error or the receive timeout
// ends the read. Tests use an empty result to show the server closed without answering.
std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// One response off the wire: status line and the body by its Content-Length.
struct RawReply {
    // Stays 0 when the connection ended before a full head arrived. Tests read that as no reply.
    int status = 0;
    std::string head;
    std::string body;
};

// pending holds bytes already received past the reply being parsed, and the next call starts from
// them. This lets two replies that arrive in one recv be split correctly.
RawReply read_one(int fd, std::string& pending) {
    char buf[65536];
    auto fill = [&] {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
        return true;
    };
    // Keep reading until the blank line that ends the head. If the peer closes first, the reply is
    // empty with status 0.
    while (pending.find("\r\n\r\n") == std::string::npos) {
        if (!fill()) return {};
    }
    RawReply reply;
    size_t end = pending.find("\r\n\r\n");
    reply.head = pending.substr(0, end);
    // The code sits at bytes 9 to 11 of the status line, for example "HTTP/1.1 200 OK" gives 200.
    reply.status = std::stoi(reply.head.substr(9, 3));
    size_t length = 0;
    // The head is lowercased so the field name matches in any case. 15 is the length of
    // "content-length:", and stoul skips the space after it, so "Content-Length: 5" gives 5.
    std::string lower = reply.head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (auto at = lower.find("content-length:"); at != std::string::npos) {
        length = std::stoul(lower.substr(at + 15));
    }
    // Read until the whole body is in. If the peer closes early, the body is only what arrived.
    while (pending.size() < end + 4 + length) {
        if (!fill()) break;
    }
    reply.body = pending.substr(end + 4, length);
    // Drop the head and body just used, so pending starts at the next reply.
    pending.erase(0, end + 4 + length);
    return reply;
}

// Sends one request on a new connection and parses only the first reply before closing.
RawReply raw_exchange(int port, const std::string& request) {
    int fd = connect_to(port);
    send_all(fd, request);
    std::string pending;
    RawReply reply = read_one(fd, pending);
    ::close(fd);
    return reply;
}

// ---- handlers --------------------------------------------------------------------------

platform::web::Handler echo() {
    // Answers with JSON that mirrors how the server decoded the request: route parameters, query
    // pairs, raw body and peer address.
    return [](Request& request) -> asio::awaitable<Response> {
        Json params = Json::object();
        for (const auto& [k, v] : request.match_info) params[k] = v;
        Json query = Json::array();
        // The query becomes an array of [key, value] pairs, not an object, so repeated keys and
        // their order are kept.
        for (const auto& [k, v] : request.query) query.push_back({k, v});
        co_return platform::web::json_response(
            {{"method", request.method}, {"path", request.path}, {"params", params}, {"query", query},
             {"body", request.body}, {"remote", request.remote}});
    };
}

// A private directory, removed with everything in it.
using testsupport::TempDir;

// ---- tests -----------------------------------------------------------------------------

TEST(WebRouting, NamedSegmentsAndQueryAreDecoded) {
    Application app;
    app.add_get("/api/results/{result_id}/sections/{section_id}", echo());
    app.add_post("/api/echo", echo());
    ServerThread server(app);
    Client client;

    // %2F inside a segment must not split the path, %20 and + become spaces, %26 becomes & only
    // after the query is split at &, and a bare "flag" gets an empty value.
    Reply r = client.get(server.url("/api/results/LOG0000001/sections/a%20b%2Fc?offset=10&name=two+words&x=%26&x=2&flag"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    Json j = r.json();
    EXPECT_EQ(j["params"], (Json{{"result_id", "LOG0000001"}, {"section_id", "a b/c"}}));
    EXPECT_EQ(j["query"], Json::parse(R"([["offset","10"],["name","two words"],["x","&"],["x","2"],["flag",""]])"));
    // Matching kept "a b/c" as one segment, while the reported path shows the escapes decoded.
    EXPECT_EQ(j["path"], "/api/results/LOG0000001/sections/a b/c");
    EXPECT_EQ(j["remote"], "127.0.0.1");

    // The POST body reaches the handler as raw text; the server does not parse it as JSON.
    Reply posted = client.request("POST", server.url("/api/echo"), "{\"a\": 1}");
    ASSERT_EQ(posted.status, 200);
    EXPECT_EQ(posted.json()["body"], "{\"a\": 1}");
}

// A path that matches no pattern gets 404. A path that matches but lacks the method gets 405 with
// an Allow header. Both come with a JSON detail body.
TEST(WebRouting, UnknownPathsAndMethodsAnswerJsonErrors) {
    Application app;
    app.add_get("/results", echo());
    app.add_get("/results/{id}", echo());
    ServerThread server(app);
    Client client;

    struct Case {
        std::string method, path;
        long status;
        std::string detail;
    };
    for (const Case& c : std::vector<Case>{
             {"GET", "/nothing", 404, "Not Found"},
             {"GET", "/results/", 404, "Not Found"},  // an empty segment is no id
             {"GET", "/results/a/b", 404, "Not Found"},
             {"POST", "/results", 405, "Method Not Allowed"},
             {"DELETE", "/results/7", 405, "Method Not Allowed"},
         }) {
        Reply r = client.request(c.method, server.url(c.path));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.headers["content-type"], "application/json");
        EXPECT_EQ(r.json(), (Json{{"detail", c.detail}})) << c.path;
        if (c.status == 405) {
            // Only GET routes exist, and each GET route also answers HEAD, so Allow lists both.
            EXPECT_EQ(r.headers["allow"], "GET, HEAD");
        }
    }
    // HEAD is served by the GET route: no body, but the Content-Length the GET would send.
    Reply head = client.request("HEAD", server.url("/results"));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_NE(head.headers["content-length"], "0");
}

TEST(WebRouting, HandlerFailuresBecomeJsonAnswersAndServingGoesOn) {
    Application app;
    // The throw comes before co_return, which is still needed to make the lambda a coroutine.
    app.add_get("/boom", [](Request&) -> asio::awaitable<Response> {
        throw std::runtime_error("secret internal detail");
        co_return Response{};
    });
    app.add_get("/missing", [](Request&) -> asio::awaitable<Response> {
        // HttpError carries its status, detail text and extra headers into the answer.
        throw platform::web::HttpError(404, "Unknown result id", Headers{{"X-Reason", "id"}});
        co_return Response{};
    });
    app.add_get("/bad-header", [](Request&) -> asio::awaitable<Response> {
        // A header value with CR LF would add a forged field. The server answers 500 instead of
        // sending it.
        co_return platform::web::text_response("x", 200, Headers{{"X-Evil", "a\r\nSet-Cookie: x=1"}});
    });
    app.add_get("/ok", echo());
    // Captures records of the web logger for the whole life of the server.
    test_support::LogCapture capture(platform::web::LOGGER_NAME);
    ServerThread server(app);
    Client client;

    Reply boom = client.get(server.url("/boom"));
    EXPECT_EQ(boom.status, 500);
    EXPECT_EQ(boom.json(), (Json{{"detail", "Internal Server Error"}}));
    // The exception text goes only to the log, never to the client.
    EXPECT_EQ(boom.body.find("secret"), std::string::npos);
    // The same connection answers the next request.
    Reply ok = client.get(server.url("/ok"));
    EXPECT_EQ(ok.status, 200);
    // Zero new connections shows the 500 left the keep-alive connection open.
    EXPECT_EQ(ok.new_connections, 0);

    Reply missing = client.get(server.url("/missing"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json(), (Json{{"detail", "Unknown result id"}}));
    EXPECT_EQ(missing.headers["x-reason"], "id");

    Reply bad = client.get(server.url("/bad-header"));
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(bad.headers.count("set-cookie"), 0u);

    server.stop();
    bool logged = false;
    // One record must hold both the failing request line and the exception text that the client
    // never saw.
    for (const auto& record : capture.records()) {
        if (record.message.find("Error handling request GET /boom") != std::string::npos &&
            record.exc_text.find("secret internal detail") != std::string::npos) {
            logged = true;
        }
    }
    EXPECT_TRUE(logged);
}

// Checks what the response helpers produce: status, headers, content type and body bytes.
TEST(WebResponses, JsonTextBytesStatusAndHeaders) {
    Application app;
    app.add_get("/json", [](Request&) -> asio::awaitable<Response> {
        Json body = Json::object();
        body["z"] = 1;
        // NaN and infinity have no JSON form and must come out as null.
        body["a"] = std::nan("");
        body["inf"] = INFINITY;
        body["text"] = "caf\xc3\xa9";
        // The handler's Content-Type text/html loses to application/json, while Cache-Control
        // passes through unchanged.
        co_return platform::web::json_response(body, 400, Headers{{"Cache-Control", "no-cache"}, {"Content-Type", "text/html"}});
    });
    app.add_get("/text", [](Request&) -> asio::awaitable<Response> { co_return platform::web::text_response("hello"); });
    app.add_get("/bytes", [](Request&) -> asio::awaitable<Response> {
        // The explicit length 3 keeps the NUL byte, which would otherwise end the literal.
        co_return platform::web::bytes_response(std::string("\x00\x01\xff", 3), "image/png");
    });
    ServerThread server(app);
    Client client;

    Reply j = client.get(server.url("/json"));
    EXPECT_EQ(j.status, 400);
    EXPECT_EQ(j.headers["content-type"], "application/json");
    EXPECT_EQ(j.headers["cache-control"], "no-cache");
    // The output is compact with no spaces, keeps insertion order ("z" before "a"), and passes
    // UTF-8 through unescaped.
    EXPECT_EQ(j.body, "{\"z\":1,\"a\":null,\"inf\":null,\"text\":\"caf\xc3\xa9\"}");

    Reply t = client.get(server.url("/text"));
    EXPECT_EQ(t.body, "hello");
    EXPECT_EQ(t.headers["content-type"], "text/plain; charset=utf-8");

    Reply b = client.get(server.url("/bytes"));
    EXPECT_EQ(b.body, std::string("\x00\x01\xff", 3));
    EXPECT_EQ(b.headers["content-type"], "image/png");
}

TEST(WebResponses, CustomJsonSerializerIsUsed) {
    Application app;
    // dump(2) indents by two spaces, so pretty output proves this serializer replaced the default.
    app.set_json_serializer([](const Json& value) { return value.dump(2); });
    app.add_get("/json", [](Request&) -> asio::awaitable<Response> {
        co_return platform::web::json_response({{"a", 1}});
    });
    ServerThread server(app);
    Client client;
    EXPECT_EQ(client.get(server.url("/json")).body, "{\n  \"a\": 1\n}");
    // Errors of the framework go through the same serializer.
    EXPECT_EQ(client.get(server.url("/none")).body, "{\n  \"detail\": \"Not Found\"\n}");
}

// The Client reuses its connection; new_connections counts the connections a request had to open.
TEST(WebConnections, KeepAliveServesSeveralRequestsOnOneConnection) {
    Application app;
    app.add_get("/a/{n}", echo());
    ServerThread server(app);

    Client client;
    EXPECT_EQ(client.get(server.url("/a/1")).new_connections, 1);
    Reply second = client.get(server.url("/a/2"));
    EXPECT_EQ(second.new_connections, 0);
    EXPECT_EQ(second.json()["params"]["n"], "2");

    // Two requests written at once on one socket, answered in order; the second asks to close.
    int fd = connect_to(server.port());
    // Both requests go out in one write, so the server must parse the second from bytes it
    // received along with the first.
    send_all(fd,
             "GET /a/first HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /a/second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string pending;
    RawReply one = read_one(fd, pending);
    RawReply two = read_one(fd, pending);
    EXPECT_EQ(Json::parse(one.body)["params"]["n"], "first");
    EXPECT_EQ(Json::parse(two.body)["params"]["n"], "second");
    // The close makes read_all return at once instead of waiting out the receive timeout.
    EXPECT_EQ(read_all(fd), "");  // closed by the server after the second
    ::close(fd);
}

// The exact head of an answer: the status line, the fields in order, the framing last.
TEST(WebConnections, AnswersFrameThemselvesByVersionMethodAndStatus) {
    Application app;
    // Common headers come first in the head, before the handler's own fields.
    app.common_headers = {{"X-Common", "c"}};
    app.add_get("/t", [](Request&) -> asio::awaitable<Response> {
        platform::web::Headers headers;
        headers.set("X-Mine", "m");
        // The sent head must show Content-Length 5, the real body size.
        headers.set("Content-Length", "999");  // the server frames the message, not the handler
        co_return platform::web::text_response("hello", 200, std::move(headers));
    });
    app.add_get("/none", [](Request&) -> asio::awaitable<Response> { co_return platform::web::text_response("", 204); });
    ServerThread server(app);
    struct Case {
        std::string request;
        std::string head;
        std::string body;
        bool closes;
    };
    // Fields in the order they must appear: common, the handler's, then Content-Type. Connection
    // and Content-Length come after these.
    const std::string fields = "X-Common: c\r\nX-Mine: m\r\nContent-Type: text/plain; charset=utf-8\r\n";
    // HTTP/1.0 closes unless keep-alive is asked for, and then echoes it. HTTP/1.1 shows
    // Connection: close only when asked. HEAD gets the GET's length with no body. A 204 has no
    // Content-Length at all.
    const std::vector<Case> cases = {
        {"GET /t HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 5", "hello", false},
        {"GET /t HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + fields + "Connection: close\r\nContent-Length: 5", "hello", true},
        {"GET /t HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n" + fields + "Content-Length: 5", "hello", true},
        {"GET /t HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\n" + fields + "Connection: keep-alive\r\nContent-Length: 5", "hello", false},
        {"HEAD /t HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 5", "", false},
        {"GET /none HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 204 No Content\r\nX-Common: c\r\nContent-Type: text/plain; charset=utf-8", "", false},
    };
    // The write half is shut down after the request, so the server sees end of input and closes.
    // read_all then returns the whole answer.
    for (const auto& c : cases) {
        int fd = connect_to(server.port());
        send_all(fd, c.request);
        ::shutdown(fd, SHUT_WR);
        const std::string all = read_all(fd);
        ::close(fd);
        const std::size_t end = all.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << c.request;
        EXPECT_EQ(all.substr(0, end), c.head) << c.request;
        EXPECT_EQ(all.substr(end + 4), c.body) << c.request;
    }
    // A connection kept alive answers a second request; one to be closed is closed.
    for (const auto& c : cases) {
        // A HEAD reply says Content-Length 5 with no body, so read_one would wait for those bytes
        // or take them from the next reply.
        if (c.request.starts_with("HEAD")) continue;  // no body to read by its length
        int fd = connect_to(server.port());
        // The request is sent twice. If the server closed after the first, the second read_one
        // gets status 0.
        send_all(fd, c.request + c.request);
        std::string pending;
        EXPECT_NE(read_one(fd, pending).status, 0) << c.request;
        EXPECT_EQ(read_one(fd, pending).status == 0, c.closes) << c.request;
        ::close(fd);
    }
}

TEST(WebConnections, MalformedAndOversizedRequestsGetClearErrors) {
    Application app;
    // The small limits make an 8000-byte header field fail with 431 and a 5000-byte body fail with
    // 413.
    app.limits.header_limit = 4096;
    app.limits.body_limit = 1000;
    app.add_post("/p", echo());
    app.add_get("/g/{x}", echo());
    ServerThread server(app);

    struct Case {
        std::string name, request;
        int status;
    };
    for (const Case& c : std::vector<Case>{
             {"garbage request line", "HELLO\r\n\r\n", 400},
             {"bad percent escape", "GET /g/a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
             {"NUL in a path segment", "GET /g/a%00b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
             {"NUL in a query value", "GET /g/a?x=%00 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
             {"header too large", "GET /g/a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
             {"body too large", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'), 413},
         }) {
        // Each bad request must still get a real status and a JSON body with "detail".
        RawReply reply = raw_exchange(server.port(), c.request);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_TRUE(Json::parse(reply.body).contains("detail")) << c.name;
    }
    Client client;
    // After all these failures, the server still answers a normal request.
    EXPECT_EQ(client.get(server.url("/g/still-serving")).status, 200);
}

TEST(WebConnections, ExpectContinueGetsTheBodyRead) {
    Application app;
    app.add_post("/p", echo());
    ServerThread server(app);
    int fd = connect_to(server.port());
    // With Expect: 100-continue, the client holds the body back until the server sends an interim
    // 100.
    send_all(fd, "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    std::string pending;
    // The 100 reply has no Content-Length, so read_one takes it as a head with an empty body.
    RawReply interim = read_one(fd, pending);
    EXPECT_EQ(interim.status, 100);
    send_all(fd, "abc");
    RawReply reply = read_one(fd, pending);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(Json::parse(reply.body)["body"], "abc");
    ::close(fd);
}

TEST(WebConnections, ClientLeavingMidResponseDisturbsNoOne) {
    Application app;
    // A 16 MiB body is far larger than the socket buffers, so the client closes while the server
    // is still writing.
    app.add_get("/big", [](Request&) -> asio::awaitable<Response> {
        co_return platform::web::bytes_response(std::string(16 * 1024 * 1024, 'x'));
    });
    app.add_get("/small", echo());
    ServerThread server(app);

    for (int i = 0; i < 3; ++i) {
        int fd = connect_to(server.port());
        send_all(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
        char buf[1024];
        // At least part of the answer must arrive before the close, so writing had begun.
        EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
        ::close(fd);  // leaves with most of the body unsent
    }
    Client client;
    // After three aborted writes, a new request must still be served.
    EXPECT_EQ(client.get(server.url("/small")).status, 200);
}

// A file body goes out in pieces from the open file: whole, with its length up front, also when
// the file is much larger than a piece.
TEST(WebConnections, FileBodiesAreStreamedWhole) {
    TempDir root;
    std::string content;
    // The file grows to at least 3 MiB plus 17 bytes, so it spans many reads and is not an exact
    // multiple of a round size.
    for (int i = 0; content.size() < 3 * 1024 * 1024 + 17; ++i) content += "line " + std::to_string(i) + "\n";
    root.write("big.bin", content);
    root.write("small.txt", "tiny");
    Application app;
    app.add_get("/f/{name}", [&root](Request& request) -> asio::awaitable<Response> {
        // FileBody opens the file when it is built, from the name segment of the target.
        auto body = std::make_shared<platform::web::FileBody>(root.path / request.param("name"));
        co_return platform::web::file_response(std::move(body));
    });
    ServerThread server(app);
    Client client;
    for (const std::string name : {"big.bin", "small.txt"}) {
        Reply reply = client.get(server.url("/f/" + name));
        EXPECT_EQ(reply.status, 200) << name;
        const std::string want = name == "big.bin" ? content : "tiny";
        // The length is sent up front and equals the file size, even though the body is sent piece
        // by piece.
        EXPECT_EQ(reply.headers["content-length"], std::to_string(want.size())) << name;
        EXPECT_TRUE(reply.body == want) << name << ": " << reply.body.size() << " bytes";
        Reply head = client.request("HEAD", server.url("/f/" + name));
        EXPECT_EQ(head.headers["content-length"], std::to_string(want.size())) << name;
        EXPECT_TRUE(head.body.empty()) << name;
    }
    // A connection kept alive serves on after a file body.
    int fd = connect_to(server.port());
    send_all(fd, "GET /f/small.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /f/small.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string pending;
    EXPECT_EQ(read_one(fd, pending).body, "tiny");
    EXPECT_EQ(read_one(fd, pending).body, "tiny");
    ::close(fd);
    // Only regular files make a file body.
    EXPECT_THROW(platform::web::FileBody(root.path), platform::ValueError);
    EXPECT_THROW(platform::web::FileBody(root.path / "missing"), platform::OSError);
}

TEST(WebConnections, ConnectionsAreServedConcurrently) {
    // /wait only answers once /release has been called on another connection, which a
    // server taking one connection at a time could never do.
    Application app;
    // One flag is shared by both handlers; /release sets it and /wait polls it.
    auto released = std::make_shared<bool>(false);
    app.add_get("/wait", [released](Request&) -> asio::awaitable<Response> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Polls every 10 ms, up to 1000 times (about 10 s), then answers "timed out" if never
        // released.
        for (int i = 0; i < 1000 && !*released; ++i) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return platform::web::text_response(*released ? "released" : "timed out");
    });
    app.add_get("/release", [released](Request&) -> asio::awaitable<Response> {
        *released = true;
        co_return platform::web::text_response("ok");
    });
    app.add_get("/n/{n}", echo());
    ServerThread server(app);

    auto waiting = std::async(std::launch::async, [&] { return Client().get(server.url("/wait")).body; });
    // The pause lets /wait arrive first. The test does not depend on the exact timing, since /wait
    // keeps polling.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Client().get(server.url("/release")).body, "ok");
    EXPECT_EQ(waiting.get(), "released");

    // 200 connections open at once, each with its request written before any is read.
    std::vector<int> fds;
    // All 200 requests are written before any reply is read. The replies are then checked in
    // connection order against their own number.
    for (int i = 0; i < 200; ++i) {
        fds.push_back(connect_to(server.port()));
        send_all(fds.back(), "GET /n/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (int i = 0; i < 200; ++i) {
        std::string pending;
        RawReply reply = read_one(fds[i], pending);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(Json::parse(reply.body)["params"]["n"], std::to_string(i));
        ::close(fds[i]);
    }
}

TEST(WebServe, HandlersCanAwaitBlockingWorkOnTheWorkerPool) {
    Application app;
    app.add_get("/sum/{n}", [](Request& request) -> asio::awaitable<Response> {
        int n = std::stoi(request.param("n"));
        auto loop_thread = std::this_thread::get_id();
        // run_blocking runs the lambda on a worker thread and resumes the coroutine with its
        // result.
        auto [sum, worker_thread] = co_await platform::async::run_blocking([n] {
            if (n < 0) throw platform::ValueError("negative");
            long s = 0;
            for (int i = 1; i <= n; ++i) s += i;
            return std::pair{s, std::this_thread::get_id()};
        });
        EXPECT_NE(worker_thread, loop_thread);
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);  // resumed on the loop
        co_return platform::web::json_response({{"sum", sum}});
    });
    ServerThread server(app);
    Client client;
    // 1 + 2 + … + 100 = 5050.
    EXPECT_EQ(client.get(server.url("/sum/100")).json()["sum"], 5050);
    // The ValueError thrown on the worker reaches the handler and becomes a 500. Later requests
    // are still served.
    EXPECT_EQ(client.get(server.url("/sum/-1")).status, 500);
    EXPECT_EQ(client.get(server.url("/sum/10")).json()["sum"], 55);
}

TEST(WebStatic, FilesAreServedAndPathsStayInsideTheDirectory) {
    TempDir root;
    root.write("assets/index.html", "<h1>hi</h1>");
    root.write("assets/js/app.js", "let a = 1;");
    root.write("assets/img/logo.png", std::string("\x89PNG", 4));
    root.write("secret.txt", "top secret");
    // One link points at a file outside the served directory, and one points at the parent
    // directory itself.
    std::filesystem::create_symlink(root.path / "secret.txt", root.path / "assets" / "link.txt");
    std::filesystem::create_symlink(root.path, root.path / "assets" / "up");

    Application app;
    // Requests under /static map to files inside the assets directory.
    app.add_static("/static", root.path / "assets");
    ServerThread server(app);
    Client client;

    Reply html = client.get(server.url("/static/index.html"));
    EXPECT_EQ(html.status, 200);
    EXPECT_EQ(html.body, "<h1>hi</h1>");
    EXPECT_EQ(html.headers["content-type"], "text/html; charset=utf-8");
    std::string js_type = client.get(server.url("/static/js/app.js")).headers["content-type"];
    // Either JavaScript type is accepted, since the two are common MIME table entries.
    EXPECT_TRUE(js_type == "text/javascript; charset=utf-8" || js_type == "application/javascript; charset=utf-8")
        << js_type;
    EXPECT_EQ(client.get(server.url("/static/img/logo.png")).headers["content-type"], "image/png");

    Reply head = client.request("HEAD", server.url("/static/index.html"));
    EXPECT_EQ(head.status, 200);
    // "<h1>hi</h1>" is 11 bytes.
    EXPECT_EQ(head.headers["content-length"], "11");

    // Each target tries to leave the directory: plain or escaped dot segments, an escaped slash,
    // both symlinks, and absolute paths.
    for (std::string path : {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/..%2Fsecret.txt",
                                    "/static/js/../../secret.txt", "/static/link.txt", "/static/up/secret.txt",
                                    "/static//etc/passwd", "/static/%2Fetc%2Fpasswd"}) {
        // path_as_is stops libcurl from resolving the dot segments before sending, so the server
        // sees them.
        Reply r = client.get(server.url(path), /*path_as_is=*/true);
        EXPECT_TRUE(r.status == 403 || r.status == 404) << path << " answered " << r.status;
        EXPECT_EQ(r.body.find("top secret"), std::string::npos) << path;
        EXPECT_EQ(r.body.find("root:"), std::string::npos) << path;
    }
    // A directory, with or without a trailing slash, is not served: 404.
    EXPECT_EQ(client.get(server.url("/static/")).status, 404);
    EXPECT_EQ(client.get(server.url("/static/js")).status, 404);
    EXPECT_EQ(client.get(server.url("/static/none.js")).status, 404);
    // Static files answer GET and HEAD only.
    EXPECT_EQ(client.request("POST", server.url("/static/index.html")).status, 405);
}

TEST(WebPrefix, PrefixHandlerTakesRequestsAheadOfRoutes) {
    Application app;
    app.add_get("/socket.io/route", echo());
    // The prefix handler gets the raw connection. It returns a response for the server to send, or
    // nullopt once it has answered on the socket itself.
    app.add_prefix_handler("/socket.io/", [](platform::web::RawConnection& raw, Request& request)
                                              -> asio::awaitable<std::optional<Response>> {
        if (request.query_param("take").has_value()) {
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nraw!!";
            co_await asio::async_write(raw.stream(), asio::buffer(answer), asio::use_awaitable);
            // After its own raw answer, the handler shuts the socket down. Returning nullopt tells
            // the server to send nothing more.
            raw.stream().socket().shutdown(asio::ip::tcp::socket::shutdown_both);
            co_return std::nullopt;
        }
        co_return platform::web::text_response("prefix " + request.path + " " + request.query_param("EIO").value_or(""));
    });
    app.add_get("/other", echo());
    ServerThread server(app);
    Client client;

    EXPECT_EQ(client.get(server.url("/socket.io/?EIO=4&transport=polling")).body, "prefix /socket.io/ 4");
    // The prefix handler runs before the exact route /socket.io/route. This request has no EIO, so
    // the reply ends with an empty value.
    EXPECT_EQ(client.get(server.url("/socket.io/route")).body, "prefix /socket.io/route ");
    EXPECT_EQ(client.get(server.url("/other")).status, 200);

    RawReply taken = raw_exchange(server.port(), "GET /socket.io/?take=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(taken.status, 200);
    EXPECT_EQ(taken.body, "raw!!");
    // A connection taken over raw does not affect later requests.
    EXPECT_EQ(client.get(server.url("/other")).status, 200);
}

TEST(WebServe, HooksRunInOrderAroundServing) {
    Application app;
    auto events = std::make_shared<std::vector<std::string>>();
    // Makes a hook that waits 50 ms and then records its name. The delay would expose a request
    // handled before the hooks finished.
    auto hook = [events](std::string name) {
        return [events, name](Application&) -> asio::awaitable<void> {
            // A slow first hook: a request already waiting must still come after every hook.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
            co_await timer.async_wait(asio::use_awaitable);
            events->push_back(name);
        };
    };
    app.on_startup.push_back(hook("start 1"));
    app.on_startup.push_back(hook("start 2"));
    app.on_cleanup.push_back(hook("clean 1"));
    app.on_cleanup.push_back(hook("clean 2"));
    app.add_get("/r", [events](Request&) -> asio::awaitable<Response> {
        events->push_back("request");
        co_return platform::web::text_response("ok");
    });

    // Port 0 lets the system pick a free port.
    ListeningSocket socket = ListeningSocket::open("127.0.0.1", 0);
    // The connection completes in the kernel backlog. Its request is not handled until serve has
    // run every startup hook.
    int client = connect_to(socket.port());  // queued by the kernel before serve starts
    send_all(client, "GET /r HTTP/1.1\r\nHost: x\r\n\r\n");
    std::thread serving([&] { app.serve(socket); });
    std::string pending;
    EXPECT_EQ(read_one(client, pending).body, "ok");  // serve is up, its signal handler too
    ::close(client);
    ::kill(::getpid(), SIGTERM);
    // SIGTERM makes serve run the cleanup hooks and return.
    serving.join();
    // Startup hooks run one after another, the request comes only after both, and cleanup follows
    // in order once serving stops.
    EXPECT_EQ(*events, (std::vector<std::string>{"start 1", "start 2", "request", "clean 1", "clean 2"}));
}

TEST(WebServe, ReturnsAfterSigintAndLeavesTheSocketOpen) {
    Application app;
    app.add_get("/r", echo());
    // The promise is fulfilled once the slow handler is running, so the stop lands mid-request.
    auto in_handler = std::make_shared<std::promise<void>>();
    app.add_get("/slow", [in_handler](Request&) -> asio::awaitable<Response> {
        in_handler->set_value();
        // The one-hour timer means this handler never finishes on its own during the test.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
        co_return platform::web::text_response("late");
    });
    auto server = std::make_unique<ServerThread>(app);
    // The descriptor is saved to inspect the listening socket after serve has returned.
    int fd = server->socket().fd();

    // Neither an idle keep-alive connection nor a request in progress holds serve up.
    Client idle;
    EXPECT_EQ(idle.get(server->url("/r")).status, 200);
    int slow = connect_to(server->port());
    send_all(slow, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    in_handler->get_future().wait();
    server->stop(SIGINT);
    EXPECT_EQ(read_all(slow), "");  // the connection was closed without an answer
    ::close(slow);
    // Re-raises any exception the serve thread ended with.
    server->rethrow();

    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    // After serve returns, SIGINT must be back to its default disposition.
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    int listening = 0;
    socklen_t length = sizeof listening;
    // The descriptor must still be a listening socket.
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length), 0);
    EXPECT_EQ(listening, 1);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // as blocking as open() made it

    // The same socket serves again.
    std::atomic<bool> ready{false};
    // This hook signals that the second serve is running. The flag is atomic because it is set on
    // the serve thread and polled here.
    app.on_startup.push_back([&ready](Application&) -> asio::awaitable<void> {
        ready = true;
        co_return;
    });
    std::thread again([&] { app.serve(server->socket()); });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Client().get(server->url("/r")).status, 200);
    ::kill(::getpid(), SIGINT);
    again.join();
}

TEST(WebServe, FailingHooksAreReported) {
    Application app;
    auto cleaned = std::make_shared<int>(0);
    app.on_startup.push_back([](Application&) -> asio::awaitable<void> {
        throw std::runtime_error("cannot start");
        co_return;
    });
    // This cleanup hook throws, yet the next one must still run.
    app.on_cleanup.push_back([cleaned](Application&) -> asio::awaitable<void> {
        ++*cleaned;
        throw std::runtime_error("cannot clean");
        co_return;
    });
    app.on_cleanup.push_back([cleaned](Application&) -> asio::awaitable<void> {
        ++*cleaned;
        co_return;
    });
    ListeningSocket socket = ListeningSocket::open("127.0.0.1", 0);
    try {
        // serve rethrows the startup failure after running every cleanup hook.
        app.serve(socket);
        ADD_FAILURE() << "serve should fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot start");  // the first failure wins
    }
    // Both cleanup hooks ran even though the first one threw.
    EXPECT_EQ(*cleaned, 2);
    // The failed serve leaves the listening socket open and bound.
    EXPECT_TRUE(socket.is_open());
    EXPECT_GT(socket.port(), 0);
}

TEST(WebServe, RefusesWhatIsNotAListeningSocket) {
    Application app;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A socket that was never bound or listening is refused, as are -1 and a closed
    // ListeningSocket.
    EXPECT_THROW(app.serve(fd), platform::ValueError);
    ::close(fd);
    EXPECT_THROW(app.serve(-1), platform::ValueError);
    ListeningSocket closed;
    EXPECT_THROW(app.serve(closed), platform::ValueError);
}

// Reads an int socket option. If getsockopt fails, the result stays -1.
int option(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, level, name, &value, &length);
    return value;
}

// Returns the local family and address text of a socket. sockaddr_storage is large enough for
// either family.
std::pair<int, std::string> family_and_address(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
    } else {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    }
    return {address.ss_family, text};
}

TEST(WebSocket, OpenBindsListensAndReportsErrors) {
    // "localhost" is both loopbacks on one port; every socket reuses addresses and is close-on-exec.
    ListeningSocket a = ListeningSocket::open("localhost", 0);
    EXPECT_GT(a.port(), 0);
    EXPECT_EQ(a.address(), "127.0.0.1");
    const std::vector<int> fds = a.fds();
    // "localhost" yields a second IPv6 socket when an IPv6 loopback exists. fds() lists the IPv4
    // socket first.
    ASSERT_EQ(fds.size(), has_ipv6_loopback() ? 2u : 1u);
    EXPECT_EQ(fds.front(), a.fd());
    for (int fd : fds) {
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
        EXPECT_EQ(option(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
    }
    if (fds.size() == 2) {
        EXPECT_EQ(family_and_address(fds[1]), std::make_pair(int{AF_INET6}, std::string("::1")));
        // IPV6_V6ONLY keeps the IPv6 socket from also claiming the IPv4 port.
        EXPECT_EQ(option(fds[1], IPPROTO_IPV6, IPV6_V6ONLY), 1);
    }

    // A port that a live socket holds is refused, on either family.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        try {
            ListeningSocket::open(host, a.port());
            ADD_FAILURE() << "a port in use must not bind: " << host;
        } catch (const platform::OSError& e) {
            // The message follows the "[Errno N] text" form; 98 is EADDRINUSE on Linux.
            EXPECT_EQ(std::string(e.what()), "[Errno 98] Address already in use");
        }
    }
    // The .invalid top-level domain is reserved and never resolves.
    EXPECT_THROW(ListeningSocket::open("no-such-host.invalid", 0), platform::OSError);
    // Ports must fit 0 to 65535, so 70000 and -1 are refused before any bind.
    EXPECT_THROW(ListeningSocket::open("127.0.0.1", 70000), platform::ValueError);
    EXPECT_THROW(ListeningSocket::open("127.0.0.1", -1), platform::ValueError);

    // An explicit address is that address alone.
    ListeningSocket b = ListeningSocket::open("", 0);
    EXPECT_EQ(b.fds().size(), 1u);
    EXPECT_EQ(option(b.fd(), SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(b.address(), "0.0.0.0");
    EXPECT_EQ(ListeningSocket::open("127.0.0.1", 0).fds().size(), 1u);

    std::vector<int> closed = a.fds();
    a.close();
    EXPECT_FALSE(a.is_open());
    EXPECT_TRUE(a.fds().empty());
    // After close, each former descriptor is invalid, so fcntl returns -1.
    for (int fd : closed) EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(WebServe, AnswersOnBothLoopbacksAndRestartsOnTheSamePortAtOnce) {
    Application app;
    // check_host makes the server check the Host field, which must accept the bracketed IPv6 form.
    app.check_host = true;
    app.add_get("/r", [](Request&) -> asio::awaitable<Response> { co_return platform::web::text_response("ok"); });
    const bool ipv6 = has_ipv6_loopback();
    int port = 0;
    for (int round = 0; round < 2; ++round) {
        // The second round binds the port the first one used: the first round's connections,
        // closed by the server, are in TIME_WAIT on it.
        ListeningSocket socket = ListeningSocket::open("localhost", port);
        port = socket.port();
        std::atomic<bool> ready{false};
        // assign replaces the single startup hook each round instead of adding another.
        app.on_startup.assign(1, [&ready](Application&) -> asio::awaitable<void> {
            ready = true;
            co_return;
        });
        std::thread serving([&] { app.serve(socket); });
        // Waits up to about 10 s for the startup hook before any request is sent.
        for (int i = 0; i < 2000 && !ready; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(ready);
        const std::string p = std::to_string(port);
        Client client;
        Reply v4 = client.get("http://127.0.0.1:" + p + "/r");
        EXPECT_EQ(v4.status, 200);
        EXPECT_EQ(v4.body, "ok");
        if (ipv6) {
            Reply v6 = client.get("http://[::1]:" + p + "/r");  // Host: [::1]:PORT
            EXPECT_EQ(v6.status, 200);
            EXPECT_EQ(v6.body, "ok");
        }
        // Keep-alive connections stay open until serving ends, so the server closes them first.
        ::kill(::getpid(), SIGINT);
        serving.join();
    }
}

TEST(WebRequest, TargetsAreParsedAndCheckedWithoutAServer) {
    Request r = Request::from_target("GET", "/a%20b/c?x=1+2&y=%C3%A9&x=&empty");
    EXPECT_EQ(r.path, "/a b/c");
    EXPECT_EQ(r.query_param("x"), "1 2");
    // query_params gives every value of a key in order, while query_param gives the first. "x="
    // contributes an empty value.
    EXPECT_EQ(r.query_params("x"), (std::vector<std::string>{"1 2", ""}));
    EXPECT_EQ(r.query_param("y"), "\xc3\xa9");
    // A key without "=" has an empty value, unlike a key that is absent.
    EXPECT_EQ(r.query_param("empty"), "");
    EXPECT_EQ(r.query_param("nope"), std::nullopt);
    // No route matched, so there are no route parameters and param throws KeyError.
    EXPECT_THROW(r.param("id"), platform::KeyError);

    // A bad escape, an encoded NUL in the path or query, a relative target and a raw space each
    // give HttpError 400.
    for (std::string bad : {"/a%zz", "/a%00", "/a?b=%00", "relative/path", "/a b"}) {
        try {
            Request::from_target("GET", bad);
            ADD_FAILURE() << bad;
        } catch (const platform::web::HttpError& e) {
            EXPECT_EQ(e.status(), 400u) << bad;
        }
    }
}

// Targets of plain characters are split without the full parse: the outcome is the one an
// escaped spelling of the same target gets through the parse.
TEST(WebRequest, PlainTargetsSplitAsTheFullParseDoes) {
    // Edge cases of query splitting: empty parts, empty keys, extra "=" and a second "?". Only the
    // first "?" ends the path.
    for (std::string query : {"", "?", "?&", "?a", "?a=", "?=1", "?a=1=2", "?a&&b", "?a=1&", "?a?b=c",
                              "?offset=0&limit=500", "?x=1&x=2&y"}) {
        for (std::string path : {"/x", "/", "/results/LOG1/sections/7/lines", "/a/", "/a=b&c"}) {
            const Request plain = Request::from_target("GET", path + query);
            // "%2D" is "-": the same target, which only the full parse can read.
            const Request escaped = Request::from_target("GET", path + "%2D" + query);
            EXPECT_EQ(plain.path + "-", escaped.path) << path + query;
            EXPECT_EQ(plain.query, escaped.query) << path + query;
            // raw_path_of returns the undecoded path before the query.
            EXPECT_EQ(platform::web::raw_path_of(path + query), path) << path + query;
        }
    }
    // "//" starts an authority, not a path.
    EXPECT_EQ(platform::web::raw_path_of("//host/a?b"), "/a");
}

TEST(WebRequest, HandleDispatchesWithoutAServer) {
    Application app;
    app.add_get("/items/{id}", echo());
    Request request = Request::from_target("GET", "/items/42");
    // run_sync drives the handle coroutine to its end without a server or socket.
    Response response = platform::async::run_sync(app.handle(request));
    EXPECT_EQ(response.status, 200u);
    ASSERT_TRUE(response.json.has_value());
    EXPECT_EQ((*response.json)["params"]["id"], "42");
    // handle records the dispatching application on the request.
    EXPECT_EQ(request.app, &app);
}

TEST(WebRouting, MalformedPatternsAreRefused) {
    Application app;
    // Refused patterns: empty, no leading slash, an empty name, a name starting with a digit, a
    // repeated name, braces inside a segment, and a hyphen in a name.
    for (std::string pattern : {"", "no/slash", "/a/{}", "/a/{1x}", "/a/{x}/{x}", "/a/b{x}", "/a/{x-y}"}) {
        EXPECT_THROW(app.add_get(pattern, echo()), platform::ValueError) << pattern;
    }
    // Static and prefix mounts also need a leading slash.
    EXPECT_THROW(app.add_static("static", "/tmp"), platform::ValueError);
    EXPECT_THROW(app.add_prefix_handler("socket.io", nullptr), platform::ValueError);
}

}  // namespace
