// Small helpers the benchmark programs share: wall time, this process's memory figures, and a
// measurement run in a child process of its own (so that each peak of memory is its own).
#pragma once

#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A figure of /proc/self/status in KiB ("VmHWM:", "VmRSS:"), 0 when it is not there.
inline long proc_status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::char_traits<char>::length(field));
    }
    return 0;
}

// High-water mark of this process's resident memory, in KiB (of its own address space: a
// spawned child does not inherit its parent's figure).
inline long peak_rss_kib() { return proc_status_kib("VmHWM:"); }
inline long rss_kib() { return proc_status_kib("VmRSS:"); }

// Heap in use, in MiB.
inline double in_use_mib() { return static_cast<double>(mallinfo2().uordblks) / 1048576.0; }

// Runs args as a child; its standard output, its wall time and its peak memory (wait4).
inline std::string spawn(const std::vector<std::string>& args, double& secs, long& kib) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const auto t0 = Clock::now();
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn " + a[0]);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    secs = seconds_since(t0);
    kib = ru.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(a[0] + " failed");
    return text;
}

struct Figure {
    double secs = 1e300;
    long kib = 0;
    std::size_t sections = 0;
    long faults = 0;  // page faults, when the child reports them after its sections
};

// The best of `runs` runs of args as a child: least time, most memory. With own_figures the
// child prints its own "<seconds> <KiB> <sections> [<page faults>]", which stand in for the
// outside figures.
inline Figure measure(const std::vector<std::string>& args, bool own_figures, int runs) {
    Figure best;
    for (int i = 0; i < runs; ++i) {
        double secs = 0;
        long kib = 0;
        const std::string text = spawn(args, secs, kib);
        Figure f{secs, kib, 0, 0};
        if (own_figures) std::istringstream(text) >> f.secs >> f.kib >> f.sections >> f.faults;
        best.secs = std::min(best.secs, f.secs);
        best.kib = std::max(best.kib, f.kib);
        best.faults = std::max(best.faults, f.faults);
        best.sections = f.sections;
    }
    return best;
}

}  // namespace bench
