// The run directory of a running job: where a live tail starts, and the live tail itself, an
// external `tail -f` child read without blocking from the loop thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/errors/errors.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/slice.hpp"
#include "platform/text/utf8.hpp"
#include "tesmar/log/commands/run_info_file_handler.hpp"

extern char** environ;

namespace tesmar::log::commands::archive {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t CHUNK_CHARS = 1024;
// A line longer than this is handed on in pieces, so a file without line ends is never read
// whole into memory on the loop thread.
// At 2 MiB a piece stays below the 16 MiB a message may carry even when every byte of it
// is written as a six-character JSON escape.
constexpr std::size_t MAX_PIECE = 2 * 1024 * 1024;
constexpr auto START_PAUSE = 100ms;
constexpr auto POLL_PAUSE = 250ms;

// Characters in UTF-8 text (bytes that do not continue a sequence).
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// Length of the longest prefix of `text` that is whole, valid UTF-8; `incomplete` tells whether
// the rest is only the start of a character that more bytes may complete.
std::size_t valid_utf8_prefix(std::string_view text, bool& incomplete) {
    incomplete = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t len = platform::text::strict_decode_at(text, i).len;
        if (len != 0) {
            i += len;
            continue;
        }
        // A valid start that the text's end cuts short may be completed by the next read.
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t want = static_cast<std::size_t>(platform::text::sequence_length(c));
        if (want > 1 && i + want > text.size()) {
            incomplete = true;
            for (std::size_t k = 1; i + k < text.size() && incomplete; ++k) {
                const auto b = static_cast<unsigned char>(text[i + k]);
                incomplete = k == 1 ? platform::text::second_ok(c, b) : platform::text::is_continuation(b);
            }
        }
        return i;
    }
    return i;
}

void say(const std::string& text) {
    // A tail writes its own failures to standard output, not to the log.
    std::cout << text << std::endl;
}

}  // namespace

struct LiveTail::Impl {
    boost::asio::steady_timer* timer = nullptr;  // the wait of a next() under way
    bool skip_lf = false;  // a "\r" ended the last line: a "\n" right after it belongs to it
};

LiveTail::LiveTail(fs::path path, std::int64_t start_bytes) : path_(std::move(path)), start_bytes_(start_bytes) {}

LiveTail::~LiveTail() { stop(); }

std::vector<std::string> LiveTail::argv() const {
    // "--" ends the options: the path is never read as one, whatever it looks like.
    return {"tail", "-c", fmt::format("+{}", start_bytes_ + 1), "-f", "--", path_.string()};
}

void LiveTail::start() {
    if (start_bytes_ < 0) throw platform::ValueError(fmt::format("start_bytes must not be negative, not {}", start_bytes_));
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) throw platform::OSError(fmt::format("pipe: {}", std::strerror(errno)));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        throw platform::OSError(fmt::format("pipe: {}", std::strerror(e)));
    }
    std::vector<std::string> args = argv();
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Nothing else of the viewer (client connections, the listening socket) reaches the child,
    // whether or not it was opened close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and nothing blocked, whatever the loop set.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    const int rc = ::posix_spawnp(&child, cargv[0], &actions, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw platform::OSError(fmt::format("[Errno {}] {}: 'tail'", rc, std::strerror(rc)));
    }
    pid_ = child;
    out_fd_ = out[0];
    err_fd_ = err[0];
}

bool LiveTail::fill() {
    if (eof_ || out_fd_ < 0) return false;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n > 0) {
            std::size_t from = 0;
            if (impl_->skip_lf) {
                impl_->skip_lf = false;
                if (buf[0] == '\n') from = 1;
            }
            pending_.append(buf + from, static_cast<std::size_t>(n) - from);
            return true;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        throw platform::OSError(fmt::format("[Errno {}] {}", errno, std::strerror(errno)));
    }
}

std::string LiveTail::read_chunk() {
    std::string taken;
    std::size_t chars = 0;
    std::size_t scanned = 0;  // bytes of pending_ already known to hold no line end
    for (;;) {
        const std::size_t end = pending_.find_first_of("\r\n", scanned);
        std::string line;
        if (end == std::string::npos) {
            scanned = pending_.size();
            if (pending_.size() < MAX_PIECE && fill()) continue;
            // No more output now: a line cut off here is taken as far as it goes.
            bool incomplete = false;
            std::size_t keep = valid_utf8_prefix(pending_, incomplete);
            if (keep < pending_.size() && !(incomplete && !eof_)) {
                throw platform::ValueError("'utf-8' codec can't decode the output of tail");
            }
            line = pending_.substr(0, keep);
            pending_.erase(0, keep);
        } else {
            std::size_t used = end + 1;
            if (pending_[end] == '\r') {
                if (end + 1 < pending_.size()) {
                    if (pending_[end + 1] == '\n') used = end + 2;
                } else {
                    impl_->skip_lf = true;
                }
            }
            line = pending_.substr(0, end);
            line.push_back('\n');
            pending_.erase(0, used);
            bool incomplete = false;
            if (valid_utf8_prefix(line, incomplete) != line.size()) {
                throw platform::ValueError("'utf-8' codec can't decode the output of tail");
            }
        }
        scanned = 0;
        if (line.empty()) break;
        chars += char_count(line);
        taken += line;
        if (chars > CHUNK_CHARS || taken.back() != '\n') break;
    }
    return taken;
}

