// The Robot output reader on a generated output.xml of many tests: time of the bare load of
// the file (the floor, document freed) and of the reader's whole parse (load, tree, index;
// the reader kept), best of three.
//
//   bench_robot_reader [tests]   default 20,000 tests (about 100,000 records)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>

#include "bench_util.hpp"
#include "platform/async/async.hpp"
#include "platform/xml/xml.hpp"
#include "robot_job.hpp"
#include "tesmar/log/commands/archive.hpp"
#include "tesmar/log/commands/parser/robot_reader/robot_reader.hpp"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using tesmar::log::commands::archive::Archive;
using tesmar::log::commands::parser::robot_reader::RobotReader;

double best_of_three(const std::function<void()>& fn) {
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        fn();
        best = std::min(best, bench::seconds_since(start));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int tests = argc > 1 ? std::atoi(argv[1]) : 20000;
    const tesmar::testsupport::JobFixture job = tesmar::testsupport::make_robot_job({.tests = tests});
    const std::string& xml = job.files.at("output.xml");

    Archive archive(fs::temp_directory_path() / "no-such-robot-bench.zip");
    const fs::path path = archive.dir / "output.xml";
    std::ofstream(path, std::ios::binary) << xml;

    const double load = best_of_three([&] { (void)platform::xml::Document::load_file(path); });
    std::size_t records = 0;
    std::vector<std::unique_ptr<RobotReader>> kept;  // freed after the timing
    const double parse = best_of_three([&] {
        kept.push_back(std::make_unique<RobotReader>(archive));
        platform::async::run_sync(kept.back()->async_parse());
        records = kept.back()->sections_dict->size();
    });
    std::printf("output.xml: %d tests, %.1f MB, %zu records\n", tests, static_cast<double>(xml.size()) / 1e6, records);
    std::printf("  load only (libxml2)        %8.3f s\n", load);
    std::printf("  reader parse (load + tree) %8.3f s  (%.2f us per record)\n", parse, parse * 1e6 / static_cast<double>(records));
    return 0;
}
