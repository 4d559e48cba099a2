// Requests, responses, routing, static files and the listening socket; no Beast here.
#include "platform/web/web.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

#include "platform/fs/fs.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/ascii.hpp"
#include "platform/web/web_impl.hpp"

namespace platform::web {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
    // path starts with "/": "/" -> [""], "/a/b" -> ["a", "b"], "/a/" -> ["a", ""]
    std::vector<std::string_view> out;
    // Each '/' opens exactly one piece once the leading one is dropped, so the slash count is the
    // final size: "/a/b" has two slashes and yields two views.
    out.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')));
    // The first character is dropped unchecked, so callers must pass a path that begins with '/'.
    // The returned views point into the caller's string, which must outlive them.
    path.remove_prefix(1);
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(path.substr(start));
            return out;
        }
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

// Fast path: with no '%' the segment is copied as is, and '+' stays a plus sign rather than a
// blank. A raw or decoded NUL is refused with 400, so later file and route code never sees one.
std::string decode_segment(std::string_view raw) {
    if (raw.find('%') == std::string_view::npos) {
        if (raw.find('\0') != std::string_view::npos) {
            throw HttpError(400, "Bad Request");
        }
        return std::string(raw);
    }
    auto pct = boost::urls::make_pct_string_view(raw);
    // A malformed escape such as "%zz" or a trailing "%4" fails here and answers 400 instead of
    // being passed through.
    if (!pct) {
        throw HttpError(400, "Bad Request");
    }
    std::string decoded = pct->decode();
    if (decoded.find('\0') != std::string::npos) {
        throw HttpError(400, "Bad Request");
    }
    return decoded;
}

// The path is split before decoding, so an encoded slash stays inside its segment: "/a%2Fb" gives
// the single segment "a/b", not two. Any bad segment throws HttpError 400, which handle() turns
// into that answer.
std::vector<std::string> decoded_segments(std::string_view raw_path) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(std::count(raw_path.begin(), raw_path.end(), '/')));
    for (auto segment : split_path(raw_path)) {
        out.push_back(decode_segment(segment));
    }
    return out;
}

// Accepts identifier-like names of letters, digits and '_' not starting with a digit: "id2" and
// "_x" pass; "", "2id" and "a-b" fail.
bool is_param_name(std::string_view name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) {
        return false;
    }
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Produces the "[Errno N] text" form that the OSError messages in this file share.
std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

// Types are guessed from the file name alone; an unknown one is sent as opaque bytes. Text types,
// JavaScript and JSON get "; charset=utf-8" appended, so a guess of "text/css" is sent as
// "text/css; charset=utf-8".
std::string content_type_for(const std::filesystem::path& file) {
    auto type = platform::fs::guess_mime_type(file.filename().string());
    if (!type) {
        return "application/octet-stream";
    }
    if (type->starts_with("text/") || *type == "application/javascript" || *type == "application/json") {
        return *type + "; charset=utf-8";
    }
    return *type;
}

// Reads a regular file opened without following a final symbolic link.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. Any failure
    // gives nullopt, which the static lookup treats as "nothing here" and moves on to the next
    // mount.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    // Directories, FIFOs and devices give nullopt as well; the descriptor is closed on every exit
    // path.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string data;
    // The buffer is sized once from the size at open time, so the whole file is read into a single
    // allocation.
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file or a read error stops the loop. The resize after the loop keeps only the
        // bytes actually read, so a file that shrank meanwhile yields its shorter content.
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(done);
    return data;
}

}  // namespace

// ---- Headers ---------------------------------------------------------------------------

Headers::Headers(std::initializer_list<Field> fields) : fields_(fields) {}

// Linear, case-insensitive scan in field order; the first match wins and its value is returned as
// a copy.
std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (ascii_iequals(n, name)) {
            return v;
        }
    }
    return std::nullopt;
}

bool Headers::contains(std::string_view name) const { return get(name).has_value(); }

