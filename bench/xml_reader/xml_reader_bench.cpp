// The report XML reader on the XML report of a generated job (default 20 tasks of 1,250
// testcases with two steps each, about 25,000 sections and 50,000 steps): time of the bare
// load of the document, of building and indexing the tree from it (the part that runs on the
// event loop), of freeing the document, of the reader's whole parse, and the peak resident
// memory of the process (the generator's own job included).
//
//   bench_xml_reader [tasks]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "bench_util.hpp"
#include "jobgen.hpp"
#include "platform/async/async.hpp"
#include "platform/xml/xml.hpp"
#include "tesmar/log/commands/archive.hpp"
#include "tesmar/log/commands/parser/xml_reader/xml_reader.hpp"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using tesmar::log::commands::parser::xml_reader::MovrelXMLResultParser;

using bench::peak_rss_kib;
using bench::seconds_since;

}  // namespace

int main(int argc, char** argv) {
    namespace tg = tesmar::testsupport;
    tg::GeneratedJobOptions options;
    options.tasks = argc > 1 ? std::atoi(argv[1]) : 20;
    options.testcases_per_task = 1250;
    options.steps_per_testcase = 2;
    options.device_output = false;
    auto start = Clock::now();
    const std::string report = tg::report_xml(tg::make_generated_job(options).document);
    std::printf("generated in %.3f s\n", seconds_since(start));

    tesmar::log::commands::archive::Archive archive(fs::path(TESMAR_BENCH_DIR) / "bench-xml-reader.zip");
    {
        std::ofstream out(archive.dir / std::string(tg::REPORT_XML_FILE), std::ios::binary);
        out << report;
    }
    std::printf("report: %.1f MiB, %d tasks\n", static_cast<double>(report.size()) / (1 << 20), options.tasks);

    start = Clock::now();
    std::optional<platform::xml::Document> doc =
        platform::xml::Document::load_file(archive.dir / std::string(tg::REPORT_XML_FILE));
    std::printf("load alone:   %.3f s\n", seconds_since(start));
    {
        // What the loop's thread does during a parse: build the tree and index it.
        MovrelXMLResultParser steps(archive);
        start = Clock::now();
        steps._parse_job_info(*doc);
        steps._parse_job_summary(*doc);
        steps._parse_job(*doc);
        steps.parse();
        std::printf("tree + index: %.3f s (on the loop)\n", seconds_since(start));
    }
    start = Clock::now();
    doc.reset();
    std::printf("free the doc: %.3f s (on a worker)\n", seconds_since(start));

    start = Clock::now();
    MovrelXMLResultParser reader(archive);
    platform::async::run_sync(reader.async_parse());
    std::printf("whole parse:  %.3f s, %zu sections\n", seconds_since(start), reader.sections_dict->size());
    std::printf("peak RSS:     %.1f MiB\n", static_cast<double>(peak_rss_kib()) / 1024.0);
    return 0;
}
