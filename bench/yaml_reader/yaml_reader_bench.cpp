// The job results reader on a generated job of about 100,000 sections, in both file forms:
// time and peak memory of Archive::parse_archive (tree built and indexed), of the reader's
// own parse on an extracted directory, and, as the floor, of the bare parse of the same file:
// RapidJSON's SAX reader with a handler that keeps nothing, and libyaml's event loop.
//
//   bench_yaml_reader [tasks]          generate, measure, print the table (default 20 tasks)
//   bench_yaml_reader one <what> <path>  one measurement (run in a child process of its own,
//                                      so that each peak of memory is its own)
//   bench_yaml_reader gen <dir> [tasks]  write the inputs into <dir> and keep them, for
//                                      profiling a single measurement with `one`
// With TESMAR_BENCH_PHASES set, `one reader` also prints the load alone and the heap in use.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <yaml.h>

#include "archive_parse.hpp"
#include "bench_util.hpp"
#include "jobgen.hpp"
#include "platform/async/async.hpp"
#include "tesmar/log/commands/archive.hpp"
#include "tesmar/log/commands/parser/yaml_reader/yaml_reader.hpp"

namespace {

namespace fs = std::filesystem;
using bench::Clock;

using bench::archive_parse;
using bench::Figure;
using bench::peak_rss_kib;
using bench::seconds_since;

std::string read_all(const fs::path& p) {
    std::string text(fs::file_size(p), '\0');
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (f == nullptr) throw std::runtime_error("cannot open " + p.string());
    const std::size_t n = std::fread(text.data(), 1, text.size(), f);
    std::fclose(f);
    text.resize(n);
    return text;
}

void json_floor(const fs::path& path) {
    std::string text = read_all(path);
    rapidjson::Reader reader;
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::StringStream ss(text.c_str());
    if (!reader.Parse<rapidjson::kParseNanAndInfFlag | rapidjson::kParseFullPrecisionFlag>(ss, handler)) {
        throw std::runtime_error(std::string("rapidjson: ") + rapidjson::GetParseError_En(reader.GetParseErrorCode()));
    }
}

void yaml_floor(const fs::path& path) {
    std::string text = read_all(path);
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_event_t event;
    bool done = false;
    while (!done) {
        if (!yaml_parser_parse(&parser, &event)) {
            yaml_parser_delete(&parser);
            throw std::runtime_error("libyaml parse error");
        }
        done = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
}

// The reader alone (YamlResultParser::async_parse: load, fill, index) on a working directory
// that holds the results file. With TESMAR_BENCH_PHASES set, the load alone is timed first
// (a second load, so the total is then no figure to compare).
std::size_t reader_parse(const fs::path& dir, double& secs) {
    tesmar::log::commands::archive::Archive archive(dir / "none.zip");
    const bool json = fs::exists(dir / "results.json");
    fs::copy(dir / (json ? "results.json" : "results.yaml"), archive.dir);
    tesmar::log::commands::parser::yaml_reader::YamlResultParser reader(archive);
    if (std::getenv("TESMAR_BENCH_PHASES") != nullptr) {
        const auto t0 = Clock::now();
        {
            nlohmann::ordered_json report = json ? reader.get_json_data() : reader.get_yaml_data();
            std::fprintf(stderr, "  load %.3f s, %.1f MiB in use\n", seconds_since(t0), bench::in_use_mib());
        }
    }
    const auto t0 = Clock::now();
    platform::async::run_sync(reader.async_parse());
    secs = seconds_since(t0);
    if (std::getenv("TESMAR_BENCH_PHASES") != nullptr) {
        std::fprintf(stderr, "  parsed: %.1f MiB in use\n", bench::in_use_mib());
    }
    return reader.sections_dict->size();
}

// Page faults of this process so far (all its threads): fresh memory is paid for here.
long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Child mode: one measurement, printed as "<seconds> <peak KiB above the start> <sections>
// <page faults>" (the faults of the whole run, setup included).
int run_one(const std::string& what, const fs::path& path) {
    const long base = peak_rss_kib();
    const long faults = minor_faults();
    const auto t0 = Clock::now();
    std::size_t sections = 0;
    double secs = 0;
    if (what == "json-floor") json_floor(path);
    else if (what == "yaml-floor") yaml_floor(path);
    else if (what == "archive") sections = archive_parse(path, secs);
    else if (what == "reader") sections = reader_parse(path, secs);
    else return 2;
    if (sections == 0) secs = seconds_since(t0);
    std::printf("%.4f %ld %zu %ld\n", secs, peak_rss_kib() - base, sections, minor_faults() - faults);
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::string(argv[1]) == "one") return run_one(argv[2], argv[3]);
        const bool keep = argc >= 3 && std::string(argv[1]) == "gen";
        const int tasks = keep ? (argc > 3 ? std::atoi(argv[3]) : 20) : (argc > 1 ? std::atoi(argv[1]) : 20);
        const std::string self = fs::read_symlink("/proc/self/exe").string();

        namespace tg = tesmar::testsupport;
        tg::GeneratedJobOptions o;
        o.tasks = tasks;
        o.testcases_per_task = 1110;
        o.steps_per_testcase = 2;
        o.device_output = false;
        std::size_t expected = 0;
        const fs::path work =
            keep ? fs::path(argv[2]) : fs::temp_directory_path() / ("bench_yaml_reader." + std::to_string(getpid()));
        fs::create_directories(work / "json");
        fs::create_directories(work / "yaml");
        {
            const auto job = tg::make_generated_job(o);
            expected = tg::count_records(job.document);
            tg::write_tree(job, work / "json", {true, false, false});
            tg::write_tree(job, work / "yaml", {false, true, false});
            tg::write_zip(job, work / "json.zip", {true, false, true});
            tg::write_zip(job, work / "yaml.zip", {false, true, true});
        }
        const auto json_size = fs::file_size(work / "json/results.json");
        const auto yaml_size = fs::file_size(work / "yaml/results.yaml");
        std::printf("job: %zu sections; results.json %.1f MB, results.yaml %.1f MB\n", expected, json_size / 1e6,
                    yaml_size / 1e6);
        if (keep) return 0;

        const int runs = 3;
        struct Row {
            const char* label;
            const char* what;
            fs::path path;
        } rows[] = {
            {"JSON floor: RapidJSON SAX, no-op handler", "json-floor", work / "json/results.json"},
            {"JSON reader parse (extracted dir)", "reader", work / "json"},
            {"JSON parse_archive (zip, indexed)", "archive", work / "json.zip"},
            {"YAML floor: libyaml event loop", "yaml-floor", work / "yaml/results.yaml"},
            {"YAML reader parse (extracted dir)", "reader", work / "yaml"},
            {"YAML parse_archive (zip, indexed)", "archive", work / "yaml.zip"},
        };
        std::map<std::string, Figure> figures;
        std::printf("%-44s %10s %12s %10s %12s\n", "measurement (best of 3)", "seconds", "peak MiB", "sections",
                    "page faults");
        for (const auto& r : rows) {
            Figure f = bench::measure({self, "one", r.what, r.path.string()}, true, runs);
            figures[r.label] = f;
            std::printf("%-44s %10.3f %12.1f %10zu %12ld\n", r.label, f.secs, f.kib / 1024.0, f.sections, f.faults);
            if (std::string(r.what) != "json-floor" && std::string(r.what) != "yaml-floor" && f.sections != expected) {
                std::printf("  !! expected %zu sections\n", expected);
            }
        }
        const double jf = figures["JSON floor: RapidJSON SAX, no-op handler"].secs;
        const double yf = figures["YAML floor: libyaml event loop"].secs;
        std::printf("ratio to floor: JSON reader %.2fx (target <= 2.5x), parse_archive %.2fx; "
                    "YAML reader %.2fx (target <= 3x), parse_archive %.2fx\n",
                    figures["JSON reader parse (extracted dir)"].secs / jf,
                    figures["JSON parse_archive (zip, indexed)"].secs / jf,
                    figures["YAML reader parse (extracted dir)"].secs / yf,
                    figures["YAML parse_archive (zip, indexed)"].secs / yf);
        fs::remove_all(work);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_yaml_reader: %s\n", e.what());
        return 1;
    }
}
