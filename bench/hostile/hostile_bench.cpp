// What hostile inputs cost the viewer, in one run:
//   - line pages of a 1 GiB section slice: the first page (which counts the slice), later
//     pages (which seek by the remembered line positions), and 32 concurrent page requests
//     on a fresh handler, with the process's peak memory;
//   - a zip bomb of 1 GiB of zeros (about 1 MB compressed): the time, bytes written and peak
//     memory of its extraction, the cost of the requests after it, and its refusal under a
//     configured cap.
//
//   bench_hostile [--gib N]     (slice and bomb size, default 1)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <zip.h>

#include "platform/async/async.hpp"
#include "tesmar/configuration/configuration.hpp"
#include "tesmar/log/commands/archive.hpp"

namespace {

namespace fs = std::filesystem;
using tesmar::log::commands::CharPage;
using tesmar::log::commands::LinesPage;
using tesmar::log::commands::Slice;
namespace asio = boost::asio;
using tesmar::log::commands::archive::Archive;
using tesmar::log::commands::archive::FileHandler;
using tesmar::log::commands::archive::PageOptions;
using Value = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t MiB = 1024 * 1024;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_rss_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// The peak resident memory since this call (Linux: writing 5 to clear_refs resets VmHWM).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Reads VmHWM from /proc/self/status: substr(6) drops "VmHWM:", and stol skips the leading spaces
// and stops before " kB". The KiB figure is divided by 1024. When the line is absent, it falls
// back to the getrusage peak.
long current_peak_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    }
    return peak_rss_mib();
}

// Task-log lines of about 100 bytes, written in 1 MiB blocks.
void generate_log(const fs::path& path, std::int64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string block;
    std::int64_t written = 0;
    std::int64_t n = 0;
    char line[160];
    // Each block is filled with whole lines until it reaches 1 MiB, so a block can run slightly
    // past 1 MiB. The file can also end up to one block larger than `size`.
    while (written < size) {
        block.clear();
        while (block.size() < static_cast<std::size_t>(MiB)) {
            // A formatted line stays well under the 160-byte buffer, so `len` is its full length.
            const int len = std::snprintf(line, sizeof line,
                                          "%lld: harbor: 2024-03-05T10:15:06: %%SCRIPT-6-INFO: %%[pid=4242][pname=Task-1]: "
                                          "step %lld done\n",
                                          static_cast<long long>(n), static_cast<long long>(n * 7));
            block.append(line, static_cast<std::size_t>(len));
            ++n;
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        written += static_cast<std::int64_t>(block.size());
    }
}

// Drives one coroutine on `loop` to completion and returns its value, or rethrows its exception.
// restart() is needed because run() leaves the context stopped after an earlier run returned.
template <class T>
T run(asio::io_context& loop, boost::asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result = std::move(value);
    });
    loop.restart();
    loop.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// Asks for 500 lines starting at line `offset`. It runs in lenient mode with lines capped at 1
// MiB.
boost::asio::awaitable<Value> page(FileHandler& handler, std::string path, std::int64_t offset) {
    PageOptions options;
    options.lenient = true;
    options.max_line_bytes = static_cast<std::size_t>(MiB);
    co_return co_await handler.read_line_page(std::move(path), Slice(0, -1), LinesPage(offset, 500), options);
}