void Headers::set(std::string name, std::string value) {
    // Only the first field of that name is located here; any later duplicates are removed below.
    auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return ascii_iequals(f.first, name); });
    if (first == fields_.end()) {
        fields_.emplace_back(std::move(name), std::move(value));
        return;
    }
    // Only the value is replaced. The field keeps its existing name spelling and its position, so
    // "content-type" stays lower-case after set("Content-Type", ...).
    first->second = std::move(value);
    // Later fields with the same name are erased, so exactly one field of that name remains.
    fields_.erase(std::remove_if(std::next(first), fields_.end(), [&](const Field& f) { return ascii_iequals(f.first, name); }),
                  fields_.end());
}

// No duplicate check is made. get() still returns the first value, while fields() shows them all
// in order.
void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Removes every field of that name; it does nothing when none is present.
void Headers::remove(std::string_view name) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return ascii_iequals(f.first, name); }),
                  fields_.end());
}

// ---- Request ---------------------------------------------------------------------------

std::optional<std::string> Request::query_param(std::string_view name) const {
    // Unlike header names, query names are compared exactly, case included. A parameter given
    // without "=" has the value "", which is distinct from an absent one.
    for (const auto& [k, v] : query) {
        if (k == name) {
            return v;
        }
    }
    return std::nullopt;
}

std::vector<std::string> Request::query_params(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : query) {
        if (k == name) {
            out.push_back(v);
        }
    }
    return out;
}

// The map's transparent comparator looks up the string_view without building a string. The
// returned reference stays valid until match_info is changed.
const std::string& Request::param(std::string_view name) const {
    auto it = match_info.find(name);
    if (it == match_info.end()) {
        throw platform::KeyError(std::string(name));
    }
    return it->second;
}

namespace {

// A target of unreserved characters, slashes and the query's "?", "=" and "&" only: every one
// is a valid reference with nothing to decode, so it is split here without the full parse.
bool is_plain_target(std::string_view target) {
    static constexpr auto plain = alnum_and("-._~/?=&");
    if (target.empty() || target.front() != '/' || target.starts_with("//")) {
        return false;  // "//" would start an authority
    }
    // '%' and '+' are not in the set, so a plain target never needs percent-decoding or
    // plus-to-blank conversion: "/a/b?x=1&y=2" is plain, "/a%20b" is not.
    return all_in(target, plain);
}

}  // namespace

// Returns the path still encoded, with the query dropped. For example, "/a/b?x=1" gives "/a/b" on
// the fast path.
std::string raw_path_of(std::string_view target) {
    if (is_plain_target(target)) {
        return std::string(target.substr(0, target.find('?')));
    }
    // The full parse also drops any fragment. An empty path, as in "?x=1", becomes "/".
    auto parsed = boost::urls::parse_uri_reference(target);
    if (!parsed) {
        throw HttpError(400, "Bad Request");
    }
    std::string path(parsed->encoded_path());
    return path.empty() ? "/" : path;
}