void LiveTail::stop_child() {
    if (pid_ > 0) {
        try {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == 0) {
                if (::kill(pid_, SIGTERM) != 0 && errno != ESRCH) {
                    say(fmt::format("[Errno {}] {}", errno, std::strerror(errno)));
                }
                if (out_fd_ >= 0) ::close(std::exchange(out_fd_, -1));
                done = ::waitpid(pid_, &status, WNOHANG);
                if (done == 0) {
                    ::kill(pid_, SIGKILL);
                    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                    }
                }
            }
        } catch (const std::exception& e) {
            say(e.what());
        }
        pid_ = 0;
    }
    if (out_fd_ >= 0) ::close(std::exchange(out_fd_, -1));
    if (err_fd_ >= 0) ::close(std::exchange(err_fd_, -1));
}

void LiveTail::stop() {
    const bool was_ended = ended_;
    ended_ = true;
    stop_child();
    if (!was_ended && impl_ && impl_->timer != nullptr) impl_->timer->cancel();
}

Awaitable<std::optional<std::string>> LiveTail::next() {
    if (ended_) co_return std::nullopt;
    if (!impl_) impl_ = std::make_unique<Impl>();
    // The timer lives in this call's frame (each call may come from another loop in tests);
    // stop() cancels it through the pointer while the call waits.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    impl_->timer = &timer;
    struct Unset {
        Impl* impl;
        ~Unset() { impl->timer = nullptr; }
    } unset{impl_.get()};
    boost::system::error_code ec;
    auto pause = [&](std::chrono::milliseconds d) -> Awaitable<bool> {
        timer.expires_after(d);
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_return !ended_;
    };
    if (!started_) {
        started_ = true;
        if (refused_) {
            ended_ = true;
            std::rethrow_exception(refused_);
        }
        // Only a regular file is followed, and only from the position announced for it: `tail`
        // would take a file shorter than its start for a truncated one and send it from byte 0,
        // so the child starts once the file has reached that position.
        for (;;) {
            struct stat st {};
            if (::stat(path_.c_str(), &st) != 0) break;  // missing: `tail` says so and exits
            if (!S_ISREG(st.st_mode)) {
                ended_ = true;
                throw platform::OSError(fmt::format("Not a regular file: '{}'", path_.string()));
            }
            if (st.st_size >= start_bytes_) break;
            if (!co_await pause(POLL_PAUSE)) co_return std::nullopt;
        }
        try {
            start();
        } catch (...) {
            ended_ = true;
            throw;
        }
        if (!co_await pause(START_PAUSE)) co_return std::nullopt;
        try {
            const int flags = ::fcntl(out_fd_, F_GETFL);
            if (flags < 0 || ::fcntl(out_fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
                throw platform::OSError(fmt::format("[Errno {}] {}", errno, std::strerror(errno)));
            }
        } catch (const std::exception& e) {
            say(e.what());
            stop();
            co_return std::nullopt;
        }
    }
    try {
        bool drain = delivered_;
        for (;;) {
            if (drain) {
                // After a chunk the rest is drained before the pipe is tested again.
                drain = false;
                if (!co_await pause(POLL_PAUSE)) co_return std::nullopt;
                std::string text = read_chunk();
                if (!text.empty()) co_return _escape_chunk(std::move(text));
                if (!co_await pause(POLL_PAUSE)) co_return std::nullopt;
                continue;
            }
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_ || (done < 0 && errno == ECHILD)) {
                // The child ended by itself: what is left in the pipe is not read.
                pid_ = 0;
                stop();
                co_return std::nullopt;
            }
            pollfd p{out_fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, 0);
            if (ready < 0 && errno != EINTR) {
                throw platform::OSError(fmt::format("[Errno {}] {}", errno, std::strerror(errno)));
            }
            if (ready > 0) {
                std::string text = read_chunk();
                if (!text.empty()) co_return _escape_chunk(std::move(text));
            }
            if (!co_await pause(POLL_PAUSE)) co_return std::nullopt;
        }
    } catch (const std::exception& e) {
        say(e.what());
        stop();
        co_return std::nullopt;
    }
}

std::string LiveTail::_escape_chunk(std::string text) {
    delivered_ = true;
    return RunInfoFileHandler::_escape(std::move(text));
}

// ---- RunInfoFileHandler -----------------------------------------------------------------

RunInfoFileHandler::RunInfoFileHandler(fs::path runinfo_dir)
    : FileHandler(std::move(runinfo_dir)), socketpath((dir / "reporter.sock").string()) {}

