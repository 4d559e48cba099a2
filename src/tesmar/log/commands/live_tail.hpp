// The live tail of a run-directory file.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tesmar::log::commands::archive {

// Replacement pairs applied in order to each chunk of tailed text (the one pair changes nothing).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1> ESCAPE_STD = {{{"\n", "\n"}}};

// One live tail of a run-directory file: an external `tail -f` child whose output is handed on
// in chunks (whole lines, about 1 KiB per poll, polled every 0.25 s). Nothing starts until the
// first next(); the child is stopped (SIGTERM, then SIGKILL) and reaped when the tail ends in
// any way: its child exits, a read fails, stop() is called, or the object goes.
class LiveTail {
public:
    LiveTail(std::filesystem::path path, std::int64_t start_bytes);
    ~LiveTail();
    LiveTail(const LiveTail&) = delete;
    LiveTail& operator=(const LiveTail&) = delete;

    // The next chunk (never empty), or nullopt once the tail has ended. A failure to start the
    // child reaches the caller of the first next(); later failures end the tail quietly (their
    // text goes to standard output).
    boost::asio::awaitable<std::optional<std::string>> next();
    // Ends the tail now: stops the child and wakes a next() that waits (it then yields nullopt).
    void stop();
    bool ended() const { return ended_; }
    // The child's process id while it runs (0 otherwise).
    pid_t child() const { return pid_; }
    // The argument vector the child is started with.
    std::vector<std::string> argv() const;

    // Makes the first next() fail with `failure` (a name that was refused).
    void refuse(std::exception_ptr failure) { refused_ = std::move(failure); }

    struct Impl;

private:
    void start();
    std::string _escape_chunk(std::string text);
    void stop_child();
    // Step a of a poll: lines up to just past 1024 characters, or what is there now.
    std::string read_chunk();
    // Fills pending_ from the pipe; false when nothing more is there now.
    bool fill();

    std::filesystem::path path_;
    std::int64_t start_bytes_;
    pid_t pid_ = 0;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool started_ = false;
    bool ended_ = false;
    bool delivered_ = false;
    bool eof_ = false;
    std::string pending_;  // bytes read from the pipe, not handed on yet
    std::exception_ptr refused_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tesmar::log::commands::archive
