/*
 * Builds the example archive set. Each entry pairs a file name and the result format the viewer
 * should report with a writer function, and write_example_set runs the writers in list order into
 * one directory. After each write it stamps the file's modification time, starting at the current
 * time and stepping back sixty seconds per entry, so list order and newest-first order agree. Two
 * entries use local writers: a truncated copy of a real job zip, and a zip that holds only the
 * health file.
 */
#include "examples.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <fstream>
#include <stdexcept>

#include "device_clean.hpp"
#include "jobgen.hpp"
#include "robot_job.hpp"
#include "xunitgen.hpp"

namespace tesmar::testsupport {
namespace {

namespace fs = std::filesystem;

// The first bytes of a real archive: a zip that starts well and then breaks off.
void write_corrupt_zip(const fs::path& path) {
    // The full archive goes to a sibling temporary path, is read back whole, and is removed before
    // the truncated copy is written over `path`.
    const fs::path whole = path.string() + ".whole";
    write_zip(make_small_job(), whole);
    std::string bytes;
    {
        std::ifstream in(whole, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    fs::remove(whole);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Keeps the first third of the bytes, rounded down by integer division, so the end of the
    // archive is missing.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 3));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Only the file that selects the raw reader.
void write_raw_only_zip(const fs::path& path) {
    write_zip_members(path, {{std::string(DEFAULT_HEALTH_FILE),
                              "{\n  \"version\": 1,\n  \"status\": \"healthy\",\n  \"checks\": []\n}"}});
}

void set_mtime(const fs::path& path, std::time_t when) {
    struct utimbuf times {when, when};
    // utime sets the access and modification times to the same value; a nonzero return becomes a
    // std::runtime_error naming the path.
    if (::utime(path.c_str(), &times) != 0) throw std::runtime_error("cannot set the time of " + path.string());
}

}  // namespace

const std::vector<ExampleArchive>& example_set() {
    static const std::vector<ExampleArchive> set = {
        {"job-results.zip", "yaml", [](const fs::path& p) { write_zip(make_example_job(), p); }},
        {"xunit.zip", "xunit", [](const fs::path& p) { write_xunit_zip(make_example_xunit(), p); }},
        {"report-xml.zip", "movrel", write_report_xml_example},
        {"robot.zip", "robot", [](const fs::path& p) { write_zip(make_robot_job(), p, robot_archive_contents()); }},
        {"device-clean.zip", "florrin", [](const fs::path& p) { write_device_clean_zip(make_device_clean_job(), p); }},
        {"raw-only.zip", "raw", write_raw_only_zip},
        {"corrupt.zip", "", write_corrupt_zip},
    };
    return set;
}

std::vector<fs::path> write_example_set(const fs::path& dir) {
    fs::create_directories(dir);
    std::vector<fs::path> paths;
    const std::time_t now = std::time(nullptr);
    // With the seven entries listed, the first file gets `now` and the last gets `now` minus 360
    // seconds.
    std::time_t when = now;
    for (const auto& example : example_set()) {
        const fs::path path = dir / example.file_name;
        example.write(path);
        set_mtime(path, when);
        when -= 60;
        paths.push_back(path);
    }
    return paths;
}

}  // namespace tesmar::testsupport
