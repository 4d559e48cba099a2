// Extraction speed of a large archive of many small logs: platform::zip::ZipFile::extract_all
// against `unzip -q` on the same file, in one run, alternating so both see the same caches.
//
//   bench_zip [--archive PATH] [--mb N] [--runs N]
//
// The archive is generated once (about N MB of compressed logs, default 200) and reused
// while its file exists.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <zip.h>

#include "bench_util.hpp"
#include "platform/fs/fs.hpp"
#include "platform/zip/zip.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Fixed-seed generator, so every generation of the archive produces the same members and contents.
// next() updates its state with three shift-and-xor steps.
struct Rng {
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // Uses a plain modulo, so n must be nonzero; below(60) yields 0 to 59.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// A task log: time-stamped lines with words, numbers and hex ids, so it compresses about as
// well as real device output does.
std::string make_log(Rng& rng, std::size_t size) {
    // Word pool for log lines. Its element count comes from sizeof arithmetic, so entries can be
    // added without changing another line.
    static const char* words[] = {"connect", "device", "command", "show", "interface", "status", "up", "down",
                                  "config", "commit", "rollback", "ping", "packet", "loss", "route", "table",
                                  "ERROR", "WARNING", "INFO", "DEBUG", "session", "timeout", "retry", "ok"};
    std::string out;
    // Lines are appended until size is reached, so the last line can overshoot. The longest
    // possible line is 24 + 13×10 + 28 = 182 bytes, so the extra 200 bytes cover it.
    out.reserve(size + 200);
    char buf[64];
    while (out.size() < size) {
        std::snprintf(buf, sizeof buf, "2024-03-05 10:%02zu:%02zu,%03zu ", rng.below(60), rng.below(60),
                      rng.below(1000));
        out += buf;
        // Each line has 4 to 13 words.
        std::size_t n = 4 + rng.below(10);
        for (std::size_t i = 0; i < n; ++i) {
            out += words[rng.below(sizeof words / sizeof *words)];
            out += ' ';
        }
        std::snprintf(buf, sizeof buf, "id=%016llx n=%zu\n", static_cast<unsigned long long>(rng.next()),
                      rng.below(100000));
        out += buf;
    }
    return out;
}

void generate(const fs::path& path, std::size_t target_mb) {
    std::printf("generating %s (about %zu MB compressed)...\n", path.c_str(), target_mb);
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (za == nullptr) throw std::runtime_error("cannot create archive");
    Rng rng;
    // The buffers are passed without copies, so they must still hold their bytes at zip_close.
    std::vector<std::string> keep;  // libzip reads the buffers at close
    std::size_t raw = 0;
    // Measured ratio of these logs is a little under 3; aim the raw size accordingly.
    const std::size_t raw_target = target_mb * 1024 * 1024 * 28 / 10;
    // With the default 200 MB target, raw_target is 209715200 × 28 / 10 = 587202560 bytes. Members
    // are added until their total raw size reaches it.
    for (std::size_t i = 0; raw < raw_target; ++i) {
        // Each member is 2000 to 31999 bytes before the last line's overshoot.
        std::size_t size = 2000 + rng.below(30000);
        keep.push_back(make_log(rng, size));
        raw += keep.back().size();
        // Groups members a hundred per directory: i = 250 gives job-2/task-50/TaskLog.Task-250.
        std::string name = "job-" + std::to_string(i / 100) + "/task-" + std::to_string(i % 100) + "/TaskLog.Task-" +
                           std::to_string(i);
        zip_source_t* src = zip_source_buffer(za, keep.back().data(), keep.back().size(), 0);
        if (zip_file_add(za, name.c_str(), src, 0) < 0) throw std::runtime_error(zip_strerror(za));
    }
    if (zip_close(za) != 0) throw std::runtime_error("cannot write archive");
    std::printf("  %zu members, %.1f MB of logs, archive %.1f MB\n", keep.size(), raw / 1048576.0,
                static_cast<double>(fs::file_size(path)) / 1048576.0);
}

using bench::seconds_since;

// Times the archive's open and member listing as well as the extraction.
double run_ours(const fs::path& archive, const fs::path& dest) {
    auto t0 = std::chrono::steady_clock::now();
    platform::zip::ZipFile z(archive);
    z.extract_all(dest);
    return seconds_since(t0);
}

// The timing includes starting the unzip process. -o overwrites without prompting, so a run never
// waits on input.
double run_unzip(const fs::path& archive, const fs::path& dest) {
    std::string a = archive.string(), d = dest.string();
    std::vector<char*> argv = {const_cast<char*>("unzip"), const_cast<char*>("-q"), const_cast<char*>("-o"),
                               a.data(), const_cast<char*>("-d"), d.data(), nullptr};
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    // posix_spawnp looks up unzip on PATH.
    if (posix_spawnp(&pid, "unzip", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start unzip");
    int status = 0;
    waitpid(pid, &status, 0);
    double s = seconds_since(t0);
    // A failed unzip throws only after its time was taken; that figure is then discarded.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("unzip failed");
    return s;
}

// Takes its own copy to sort. With an even count it returns the upper middle value: for {1, 2, 3,
// 4} it returns 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    fs::path archive = fs::temp_directory_path() / "tesmar-bench-logs.zip";
    std::size_t mb = 200;
    int runs = 5;
    // Options are read in key-value pairs. Unknown keys are skipped, and a trailing key with no
    // value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--archive") archive = argv[i + 1];
        else if (k == "--mb") mb = std::stoul(argv[i + 1]);
        else if (k == "--runs") runs = std::stoi(argv[i + 1]);
    }
    try {
        // An existing archive is reused whatever --mb says.
        if (!fs::exists(archive)) generate(archive, mb);
        std::size_t members = platform::zip::ZipFile(archive).names().size();
        std::printf("archive %s: %.1f MB, %zu members\n", archive.c_str(),
                    static_cast<double>(fs::file_size(archive)) / 1048576.0, members);
        fs::path work = platform::fs::make_temp_dir("tesmar-bench-zip.");
        std::vector<double> ours, theirs;
        for (int r = 0; r < runs; ++r) {
            fs::path a = work / "ours", b = work / "unzip";
            // Alternate the order so neither side always runs on a warmer cache.
            if (r % 2 == 0) {
                ours.push_back(run_ours(archive, a));
                theirs.push_back(run_unzip(archive, b));
            } else {
                theirs.push_back(run_unzip(archive, b));
                ours.push_back(run_ours(archive, a));
            }
            std::printf("  run %d: extract_all %.3f s, unzip -q %.3f s\n", r + 1, ours.back(), theirs.back());
            // Both destinations are removed after each run, so every extraction writes into a
            // fresh directory.
            fs::remove_all(a);
            fs::remove_all(b);
        }
        fs::remove_all(work);
        double o = median(ours), t = median(theirs);
        // A ratio above 1 means extract_all was faster than unzip.
        std::printf("median: extract_all %.3f s, unzip -q %.3f s, speed ratio (unzip time / ours) %.2fx\n", o, t, t / o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_zip: %s\n", e.what());
        return 1;
    }
    return 0;
}