Request Request::from_target(std::string method, std::string target) {
    if (is_plain_target(target)) {
        Request request;
        request.method = std::move(method);
        const std::size_t mark = target.find('?');
        // On the plain path the text needs no decoding, so the raw path is the decoded path.
        request.path = target.substr(0, mark);
        if (mark != std::string::npos) {
            // Every "&" separates a parameter, empty ones included; the first "=" ends the name.
            std::string_view query = std::string_view(target).substr(mark + 1);
            // The last piece is pushed before the loop breaks. "x=1&&y" gives ("x","1"), ("",""),
            // ("y",""), and "a=b=c" gives ("a","b=c"). A bare "?" gives one empty pair.
            for (;;) {
                const std::size_t amp = query.find('&');
                const std::string_view piece = query.substr(0, amp);
                const std::size_t eq = piece.find('=');
                request.query.emplace_back(std::string(piece.substr(0, eq)),
                                           eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1)));
                if (amp == std::string_view::npos) {
                    break;
                }
                query.remove_prefix(amp + 1);
            }
        }
        request.target = std::move(target);
        return request;
    }
    auto parsed = boost::urls::parse_uri_reference(target);
    if (!parsed) {
        throw HttpError(400, "Bad Request");
    }
    const boost::urls::url_view& url = *parsed;
    std::string raw_path(url.encoded_path());
    // A target with no path, such as "?x=1", is treated as "/".
    if (raw_path.empty()) {
        raw_path = "/";
    }
    // Relative references such as "a/b" parse as valid but are no origin-form path, so they answer
    // 400.
    if (raw_path.front() != '/') {
        throw HttpError(400, "Bad Request");
    }
    Request request;
    request.method = std::move(method);
    // The whole path is decoded at once, so "%2F" becomes a real slash in request.path. Routing
    // does not use this field; it re-splits the encoded target.
    request.path = decode_segment(raw_path);
    // The encoding options' flag makes '+' decode to a blank in keys and values, matching the
    // plain path where '+' cannot occur.
    for (auto param : url.params(boost::urls::encoding_opts(true))) {
        if (param.key.find('\0') != std::string::npos || param.value.find('\0') != std::string::npos) {
            throw HttpError(400, "Bad Request");
        }
        request.query.emplace_back(std::move(param.key), std::move(param.value));
    }
    // The encoded target is kept, because handle() derives its route segments from it.
    request.target = std::move(target);
    return request;
}

// ---- responses -------------------------------------------------------------------------

Response json_response(nlohmann::ordered_json value, unsigned status, Headers headers) {
    Response response;
    response.status = status;
    response.headers = std::move(headers);
    // set() overrides any Content-Type the caller passed. The body stays empty; the JSON is
    // serialized only when the response is sent.
    response.headers.set("Content-Type", "application/json");
    response.json = std::move(value);
    return response;
}

Response text_response(std::string text, unsigned status, Headers headers) {
    Response response;
    response.status = status;
    response.headers = std::move(headers);
    // Unlike the JSON, bytes and file responses, a Content-Type the caller supplied is kept here.
    if (!response.headers.contains("Content-Type")) {
        response.headers.set("Content-Type", "text/plain; charset=utf-8");
    }
    response.body = std::move(text);
    return response;
}

Response bytes_response(std::string data, std::string content_type, unsigned status, Headers headers) {
    Response response;
    response.status = status;
    response.headers = std::move(headers);
    response.headers.set("Content-Type", std::move(content_type));
    response.body = std::move(data);
    return response;
}

Response file_response(std::shared_ptr<FileBody> file, std::string content_type, unsigned status, Headers headers) {
    Response response;
    response.status = status;
    response.headers = std::move(headers);
    response.headers.set("Content-Type", std::move(content_type));
    // The FileBody is shared, not copied; its descriptor stays open while any response still holds
    // it.
    response.file = std::move(file);
    return response;
}

FileBody::FileBody(const std::filesystem::path& path) {
    // Non-blocking: opening a FIFO must not wait for a writer (it is then refused as no file).
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) throw platform::OSError(errno_text(errno) + ": '" + path.string() + "'");
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        // errno is saved first, because close() below may overwrite it.
        const int err = errno;
        ::close(fd_);
        throw platform::OSError(errno_text(err) + ": '" + path.string() + "'");
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw platform::ValueError(path.string() + " is not a regular file");
    }
    // The size is fixed at open time. Growth after that is not sent, and read() returns fewer
    // bytes if the file shrinks.
    size_ = static_cast<std::uint64_t>(st.st_size);
}

FileBody::~FileBody() {
    if (fd_ >= 0) ::close(fd_);
}

