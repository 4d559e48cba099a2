/*
 * A client for a reporter service that exchanges newline-ended JSON lines over a Unix stream
 * socket. ReportClient::connect opens a blocking socket and keeps the bare descriptor in the
 * shared Impl. subscribe must come after it: it sends the request, hands the descriptor to the
 * coroutine's executor as an asio socket and passes each JSON object line to the callback until
 * unsubscribed or disconnected. Explorer opens its own short-lived connection, asks for the
 * test-suite under a receive timeout and keeps parts of the first answer line.
 */
#include "tesmar/reporter/reporter.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/errors/errors.hpp"
#include "platform/logging/logging.hpp"

namespace tesmar::reporter {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

platform::logging::Logger& logger() { return platform::logging::getLogger(LOGGER_NAME); }

// The message reads "[Errno N] <strerror text>: '<what>'".
[[noreturn]] void os_error(int err, const std::string& what) {
    throw platform::OSError(fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), what));
}

// A connected, blocking Unix stream socket (close-on-exec).
int connect_unix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Bad paths fail here without a system call: empty, containing NUL, or too long to fit with
    // the terminating NUL that the memcpy below copies.
    if (path.empty() || path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos) {
        throw platform::OSError(fmt::format("[Errno 36] File name too long or invalid: '{}'", path));
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) os_error(errno, path);
    // A connect interrupted by a signal is retried; any other failure closes the descriptor before
    // throwing, so nothing leaks.
    while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        os_error(err, path);
    }
    return fd;
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a peer that has gone into an EPIPE OSError instead of a SIGPIPE;
        // short sends loop on the bytes still unsent.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw platform::OSError(fmt::format("[Errno {}] {}", errno, std::strerror(errno)));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One JSON object with the single key "request", ended by a newline so the reporter can read it as
// one line.
std::string request_line(std::string_view request) {
    Value r = Value::object();
    r["request"] = request;
    return r.dump() + "\n";
}

}  // namespace

struct ReportClient::Impl {
    int fd = -1;                  // connected, not yet handed to the loop
    std::optional<Socket> socket;  // the subscription's side of it
};

ReportClient::ReportClient(std::string path) : socketpath(std::move(path)), impl_(std::make_shared<Impl>()) {}

ReportClient::~ReportClient() { close(); }

void ReportClient::connect() {
    // Any earlier connection, including a running subscription's socket, is closed before
    // reconnecting.
    close();
    impl_->fd = connect_unix(socketpath);
}

void ReportClient::close() {
    if (impl_->socket) {
        boost::system::error_code ec;
        impl_->socket->close(ec);
        impl_->socket.reset();
    }
    // The descriptor becomes -1 before it is closed, so a second close() does nothing.
    if (impl_->fd >= 0) ::close(std::exchange(impl_->fd, -1));
}

bool ReportClient::_socket() const { return impl_->fd >= 0 || (impl_->socket && impl_->socket->is_open()); }

asio::awaitable<void> ReportClient::subscribe(EventCallback callback) {
    if (impl_->fd < 0) throw platform::OSError("The reporter client is not connected");
    // The request goes out on the still-blocking descriptor, before asio owns it.
    send_all(impl_->fd, request_line("subscribe"));
    auto executor = co_await asio::this_coro::executor;
    impl_->socket.emplace(executor);
    // Ownership moves to the asio socket; fd becomes -1 so close() cannot close the same
    // descriptor twice.
    impl_->socket->assign(asio::local::stream_protocol(), std::exchange(impl_->fd, -1));
    subscribed = true;
    // The socket belongs to this loop: it goes with the subscription, also when the loop is
    // destroyed with the subscription still waiting, and never outlives the loop.
    struct Release {
        std::shared_ptr<Impl> impl;
        ~Release() {
            if (!impl->socket) return;
            boost::system::error_code ec;
            impl->socket->close(ec);
            impl->socket.reset();
        }
    } release{impl_};

    std::string buffer;
    boost::system::error_code ec;
    while (subscribed && impl_->socket) {
        Socket& socket = *impl_->socket;
        // A line longer than MAX_LINE makes the read fail, which is handled below like an ended
        // connection.
        const std::size_t n = co_await asio::async_read_until(
            socket, asio::dynamic_buffer(buffer, MAX_LINE), '\n', asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // operation_aborted means close() already ran, so only the other errors log and close
            // here.
            if (ec != asio::error::operation_aborted) {
                logger().debug(fmt::format("Reporter connection ended: {}", ec.message()));
                close();
            }
            break;
        }
        // n counts the newline. Example: buffer "a\nb" gives n = 2 and line "a", and "b" stays for
        // the next read.
        std::string line = buffer.substr(0, n - 1);
        buffer.erase(0, n);
        Value event;
        try {
            event = Value::parse(line);
        } catch (const std::exception& e) {
            logger().debug(fmt::format("Reporter line skipped, not JSON: {}", e.what()));
            continue;
        }
        if (!event.is_object()) {
            logger().debug("Reporter line skipped, not an object");
            continue;
        }
        // The next line is not read until the callback has finished.
        co_await callback(std::move(event));
    }
}

Explorer::Explorer(const ReportClient& client, std::chrono::milliseconds timeout) {
    const int fd = connect_unix(client.socketpath);
    // Closes the descriptor on every exit, thrown errors included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    timeval tv{};
    // Example: 2500 ms gives 2 s and 500000 µs.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send_all(fd, request_line("get_testsuite"));

    std::string buffer;
    char chunk[65536];
    std::size_t end;
    while ((end = buffer.find('\n')) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            throw platform::OSError("The reporter did not send the test-suite in time");
        }
        if (n < 0) throw platform::OSError(fmt::format("[Errno {}] {}", errno, std::strerror(errno)));
        if (n == 0) throw platform::OSError("The reporter closed the connection before sending the test-suite");
        buffer.append(chunk, static_cast<std::size_t>(n));
        // The size is checked after appending, so the buffer may pass MAX_LINE by up to one chunk
        // before this throws.
        if (buffer.size() > MAX_LINE) throw platform::ValueError("The reporter's test-suite is too large");
    }
    Value answer;
    try {
        answer = Value::parse(buffer.substr(0, end));
    } catch (const std::exception& e) {
        throw platform::ParseError(fmt::format("The reporter's test-suite is not JSON: {}", e.what()));
    }
    if (!answer.is_object()) throw platform::TypeError("The reporter's test-suite is not an object");
    // A "testsuite" that is not an object is ignored, but "sections", when present, must be a
    // list.
    if (auto it = answer.find("testsuite"); it != answer.end() && it->is_object()) testsuite = *it;
    if (auto it = answer.find("sections"); it != answer.end()) {
        if (!it->is_array()) throw platform::TypeError("The reporter's sections are not a list");
        sections = *it;
    }
}

}  // namespace tesmar::reporter
