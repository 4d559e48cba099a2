// The scan for device command executions over a large generated task log, beside plain
// `grep -c` of the banner marker over the same file as a reference.
//
//   executions_bench [size_mb] [directory]
//
// Writes a task log of about size_mb megabytes (default 500) into `directory` (default: the
// build directory), times three scans with the reader of read_lines and three runs of each
// grep, prints MB/s (1 MB = 10^6 bytes) and deletes the file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "tesmar/log/commands/parser/executions/executions.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace parser = tesmar::log::commands::parser;

namespace {

struct Generated {
    std::int64_t bytes = 0;
    std::int64_t lines = 0;
    std::int64_t executions = 0;  // closed ones, as the scan reports them
};

// A task log of prefixed lines and device command executions: commands with a few lines of
// output, configurations long enough to be truncated, pings with a target line, and plain
// prefixed messages between them.
Generated generate(const fs::path& path, std::int64_t target_bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    Generated g;
    std::string buf;
    std::uint32_t rng = 12345;
    auto next = [&rng] { return rng = rng * 1664525u + 1013904223u; };
    std::int64_t seq = 1;
    bool open = false;
    auto prefixed = [&](int second, const std::string& message) {
        char head[96];
        std::snprintf(head, sizeof head, "%lld: harbor: 2024-03-05T09:%02d:%02d: %%SCRIPT-6-INFO: %%[pid=4312][pname=Task-1]: ",
                      static_cast<long long>(seq++), (second / 60) % 60, second % 60);
        buf += head;
        buf += message;
        buf += '\n';
        ++g.lines;
        if (open) ++g.executions;  // a prefixed line closes the open execution
        open = false;
    };
    auto raw = [&](const std::string& text) {
        buf += text;
        buf += '\n';
        ++g.lines;
    };
    while (g.bytes < target_bytes) {
        const int sec = static_cast<int>(seq % 3600);
        for (int i = 0; i < 3; ++i) prefixed(sec, "Checking step " + std::to_string(next() % 1000) + " of the testcase");
        switch (next() % 3) {
            case 0:
                prefixed(sec, "+++ edge" + std::to_string(next() % 8) + ": executing command 'show interfaces brief' +++");
                open = true;
                raw("show interfaces brief");
                for (int i = 0; i < 6; ++i)
                    raw("Gi0/" + std::to_string(i) + "    10.0.0." + std::to_string(next() % 250) + "   up   up  \xe2\x86\x92 ok");
                raw("edge1#");
                break;
            case 1:
                prefixed(sec, "+++ core1: config +++");
                open = true;
                for (int i = 0; i < 14; ++i) raw(" interface loop" + std::to_string(i) + "  description lab line");
                break;
            default:
                prefixed(sec, "+++ edge2: ping +++");
                open = true;
                raw("Protocol [ip]:");
                raw("Target IP address: 10.1." + std::to_string(next() % 250) + "." + std::to_string(next() % 250));
                raw("Success rate is 100 percent (5/5), round-trip min/avg/max = 1/2/4 ms");
                break;
        }
        if (buf.size() >= (1u << 20)) {
            out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
            g.bytes += static_cast<std::int64_t>(buf.size());
            buf.clear();
        }
    }
    prefixed(0, "Done");
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    g.bytes += static_cast<std::int64_t>(buf.size());
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
    // Flushed before timing, so that write-back of the new file does not run beside the scans.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("cannot flush " + path.string());
    ::close(fd);
    return g;
}

// Runs a program from an argument vector (no shell) and returns what it wrote to stdout.
std::string run(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    std::string output;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) output.append(chunk, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return output;
}

template <class F>
std::vector<double> timed(int runs, F&& f) {
    std::vector<double> seconds;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        seconds.push_back(bench::seconds_since(t0));
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds;
}

void report(const std::string& what, const std::vector<double>& seconds, std::int64_t bytes) {
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("%-36s best %7.1f  median %7.1f  worst %7.1f MB/s  (best %.3f s)\n", what.c_str(),
                mb / seconds.front(), mb / seconds[seconds.size() / 2], mb / seconds.back(), seconds.front());
}

struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::int64_t size_mb = argc > 1 ? std::atoll(argv[1]) : 500;
        const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::path(TESMAR_BENCH_DIR);
        const fs::path file = dir / ("executions-bench-" + std::to_string(::getpid()) + ".log");
        RemoveOnExit cleanup{file};

        const Generated g = generate(file, size_mb * 1000 * 1000);
        // The file just written goes to disk before the timing: its writeback would otherwise
        // run beside the first scans, and only theirs.
        if (const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
        std::printf("task log: %.1f MB, %lld lines, %lld executions\n", static_cast<double>(g.bytes) / 1e6,
                    static_cast<long long>(g.lines), static_cast<long long>(g.executions));

        parser::ScanSection section;
        section.host = "harbor";
        section.logfile = file.string();
        section.section_id = "bench";
        std::size_t found = 0;
        report("execution scan (one core)", timed(3, [&] { found = parser::scan_log_file(file, section).size(); }),
               g.bytes);
        if (static_cast<std::int64_t>(found) != g.executions) {
            std::fprintf(stderr, "scan found %zu executions, expected %lld\n", found, static_cast<long long>(g.executions));
            return 1;
        }

        std::string count;
        report("grep -c -F '+++'", timed(3, [&] { count = run({"grep", "-c", "-F", "+++", file.string()}); }), g.bytes);
        std::printf("  grep count: %s", count.c_str());
        const std::string banner = "\\+\\+\\+ [^ ]+.*: (executing|execute|configure|config|ping)( command '.+')? \\+\\+\\+$";
        report("grep -c -E '<banner expression>'", timed(3, [&] { count = run({"grep", "-c", "-E", banner, file.string()}); }),
               g.bytes);
        std::printf("  grep count: %s", count.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "executions_bench: %s\n", e.what());
        return 1;
    }
}