std::string FileBody::read(std::uint64_t offset, std::size_t length) const {
    std::string out(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        // pread leaves the shared file offset untouched, which is why read() can be const and
        // calls at different offsets do not disturb each other.
        const ssize_t n = ::pread(fd_, out.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        // On a real error the partly filled buffer is discarded and OSError is thrown.
        if (n < 0) throw platform::OSError(errno_text(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// The exception text reads like "HTTP 404: Not Found", while detail_ alone goes into the JSON
// body.
HttpError::HttpError(unsigned status, std::string detail, Headers headers)
    : platform::Error("HTTP " + std::to_string(status) + ": " + detail),
      status_(status),
      detail_(std::move(detail)),
      headers_(std::move(headers)) {}

Response error_response(unsigned status, std::string detail, Headers headers) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["detail"] = std::move(detail);
    // The body is {"detail": ...} with the Content-Type forced to application/json by
    // json_response.
    return json_response(std::move(body), status, std::move(headers));
}

std::string default_json_serializer(const nlohmann::ordered_json& value) {
    // nlohmann writes NaN and the infinities as null already.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- ListeningSocket -------------------------------------------------------------------

ListeningSocket::~ListeningSocket() { close(); }

// The self-check keeps a self-move from closing its own descriptors; the current ones are closed
// before the other's are taken.
ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        more_ = std::exchange(other.more_, {});
    }
    return *this;
}

// Each descriptor is exchanged out before it is closed, so a second close(), including the one in
// the destructor, does nothing.
void ListeningSocket::close() {
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
    for (int fd : std::exchange(more_, {})) {
        ::close(fd);
    }
}

// Only the first descriptor passes to the caller; the extra sockets are closed, not handed over.
int ListeningSocket::release() {
    for (int fd : std::exchange(more_, {})) {
        ::close(fd);
    }
    return std::exchange(fd_, -1);
}

std::vector<int> ListeningSocket::fds() const {
    std::vector<int> out;
    if (fd_ >= 0) {
        out.push_back(fd_);
    }
    out.insert(out.end(), more_.begin(), more_.end());
    return out;
}

namespace {

// One listening stream socket on `address`, or the errno of the step that failed.
struct Bound {
    // When error is non-zero the socket is closed, so a Bound holds either a listening socket or
    // an errno, never both.
    ListeningSocket socket;
    int error = 0;
};

Bound bind_and_listen(const sockaddr* address, socklen_t length) {
    Bound out;
    // A failed socket() yields -1, which the ListeningSocket wraps as not open.
    out.socket = ListeningSocket(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!out.socket.is_open()) {
        out.error = errno;
        return out;
    }
    const int fd = out.socket.fd();
    const int one = 1;
    // Old connections in TIME_WAIT must not keep a restarted viewer from its port; a live
    // listener on it still refuses the bind.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        (address->sa_family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
        ::bind(fd, address, length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // errno is read before close(), which could change it. Thanks to short-circuiting it is
        // the errno of the first failing step.
        out.error = errno;
        out.socket.close();
    }
    return out;
}

Bound bind_ipv4(in_addr host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr = host;
    // The port is put in network order here; `host` is already in network order, from htonl or
    // getaddrinfo.
    return bind_and_listen(reinterpret_cast<sockaddr*>(&address), sizeof address);
}

Bound bind_ipv6_loopback(std::uint16_t port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    return bind_and_listen(reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// The errors that say this machine has no IPv6 loopback to listen on.
bool no_ipv6(int error) { return error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPROTONOSUPPORT; }

bool is_localhost(std::string_view host) { return platform::text::ascii_iequals(host, "localhost"); }

}  // namespace

ListeningSocket ListeningSocket::open(const std::string& host, int port) {
    // Checked before narrowing the port to uint16_t below, where 70000 would otherwise wrap.
    if (port < 0 || port > 65535) {
        throw platform::ValueError("bind(): port must be 0-65535.");
    }
    in_addr ipv4{};
    if (host.empty()) {
        ipv4.s_addr = htonl(INADDR_ANY);
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (rc != 0 || found == nullptr) {
            // rc is a getaddrinfo code, not an errno, even though it is shown in the "[Errno N]"
            // form.
            throw platform::OSError("[Errno " + std::to_string(rc) + "] " + ::gai_strerror(rc));
        }
        // Only the first IPv4 result is used; the list is freed right after copying it.
        ipv4 = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
    const bool both_loopbacks = is_localhost(host);
    // A port the system chose on IPv4 may be taken on IPv6: choose again a few times.
    const int tries = both_loopbacks && port == 0 ? 16 : 1;
    // Each attempt binds IPv4 anew. With port 0 the system picks a fresh port each time, and the
    // previous attempt's socket is closed at the end of the loop body.
    for (int attempt = 1;; ++attempt) {
        Bound v4 = bind_ipv4(ipv4, static_cast<std::uint16_t>(port));
        if (v4.error != 0) {
            throw platform::OSError(errno_text(v4.error));
        }
        if (!both_loopbacks) {
            return std::move(v4.socket);
        }
        // IPv6 binds the port that IPv4 actually got. For example, port 0 could become 40000 on
        // IPv4, and ::1 then asks for 40000.
        Bound v6 = bind_ipv6_loopback(v4.socket.port());
        if (v6.error == 0) {
            // The IPv6 descriptor moves into more_; release() closes nothing else, since the IPv6
            // Bound has no extra sockets.
            v4.socket.more_.push_back(v6.socket.release());
            return std::move(v4.socket);
        }
        if (no_ipv6(v6.error)) {
            return std::move(v4.socket);
        }
        // Only EADDRINUSE is retried, and only while tries last (16 for "localhost" with port 0,
        // else 1). After the last try it is thrown.
        if (v6.error != EADDRINUSE || attempt >= tries) {
            throw platform::OSError(errno_text(v6.error));
        }
    }
}

// Asks the kernel rather than remembering the argument, so a socket opened with port 0 reports the
// port actually chosen.
std::uint16_t ListeningSocket::port() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw platform::OSError(errno_text(errno));
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

std::string ListeningSocket::address() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw platform::OSError(errno_text(errno));
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
    } else {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    }
    return text;
}

// ---- Application -----------------------------------------------------------------------

Application::Application() : impl_(std::make_unique<Impl>()), json_serializer_(default_json_serializer) {}

// Defined here, where Impl is a complete type, as the unique_ptr member's destructor requires.
Application::~Application() = default;

void Application::set_json_serializer(JsonSerializer serializer) {
    // Passing an empty function restores the default serializer instead of leaving none.
    json_serializer_ = serializer ? std::move(serializer) : JsonSerializer(default_json_serializer);
}

void Application::add_route(std::string method, std::string_view pattern, Handler handler) {
    if (method.empty() || !handler) {
        throw platform::ValueError("a route needs a method and a handler");
    }
    if (pattern.empty() || pattern.front() != '/') {
        throw platform::ValueError("route pattern must start with '/': " + std::string(pattern));
    }
    // Route methods are stored upper-case, so "get" registers GET. Request methods are compared as
    // sent.
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    Route route;
    route.method = std::move(method);
    // Collects the names seen so far, so "/{id}/x/{id}" is refused as a duplicate.
    std::set<std::string, std::less<>> names;
    for (auto segment : split_path(pattern)) {
        // "{}" counts as a named segment, but its empty name then fails is_param_name, so it is
        // refused.
        bool param = segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
        if (param) {
            std::string_view name = segment.substr(1, segment.size() - 2);
            if (!is_param_name(name) || !names.insert(std::string(name)).second) {
                throw platform::ValueError("bad segment name in route pattern: " + std::string(pattern));
            }
            route.segments.emplace_back(name);
        } else {
            // A brace anywhere in a literal segment, as in "a{b}" or "{a", is refused.
            if (segment.find_first_of("{}") != std::string_view::npos) {
                throw platform::ValueError("braces must enclose a whole segment: " + std::string(pattern));
            }
            route.segments.emplace_back(segment);
        }
        // is_param runs in parallel with segments; the matcher indexes both by position.
        route.is_param.push_back(param);
    }
    route.handler = std::move(handler);
    // Routes are appended, and handle() tries them in this order; the first that matches both path
    // and method wins.
    impl_->routes.push_back(std::move(route));
}

void Application::add_static(std::string_view prefix, std::filesystem::path directory) {
    if (prefix.empty() || prefix.front() != '/') {
        throw platform::ValueError("static prefix must start with '/': " + std::string(prefix));
    }
    StaticMount mount;
    // Empty segments are dropped, so "/static" and "/static/" give the same prefix, and "/" gives
    // an empty prefix that matches every path.
    for (auto segment : split_path(prefix)) {
        if (!segment.empty()) {
            mount.prefix.emplace_back(segment);
        }
    }
    mount.directory = std::move(directory);
    impl_->statics.push_back(std::move(mount));
}

void Application::add_prefix_handler(std::string prefix, PrefixHandler handler) {
    if (prefix.empty() || prefix.front() != '/' || !handler) {
        throw platform::ValueError("a prefix handler needs a prefix starting with '/' and a handler");
    }
    // The prefix is stored as given, raw and still encoded.
    impl_->prefixes.push_back(PrefixMount{std::move(prefix), std::move(handler)});
}

std::string Application::body_of(const Response& response) const {
    // The whole file is read into memory. JSON goes through the current serializer, the same one
    // used when the response is sent.
    if (response.file) return response.file->read(0, static_cast<std::size_t>(response.file->size()));
    return response.json ? json_serializer_(*response.json) : response.body;
}

std::string host_name_of(std::string_view authority) {
    while (!authority.empty() && (authority.front() == ' ' || authority.front() == '\t')) authority.remove_prefix(1);
    while (!authority.empty() && (authority.back() == ' ' || authority.back() == '\t')) authority.remove_suffix(1);
    std::string_view host = authority;
    // A bracketed IPv6 literal is cut at ']': "[::1]:80" gives "::1". With no ']', everything
    // after '[' is kept.
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos &&
                                                        host.find(':', colon + 1) == std::string_view::npos) {
        // A port is stripped only when there is exactly one colon, so a bare "::1" stays whole.
        host = host.substr(0, colon);
    }
    std::string out = platform::text::ascii_lower(host);
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

namespace {

bool loopback_host(const std::string& host) {
    if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
    in_addr v4{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

std::optional<Response> Application::refuse_host(const Request& request) const {
    if (!check_host) return std::nullopt;
    const std::optional<std::string> header = request.header("Host");
    // A request without a Host header passes.
    if (!header) return std::nullopt;
    const std::string host = host_name_of(*header);
    if (loopback_host(host) || (!request.local.empty() && host == host_name_of(request.local))) return std::nullopt;
    for (const std::string& allowed : allowed_hosts) {
        // Entries are normalized on each check and empty ones skipped, so "Example.com:80" admits
        // the Host "example.com".
        if (!allowed.empty() && host == host_name_of(allowed)) return std::nullopt;
    }
    // A set callback replaces the warning log rather than adding to it.
    if (on_refused_host) {
        on_refused_host(request);
    } else {
        platform::logging::getLogger(LOGGER_NAME)
            .warning("Refused a request for host " + *header + (request.remote.empty() ? "" : " from " + request.remote));
    }
    return error_response(421, "This server does not serve the host " + *header);
}

boost::asio::awaitable<Response> Application::handle(Request& request) {
    // Set first, so handlers and prefix code can reach the application through the request.
    request.app = this;
    // Host refusal comes before any parsing or routing, so refused requests never reach a handler.
    if (std::optional<Response> refused = refuse_host(request)) co_return std::move(*refused);
    try {
        // A Request built without a target, with only its path set, is routed by that path.
        if (request.target.empty()) {
            request.target = request.path;
        }
        // Routes are matched on the segments of the encoded target, each decoded alone. A
        // malformed target throws HttpError 400, caught below.
        std::vector<std::string> segments = decoded_segments(raw_path_of(request.target));
        const bool head = request.method == "HEAD";
        // Collects the methods of routes whose path matched but whose method did not, for a
        // possible 405.
        std::vector<std::string> allowed;

        for (const Route& route : impl_->routes) {
            if (route.segments.size() != segments.size()) {
                continue;
            }
            bool match = true;
            for (std::size_t i = 0; i < segments.size() && match; ++i) {
                // A named segment matches any non-empty decoded segment. A literal must equal the
                // decoded text, so "/a%62" matches the literal "ab".
                match = route.is_param[i] ? !segments[i].empty() : route.segments[i] == segments[i];
            }
            if (!match) {
                continue;
            }
            if (route.method == request.method || (head && route.method == "GET")) {
                // Cleared so values from an earlier routing of the same Request do not leak into
                // this one.
                request.match_info.clear();
                for (std::size_t i = 0; i < segments.size(); ++i) {
                    if (route.is_param[i]) {
                        request.match_info.emplace(route.segments[i], segments[i]);
                    }
                }
                // Exceptions from the handler fall through to the catch clauses below.
                co_return co_await route.handler(request);
            }
            allowed.push_back(route.method);
            if (route.method == "GET") {
                allowed.emplace_back("HEAD");
            }
        }

        for (const StaticMount& mount : impl_->statics) {
            // At least one segment must follow the prefix, so "/static" alone never reaches a
            // mount; "/static/" reaches it and then gets 404 below.
            if (segments.size() <= mount.prefix.size() ||
                !std::equal(mount.prefix.begin(), mount.prefix.end(), segments.begin())) {
                continue;
            }
            // A matching mount for another method only feeds the 405 list; later mounts are still
            // tried.
            if (request.method != "GET" && !head) {
                allowed.emplace_back("GET");
                allowed.emplace_back("HEAD");
                continue;
            }
            std::string relative;
            for (std::size_t i = mount.prefix.size(); i < segments.size(); ++i) {
                relative += (relative.empty() ? "" : "/") + segments[i];
            }
            // A trailing empty segment asks for a directory, which is answered 404 at once.
            if (segments.back().empty()) {
                co_return error_response(404, "Not Found");  // no directory listings
            }
            std::filesystem::path file;
            try {
                // The decoded relative path goes through platform::fs::confine; a RefusedPathError
                // from it means 403, not 404.
                file = platform::fs::confine(mount.directory, relative);
            } catch (const platform::RefusedPathError&) {
                co_return error_response(403, "Forbidden");
            }
            std::error_code ec;
            // canonical() fails when nothing exists there, and it resolves any links, so
            // read_regular_file opens the resolved path.
            std::filesystem::path real = std::filesystem::canonical(file, ec);
            if (ec) {
                continue;  // nothing there: another mount or the 404 below
            }
            auto data = read_regular_file(real);
            if (!data) {
                continue;
            }
            // Sent with status 200. HEAD is answered through the same path, so the body is read
            // here too.
            co_return bytes_response(std::move(*data), content_type_for(real));
        }

        if (!allowed.empty()) {
            // Sorting and de-duplicating merge repeats, so a GET route and a static mount on one
            // path give "GET, HEAD" once. Names are in byte order, as in "GET, HEAD, POST".
            std::sort(allowed.begin(), allowed.end());
            allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
            std::string allow;
            for (const auto& m : allowed) {
                allow += (allow.empty() ? "" : ", ") + m;
            }
            co_return error_response(405, "Method Not Allowed", Headers{{"Allow", allow}});
        }
        co_return error_response(404, "Not Found");
    } catch (const HttpError& e) {
        // The handler's chosen status, detail and extra headers become the JSON answer, not a 500.
        co_return error_response(e.status(), e.detail(), e.headers());
    } catch (const boost::system::system_error& e) {
        // A request cancelled because serving ends is no error of the handler.
        if (e.code() != boost::system::errc::operation_canceled) {
            platform::logging::getLogger(LOGGER_NAME).exception(
                platform::logging::ERROR, "Error handling request " + request.method + " " + request.target);
        }
    } catch (const std::exception&) {
        platform::logging::getLogger(LOGGER_NAME).exception(
            platform::logging::ERROR, "Error handling request " + request.method + " " + request.target);
    } catch (...) {
        platform::logging::getLogger(LOGGER_NAME).exception(
            platform::logging::ERROR, "Error handling request " + request.method + " " + request.target);
    }
    // Reached after every catch clause except HttpError's, including a cancellation that was not
    // logged.
    co_return error_response(500, "Internal Server Error");
}

}  // namespace platform::web
