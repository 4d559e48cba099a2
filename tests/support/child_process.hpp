// A child process whose standard output and error come through one pipe, read as it goes, for
// tests and benchmarks that run a program as a user runs it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

class ChildProcess {
public:
    // argv[0] is the program's path; `env` the child's whole environment (this process's by
    // default); `cwd` its working directory (this process's own when empty).
    explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = environment_with({}),
                          const std::filesystem::path& cwd = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read_fd_ = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(read_fd_);
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(read_fd_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // This process's environment with `extra` ("NAME=value") after it.
    static std::vector<std::string> environment_with(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    // Reads the output until `pattern` matches (true), or it ends or `limit` passes (false).
    bool wait_for(const std::regex& pattern, std::smatch* match = nullptr,
                  std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::smatch m;
            if (std::regex_search(output_, m, pattern)) {
                if (match != nullptr) *match = m;
                return true;
            }
            if (eof_ || std::chrono::steady_clock::now() > deadline) return false;
            read_some(200);
        }
    }

    // The first group of `pattern`'s match in the output (the whole match when it has none);
    // throws, with the output, when no match comes within `limit`.
    std::string expect(const std::regex& pattern, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::smatch m;
        if (!wait_for(pattern, &m, limit)) throw std::runtime_error("no match in the output:\n" + output_);
        return m.size() > 1 ? m[1].str() : m[0].str();
    }

    void send(int signo) { ::kill(pid_, signo); }
    // Reads the output to its end (at most `limit`), then reaps the child: its exit status, or
    // 128 + the signal that ended it.
    int finish(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!eof_ && std::chrono::steady_clock::now() < deadline) read_some(200);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Ctrl-C, with `grace` to end by itself before it is killed.
    void interrupt_or_kill(std::chrono::milliseconds grace) {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        pid_ = -1;
    }

    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    void read_some(int timeout_ms) {
        pollfd p{read_fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return;
        char buffer[8192];
        const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
        if (n <= 0) eof_ = true;
        else output_.append(buffer, static_cast<std::size_t>(n));
    }

    pid_t pid_ = -1;
    int read_fd_ = -1;
    bool eof_ = false;
    std::string output_;
};

}  // namespace testsupport