std::string RunInfoFileHandler::_escape(std::string stdinput) {
    for (const auto& [old_text, new_text] : ESCAPE_STD) {
        if (old_text == new_text || old_text.empty()) continue;
        std::string out;
        std::size_t at = 0;
        for (std::size_t hit; (hit = stdinput.find(old_text, at)) != std::string::npos; at = hit + old_text.size()) {
            out.append(stdinput, at, hit - at).append(new_text);
        }
        out.append(stdinput, at);
        stdinput = std::move(out);
    }
    return stdinput;
}

fs::path RunInfoFileHandler::confined(const std::string& filename) const {
    return platform::fs::confine(dir, filename);
}

namespace {

// Whether `path` is `root` or lies below it (both resolved).
bool within(const fs::path& root, const fs::path& path) {
    const fs::path rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

Awaitable<Value> RunInfoFileHandler::listdir(std::optional<std::string> folder, std::int64_t _depth, Value _parent_id) {
    if (_depth == 0) co_return co_await FileHandler::listdir(std::move(folder), _depth, std::move(_parent_id));
    // A directory below the listed one that cannot be read (or went away) shows no contents.
    Value below;
    try {
        below = co_await FileHandler::listdir(std::move(folder), _depth, std::move(_parent_id));
    } catch (const platform::Error&) {
        below = Value::array();
    } catch (const std::filesystem::filesystem_error&) {
        below = Value::array();
    }
    co_return below;
}

std::optional<FileHandler::ListedEntry> RunInfoFileHandler::list_entry(const fs::path& path, const std::string& folder) const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;  // gone meanwhile
    if (!S_ISLNK(st.st_mode)) {
        const bool is_dir = S_ISDIR(st.st_mode);
        return ListedEntry{static_cast<std::int64_t>(st.st_size), is_dir, is_dir};
    }
    std::error_code ec;
    const fs::path root = fs::canonical(dir, ec);
    if (ec) return std::nullopt;
    const fs::path target = fs::canonical(path, ec);
    if (ec || !within(root, target)) return std::nullopt;  // dangling, looping, or leading out
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    ListedEntry entry{static_cast<std::int64_t>(st.st_size), S_ISDIR(st.st_mode), S_ISDIR(st.st_mode)};
    if (entry.is_dir) {
        // A link to a directory the walk is already in would be walked without end.
        bool cycle = target == root;
        fs::path joined = dir;
        for (const auto& part : fs::path(folder)) {
            if (cycle) break;
            joined /= part;
            cycle = fs::canonical(joined, ec) == target && !ec;
        }
        entry.descend = !cycle;
    }
    return entry;
}

Awaitable<Value> RunInfoFileHandler::get_tail_start(std::string filename, std::int64_t start_bytes,
                                                    std::int64_t line_offset) {
    const fs::path path = confined(filename);
    if (start_bytes < 0) throw platform::ValueError(fmt::format("negative seek position {}", start_bytes));
    if (line_offset < 0) throw platform::ValueError(fmt::format("line_offset must not be negative, not {}", line_offset));
    {
        std::error_code ec;
        if (fs::is_directory(path, ec)) throw platform::OSError(fmt::format("[Errno 21] Is a directory: '{}'", filename));
    }
    auto scan = [&] {
        platform::text::TextSlice slice(path, start_bytes);
        // Only the offsets of the last line_offset + 1 lines matter.
        std::deque<std::int64_t> offsets;
        std::int64_t count = 0;
        std::int64_t position = start_bytes;
        // Lines are passed over, never kept: a file of one huge line is not held in memory.
        while (slice.skipline()) {
            offsets.push_back(position);
            if (static_cast<std::int64_t>(offsets.size()) > line_offset + 1) offsets.pop_front();
            position = slice.tell();
            ++count;
        }
        Value start = Value::object();
        if (count == 0) {
            start["start_line"] = 0;
            start["start_bytes"] = start_bytes;
        } else {
            const std::int64_t first = std::max<std::int64_t>(count - 1 - line_offset, 0);
            start["start_line"] = first;
            start["start_bytes"] = offsets[static_cast<std::size_t>(first - (count - static_cast<std::int64_t>(offsets.size())))];
        }
        start["section_start_bytes"] = start_bytes;
        return start;
    };
    co_return co_await platform::async::run_blocking(scan);
}

std::unique_ptr<LiveTail> RunInfoFileHandler::tailing_file(std::string filename, std::int64_t start_bytes) {
    // The name is checked here, before anything starts; the child gets the resolved path.
    fs::path path;
    std::exception_ptr refused;
    try {
        path = fs::weakly_canonical(confined(filename));
    } catch (...) {
        refused = std::current_exception();
    }
    auto tail = std::make_unique<LiveTail>(std::move(path), start_bytes);
    if (refused) tail->refuse(refused);
    return tail;
}

}  // namespace tesmar::log::commands::archive
