// Writes generated job archives:
//   tesmar_jobgen example <zip>            the example archive of `make run`
//   tesmar_jobgen small <zip>              the small test fixture
//   tesmar_jobgen large <zip> [tasks]      a large job (about 5,000 sections per task)
//   tesmar_jobgen robot <zip> [tests]      a Robot Framework job (output.xml only)
//   tesmar_jobgen tree <kind> <dir>        the same members written into a directory
//   tesmar_jobgen example-set <dir>        one archive of every format and a corrupt zip
//   tesmar_jobgen example-formats          the result formats of the set, comma-separated
//   tesmar_jobgen xunit-small <zip>        the small xUnit report
//   tesmar_jobgen xunit-example <zip>      the example xUnit archive of `make run`
//   tesmar_jobgen xunit <zip> <cases> [cases per suite]
//                                          an xUnit report of any size
#include <cstdlib>
#include <iostream>
#include <string>

#include "examples.hpp"
#include "jobgen.hpp"
#include "robot_job.hpp"
#include "xunitgen.hpp"

namespace tg = tesmar::testsupport;

namespace {

tg::JobFixture make(const std::string& kind, int tasks) {
    if (kind == "example") return tg::make_example_job();
    if (kind == "small") return tg::make_small_job();
    if (kind == "robot") return tg::make_robot_job({.tests = tasks});
    if (kind == "large") {
        tg::GeneratedJobOptions o;
        o.tasks = tasks;
        o.testcases_per_task = 1250;
        o.steps_per_testcase = 2;
        o.device_output = false;
        return tg::make_generated_job(o);
    }
    throw std::invalid_argument("unknown kind: " + kind);
}

int usage() {
    std::cerr << "usage: tesmar_jobgen {example|small|large|robot} <zip> [tasks]\n"
                 "       tesmar_jobgen tree {example|small|large|robot} <dir> [tasks]\n"
                 "       tesmar_jobgen example-set <dir>\n"
                 "       tesmar_jobgen example-formats\n"
                 "       tesmar_jobgen {xunit-small|xunit-example} <zip>\n"
                 "       tesmar_jobgen xunit <zip> <cases> [cases per suite]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 2 && std::string(argv[1]) == "example-formats") {
            const char* sep = "";
            for (const auto& example : tg::example_set()) {
                if (example.result_format.empty()) continue;
                std::cout << sep << example.result_format;
                sep = ",";
            }
            std::cout << "\n";
            return 0;
        }
        if (argc < 3) return usage();
        std::string kind = argv[1];
        if (kind.starts_with("xunit")) {
            tg::XunitArchive report;
            if (kind == "xunit-small") {
                report = tg::make_small_xunit();
            } else if (kind == "xunit-example") {
                report = tg::make_example_xunit();
            } else if (kind == "xunit" && argc > 3) {
                tg::XunitOptions o;
                o.testcases = std::stoul(argv[3]);
                if (argc > 4) o.cases_per_suite = std::stoul(argv[4]);
                if (o.cases_per_suite == 0) return usage();
                report = tg::make_generated_xunit(o);
            } else {
                return usage();
            }
            tg::write_xunit_zip(report, argv[2]);
            std::cout << argv[2] << ": xunit.xml of " << report.xml.size() << " bytes, " << report.files.size()
                      << " other files\n";
            return 0;
        }
        if (kind == "example-set") {
            for (const auto& path : tg::write_example_set(argv[2])) std::cout << path.string() << "\n";
            return 0;
        }
        if (kind == "tree") {
            if (argc < 4) return usage();
            const std::string tree_kind = argv[2];
            auto job = make(tree_kind, argc > 4 ? std::atoi(argv[4]) : 20);
            tg::write_tree(job, argv[3], tree_kind == "robot" ? tg::robot_archive_contents() : tg::ArchiveContents{});
            return 0;
        }
        auto job = make(kind, argc > 3 ? std::atoi(argv[3]) : 20);
        if (kind == "robot") {
            tg::write_zip(job, argv[2], tg::robot_archive_contents());
            std::cout << argv[2] << ": Robot Framework output\n";
            return 0;
        }
        tg::write_zip(job, argv[2]);
        std::cout << argv[2] << ": " << tg::count_records(job.document) << " sections, "
                  << job.task_logs.size() << " logs\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tesmar_jobgen: " << e.what() << "\n";
        return 1;
    }
}
