// The search of a section's log for the pages, over a 1 GiB slice: time to the first page of
// matches (the whole slice is read, as the answer carries the count of all matches), for a
// rare text, for a text on every line and for the error lines, against `grep -n` over the same
// bytes as the floor. The log is generated below the build directory and removed afterwards.
// Target: the first page within 2 s.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tesmar/log/commands/server/search.hpp"

namespace {

namespace fs = std::filesystem;
using tesmar::log::commands::server::LineQuery;
using tesmar::log::commands::server::search_slice;
using tesmar::log::commands::server::SlicePosition;

constexpr std::int64_t MiB = 1024 * 1024;

// Task-log lines, a little multi-byte text, an error line now and then, in 1 MiB blocks.
void generate(const fs::path& path, std::int64_t size) {
    std::string block;
    for (int i = 0; block.size() < static_cast<std::size_t>(MiB); ++i) {
        const bool error = i % 5000 == 17;
        block += std::to_string(100000 + i) + ": host1: 2024-05-01T10:00:00: %EXEC-" + (error ? "3-ERROR" : "6-INFO") +
                 ": %[pid=4242][pname=Task-1]: " + (error ? "unexpected reply from device" : "r\xC3\xA9sultat ligne") +
                 " " + std::to_string(i) + "\n";
    }
    block.resize(static_cast<std::size_t>(MiB));
    block.back() = '\n';
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::int64_t written = 0; written < size; written += MiB) out.write(block.data(), MiB);
}

double seconds(const std::function<void()>& run) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median_of(int runs, const std::function<void()>& run) {
    std::vector<double> t;
    run();  // warm: the log in the page cache, as a log just read by the pages is
    for (int i = 0; i < runs; ++i) t.push_back(seconds(run));
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main() {
    const fs::path dir = fs::path(TESMAR_BENCH_WORK_DIR);
    fs::create_directories(dir);
    const fs::path log = dir / "section-1GiB.log";
    const std::int64_t size = 1024 * MiB;
    std::printf("generating %s (%lld MiB)...\n", log.c_str(), static_cast<long long>(size / MiB));
    generate(log, size);
    const SlicePosition slice{log, 0, size};
    const int runs = 3;

    struct Case {
        const char* name;
        LineQuery query;
        const char* grep;
    };
    LineQuery rare;
    rare.text = "unexpected reply";
    LineQuery every;
    every.text = "pname=Task-1";
    LineQuery errors;
    errors.errors = true;
    std::vector<Case> cases = {{"rare text", rare, "unexpected reply"},
                               {"text on every line", every, "pname=Task-1"},
                               {"error lines", errors, "-3-ERROR"}};
    std::printf("%-20s %10s %12s %14s %10s\n", "query", "matches", "search (s)", "grep -n (s)", "ratio");
    int status = 0;
    for (Case& c : cases) {
        c.query.limit = 100;
        std::int64_t count = 0;
        const double ours = median_of(runs, [&] { count = search_slice(slice, c.query).count; });
        // Not to /dev/null: grep stops at the first match when it sees that.
        const std::string cmd = std::string("LC_ALL=C grep -n -F -e '") + c.grep + "' '" + log.string() + "' > '" +
                                (dir / "grep.out").string() + "'";
        const double floor = median_of(runs, [&] { status |= std::system(cmd.c_str()) == -1; });
        std::printf("%-20s %10lld %12.3f %14.3f %9.2fx%s\n", c.name, static_cast<long long>(count), ours, floor,
                    ours / floor, ours <= 2.0 ? "" : "  (over the 2 s target)");
    }
    fs::remove(log);
    fs::remove(dir / "grep.out");
    return status;
}
