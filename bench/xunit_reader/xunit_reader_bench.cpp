// The xUnit reader on a generated report of 1,000,000 test cases (1,000 suites, 5% failures
// with a 20-line trace, captured output on some cases): time and peak memory of
// Archive::parse_archive (extraction, tree built and indexed) and of the reader's own parse on
// an extracted directory, with libxml2's own whole-document read of the same file
// (`xmllint --noout`) as the floor.
//
//   bench_xunit_reader [cases]            generate, measure, print the table
//   bench_xunit_reader one <what> <path>  one measurement (each in a child process of its own,
//                                        so that each peak of memory is its own)
// With TESMAR_BENCH_PHASES set, `one reader` prints the time of each step of the parse.
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/async/async.hpp"
#include "tesmar/log/commands/archive.hpp"
#include "tesmar/log/commands/parser/xunit_reader/xunit_reader.hpp"
#include "xunitgen.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace xr = tesmar::log::commands::parser::xunit_reader;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

double in_use_mib() { return static_cast<double>(mallinfo2().uordblks) / 1048576.0; }

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// The timed parts end before the tree is freed: freeing is no part of a parse.
std::size_t archive_parse(const fs::path& zip, double& secs) {
    tesmar::log::commands::archive::Archive archive(zip);
    const auto t0 = Clock::now();
    platform::async::run_sync(archive.parse_archive());
    secs = since(t0);
    return archive.results->sections_dict->size();
}

// The reader's own parse on a working directory holding xunit.xml; with TESMAR_BENCH_PHASES,
// its steps one by one, as async_parse runs them.
std::size_t reader_parse(const fs::path& xml, double& secs) {
    tesmar::log::commands::archive::Archive archive(xml.parent_path() / "none.zip");
    fs::create_symlink(xml, archive.dir / "xunit.xml");
    xr::XunitReader reader(archive);
    if (std::getenv("TESMAR_BENCH_PHASES") != nullptr) {
        auto t = Clock::now();
        const auto t0 = t;
        std::optional<platform::xml::Document> doc = reader.get_root();
        std::fprintf(stderr, "  load   %6.3f s  %7.1f MiB in use, %7.1f MiB resident (the document)\n", since(t),
                     in_use_mib(), static_cast<double>(rss_kib()) / 1024.0);
        t = Clock::now();
        xr::SuitePairs pairs = reader.parse_root(doc->root());
        const xr::Attributes attrs = doc->root().attributes();
        std::fprintf(stderr, "  model  %6.3f s  %7.1f MiB in use\n", since(t), in_use_mib());
        t = Clock::now();
        doc.reset();
        std::fprintf(stderr, "  free   %6.3f s  %7.1f MiB in use\n", since(t), in_use_mib());
        t = Clock::now();
        reader.organize_result(attrs, std::move(pairs), "xunit");
        std::fprintf(stderr, "  tree   %6.3f s  %7.1f MiB in use (the model dropped suite by suite)\n", since(t),
                     in_use_mib());
        t = Clock::now();
        reader.parse();
        std::fprintf(stderr, "  index  %6.3f s  %7.1f MiB in use\n", since(t), in_use_mib());
        secs = since(t0);
        return reader.sections_dict->size();
    }
    const auto t0 = Clock::now();
    platform::async::run_sync(reader.async_parse());
    secs = since(t0);
    return reader.sections_dict->size();
}

int run_one(const std::string& what, const fs::path& path) {
    double secs = 0;
    std::size_t sections = 0;
    if (what == "archive") sections = archive_parse(path, secs);
    else if (what == "reader") sections = reader_parse(path, secs);
    else return 2;
    std::printf("%.4f %ld %zu\n", secs, peak_rss_kib(), sections);
    std::fflush(stdout);
    std::_Exit(0);
}

struct Figure {
    double secs = 1e300;
    long kib = 0;
    std::size_t sections = 0;
};

// Runs args as a child; its standard output, its wall time and its peak memory (wait4).
std::string spawn(const std::vector<std::string>& args, double& secs, long& kib) {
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
    secs = since(t0);
    kib = ru.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(a[0] + " failed");
    return text;
}

Figure measure(const std::vector<std::string>& args, bool own_figures, int runs) {
    Figure best;
    for (int i = 0; i < runs; ++i) {
        double secs = 0;
        long kib = 0;
        const std::string text = spawn(args, secs, kib);
        Figure f{secs, kib, 0};
        if (own_figures) std::istringstream(text) >> f.secs >> f.kib >> f.sections;
        best.secs = std::min(best.secs, f.secs);
        best.kib = std::max(best.kib, f.kib);
        best.sections = f.sections;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::string(argv[1]) == "one") return run_one(argv[2], argv[3]);
        const std::size_t cases = argc > 1 ? std::stoul(argv[1]) : 1000000;
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const fs::path dir = fs::temp_directory_path() / ("bench-xunit-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        struct Cleanup {
            fs::path d;
            ~Cleanup() { fs::remove_all(d); }
        } cleanup{dir};

        namespace tg = tesmar::testsupport;
        tg::XunitOptions o;
        o.testcases = cases;
        o.cases_per_suite = 1000;
        const fs::path zip = dir / "xunit-job.zip";
        const fs::path xml = dir / "xunit.xml";
        {
            const tg::XunitArchive report = tg::make_generated_xunit(o);
            tg::write_xunit_zip(report, zip);
            std::ofstream(xml, std::ios::binary) << report.xml;
        }
        std::printf("xunit.xml: %zu test cases, %.1f MiB (zip %.1f MiB)\n", cases,
                    static_cast<double>(fs::file_size(xml)) / 1048576.0, static_cast<double>(fs::file_size(zip)) / 1048576.0);

        const int runs = 3;
        const Figure floor = measure({"xmllint", "--noout", xml.string()}, false, runs);
        const Figure reader = measure({self, "one", "reader", xml.string()}, true, runs);
        const Figure archive = measure({self, "one", "archive", zip.string()}, true, runs);
        auto row = [&](const char* name, const Figure& f) {
            std::printf("  %-34s %7.2f s  %5.2fx  peak %7.1f MiB\n", name, f.secs, f.secs / floor.secs,
                        static_cast<double>(f.kib) / 1024.0);
        };
        std::printf("best of %d runs, peak = the process's resident high-water mark:\n", runs);
        row("xmllint --noout (floor)", floor);
        row("XunitReader parse (extracted)", reader);
        row("Archive::parse_archive (zip)", archive);
        std::printf("  sections indexed: %zu\n", archive.sections);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_xunit_reader: %s\n", e.what());
        return 1;
    }
}
