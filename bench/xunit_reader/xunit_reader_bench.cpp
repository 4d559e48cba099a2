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
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive_parse.hpp"
#include "bench_util.hpp"
#include "platform/async/async.hpp"
#include "tesmar/log/commands/archive.hpp"
#include "tesmar/log/commands/parser/xunit_reader/xunit_reader.hpp"
#include "xunitgen.hpp"

namespace {

namespace fs = std::filesystem;
namespace xr = tesmar::log::commands::parser::xunit_reader;
using bench::Clock;
using bench::archive_parse;
using bench::Figure;
using bench::in_use_mib;
using bench::measure;
using bench::peak_rss_kib;
using bench::rss_kib;
using bench::seconds_since;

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
        std::fprintf(stderr, "  load   %6.3f s  %7.1f MiB in use, %7.1f MiB resident (the document)\n", seconds_since(t),
                     in_use_mib(), static_cast<double>(rss_kib()) / 1024.0);
        t = Clock::now();
        xr::SuitePairs pairs = reader.parse_root(doc->root());
        const xr::Attributes attrs = doc->root().attributes();
        std::fprintf(stderr, "  model  %6.3f s  %7.1f MiB in use\n", seconds_since(t), in_use_mib());
        t = Clock::now();
        doc.reset();
        std::fprintf(stderr, "  free   %6.3f s  %7.1f MiB in use\n", seconds_since(t), in_use_mib());
        t = Clock::now();
        reader.organize_result(attrs, std::move(pairs), "xunit");
        std::fprintf(stderr, "  tree   %6.3f s  %7.1f MiB in use (the model dropped suite by suite)\n", seconds_since(t),
                     in_use_mib());
        t = Clock::now();
        reader.parse();
        std::fprintf(stderr, "  index  %6.3f s  %7.1f MiB in use\n", seconds_since(t), in_use_mib());
        secs = seconds_since(t0);
        return reader.sections_dict->size();
    }
    const auto t0 = Clock::now();
    platform::async::run_sync(reader.async_parse());
    secs = seconds_since(t0);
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