void pages(const fs::path& dir, std::int64_t size) {
    const fs::path log = dir / "slice.log";
    auto start = Clock::now();
    generate_log(log, size);
    std::printf("generated a %lld MiB slice in %.1f s\n", static_cast<long long>(size / MiB), seconds_since(start));

    // One io_context serves every request in this function. run() and the concurrent round below
    // both restart it before running.
    asio::io_context loop;
    FileHandler handler(dir);
    start = Clock::now();
    Value first = run(loop, page(handler, log.string(), 0));
    const double t_first = seconds_since(start);
    // The line count of the slice comes from the first page's "count" field. It sets every later
    // offset.
    const std::int64_t count = first.at("count").get<std::int64_t>();
    std::printf("first page (counts the slice): %.3f s, %lld lines\n", t_first, static_cast<long long>(count));
    double t_second = 0;
    // The offsets jump across the file, to its middle, near its end, near its start, a third in,
    // and the last line. This keeps each page from reusing its predecessor's position. t_second is
    // the time of the first of these, and each line prints its ratio to it.
    for (std::int64_t offset : std::vector<std::int64_t>{count / 2, count - 600, 1000, count / 3, count - 1}) {
        start = Clock::now();
        run(loop, page(handler, log.string(), offset));
        const double t = seconds_since(start);
        if (t_second == 0) t_second = t;
        std::printf("page at line %lld: %.4f s (%.1fx the second page)\n", static_cast<long long>(offset), t,
                    t / t_second);
    }

    // Two rounds: a new handler that has served nothing, and one that has already served page 0
    // before the measurement.
    for (bool remembered : {false, true}) {
        FileHandler fresh(dir);
        if (remembered) run(loop, page(fresh, log.string(), 0));
        // Resetting VmHWM here makes the printed peak cover only this round's 32 requests.
        reset_peak();
        const long before = current_peak_mib();
        start = Clock::now();
        std::vector<Value> answers(32);
        int left = 32;
        for (int i = 0; i < 32; ++i) {
            // All 32 requests are spawned before the loop runs, so they interleave on its one
            // thread. Their offsets are spread evenly: with 32,000 lines they start at 0, 1000,
            // 2000, and so on. An error is rethrown from the handler and leaves through
            // loop.run().
            asio::co_spawn(loop, page(fresh, log.string(), count / 32 * i), [&, i](std::exception_ptr e, Value v) {
                if (e) std::rethrow_exception(e);
                answers[static_cast<std::size_t>(i)] = std::move(v);
                --left;
            });
        }
        loop.restart();
        loop.run();
        std::printf("32 concurrent pages, %s: %.2f s, peak memory %ld MiB (before: %ld MiB)\n",
                    remembered ? "positions remembered" : "fresh handler", seconds_since(start), current_peak_mib(),
                    before);
    }
    fs::remove(log);
}

// One member of `size` zeros, deflated.
void write_bomb(const fs::path& path, std::int64_t size) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    const fs::path zeros = path.parent_path() / "zeros.bin";
    {
        std::ofstream out(zeros, std::ios::binary);
        const std::string block(static_cast<std::size_t>(MiB), '\0');
        for (std::int64_t w = 0; w < size; w += MiB) out.write(block.data(), MiB);
    }
    // zip_close below is what reads zeros.bin into the archive. The temporary file may only be
    // removed after it.
    zip_source_t* src = zip_source_file(za, zeros.c_str(), 0, -1);
    zip_file_add(za, "big.log", src, 0);
    zip_close(za);
    fs::remove(zeros);
}

void bomb(const fs::path& dir, std::int64_t size) {
    const fs::path zip = dir / "bomb.zip";
    write_bomb(zip, size);
    std::printf("bomb: %lld MiB of zeros in a %lld KiB zip\n", static_cast<long long>(size / MiB),
                static_cast<long long>(fs::file_size(zip) / 1024));
    asio::io_context loop;
    {
        // The first Archive is destroyed at the end of this block, before the cap is configured
        // for the second.
        Archive archive(zip);
        reset_peak();
        auto start = Clock::now();
        // The first listdir extracts the member. The size of big.log in archive.dir then gives the
        // bytes written.
        run(loop, archive.listdir());
        std::printf("first request (extracts): %.2f s, %lld MiB written, peak memory %ld MiB\n", seconds_since(start),
                    static_cast<long long>(fs::file_size(archive.dir / "big.log") / MiB), current_peak_mib());
        start = Clock::now();
        for (int i = 0; i < 10; ++i) run(loop, archive.listdir());
        std::printf("10 more requests: %.4f s (no new extraction)\n", seconds_since(start));
    }
    {
        const fs::path config = dir / "config.json";
        // 536870912 bytes is 512 MiB, half of the default 1 GiB bomb.
        std::ofstream(config) << R"({"logs": {"max_extract_bytes": 536870912}})";
        // The configuration is pointed at the capped file only for this block. It is reset to none
        // afterwards.
        tesmar::configuration::cfg().use_file(config);
        Archive archive(zip);
        auto start = Clock::now();
        // The number of listing entries is what the output reports as entries written under the
        // cap.
        Value listing = run(loop, archive.listdir());
        std::printf("with logs.max_extract_bytes = 512 MiB: refused in %.4f s, %zu entries written\n",
                    seconds_since(start), listing.size());
        tesmar::configuration::cfg().use_file(std::nullopt);
    }
    fs::remove(zip);
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t gib = 1;
    // --gib is read only when a value follows it. stoll throws on text that is not a number. The
    // default gives 1 × 1024 × MiB = 1,073,741,824 bytes for both the slice and the bomb.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--gib") == 0) gib = std::stoll(argv[i + 1]);
    }
    const fs::path dir = fs::path(TESMAR_BENCH_WORK_DIR);
    fs::create_directories(dir);
    pages(dir, gib * 1024 * MiB);
    bomb(dir, gib * 1024 * MiB);
    // The working directory goes away with everything left in it. pages() and bomb() have already
    // removed their own files.
    fs::remove_all(dir);
    return 0;
}
