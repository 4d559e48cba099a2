// Writes generated job archives:
//   tesmar_jobgen example <zip>            the example archive of `make run`
//   tesmar_jobgen small <zip>              the small test fixture
//   tesmar_jobgen large <zip> [tasks]      a large job (about 5,000 sections per task)
//   tesmar_jobgen tree <kind> <dir>        the same members written into a directory
#include <cstdlib>
#include <iostream>
#include <string>

#include "jobgen.hpp"

namespace tg = tesmar::testsupport;

namespace {

tg::JobFixture make(const std::string& kind, int tasks) {
    if (kind == "example") return tg::make_example_job();
    if (kind == "small") return tg::make_small_job();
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
    std::cerr << "usage: tesmar_jobgen {example|small|large} <zip> [tasks]\n"
                 "       tesmar_jobgen tree {example|small|large} <dir> [tasks]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 3) return usage();
        std::string kind = argv[1];
        if (kind == "tree") {
            if (argc < 4) return usage();
            auto job = make(argv[2], argc > 4 ? std::atoi(argv[4]) : 20);
            tg::write_tree(job, argv[3]);
            return 0;
        }
        auto job = make(kind, argc > 3 ? std::atoi(argv[3]) : 20);
        tg::write_zip(job, argv[2]);
        std::cout << argv[2] << ": " << tg::count_records(job.document) << " sections, "
                  << job.task_logs.size() << " logs\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tesmar_jobgen: " << e.what() << "\n";
        return 1;
    }
}
