// Generator of finished job archives in the framework's results format: the job report
// (results.json and results.yaml of the same report), task logs in the task-log line format
// with section byte offsets taken while the log is written, device command executions, a
// health record and a few plain files. Used by the reader tests, the example archive of
// `make run` and the reader benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tesmar::testsupport {

using Json = nlohmann::ordered_json;

// The UTC calendar time of a moment given in microseconds since the epoch.
std::tm utc_of_us(std::int64_t us);

// Health record file name used when the caller gives none.
inline constexpr std::string_view DEFAULT_HEALTH_FILE = "health.json";

// One slice of a task log as the generator wrote it: a section's or processor's own lines.
struct WrittenSlice {
    std::string log_file;
    std::size_t begin = 0;     // byte offset of the slice's first byte
    std::size_t size = 0;      // byte length
    std::string text;          // the bytes, collected line by line while writing
};

// A generated job: the document of the results files and every other member of the archive.
struct JobFixture {
    Json document;                                   // {"version": ..., "report": {...}}
    std::map<std::string, std::string> files;        // member name -> bytes (logs, health, plain files)
    std::vector<std::string> task_logs;              // member names of the task logs
    std::map<std::string, WrittenSlice> slices;      // section `fullid` -> its slice
    std::string health_file = std::string(DEFAULT_HEALTH_FILE);

    std::string results_json() const;                // as the job runner dumps it (ASCII, indented)
    std::string results_yaml() const;                // block YAML; times as plain YAML timestamps
};

// The small test fixture: two tasks, pre and post job plugins, nested sections with processors,
// device command executions, a non-ASCII line and a CRLF line. Its layout is fixed (tests spell
// out its numbering by hand).
JobFixture make_small_job();

struct GeneratedJobOptions {
    int tasks = 6;
    int testcases_per_task = 12;
    int steps_per_testcase = 3;   // each step runs one device command
    bool nested_steps = true;     // every second step gets a child step
    bool device_output = true;    // false: banner lines only, for very large jobs
    std::uint32_t seed = 7;
};

// A job of any size, built from a fixed seed (same options, same bytes).
JobFixture make_generated_job(const GeneratedJobOptions& options);

// The example archive of `make run`: a few hundred sections over several task logs.
JobFixture make_example_job();

// Number of records (plugins, scripts, sections, processors) the reader makes of `document`.
std::size_t count_records(const Json& document);

// Emits a value as block YAML. Text that reads as a date-time with a time of day is written
// plain (a YAML timestamp); every other text is double-quoted.
std::string to_yaml(const Json& value);

// Appends `text` with XML's special characters escaped; a double quote too where `quote`
// (attribute values), left as it is otherwise (element text).
void xml_escape_into(std::string& out, std::string_view text, bool quote = true);
inline std::string xml_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    xml_escape_into(out, text);
    return out;
}

struct ArchiveContents {
    bool results_json = true;
    bool results_yaml = true;
    bool other_files = true;      // task logs, health record, plain files
};

// Writes the job as a zip (libzip, deflate). Throws std::runtime_error on failure.
void write_zip(const JobFixture& job, const std::filesystem::path& zip_path,
               const ArchiveContents& contents = {});

// Writes the same members into a directory.
void write_tree(const JobFixture& job, const std::filesystem::path& dir,
                const ArchiveContents& contents = {});

// Writes arbitrary members (name -> bytes) as a zip.
void write_zip_members(const std::filesystem::path& zip_path,
                       const std::vector<std::pair<std::string, std::string>>& members);

// ---- report XML variant (report_xml.cpp) ----

// The results service's XML report of the same job: its name in the archive, and the text
// ("report" entry of the job document: tasks as testscripts, their sections and steps with
// the same times and log slices).
inline constexpr std::string_view REPORT_XML_FILE = "ResultsDetails.xml";
std::string report_xml(const Json& document);

// The job with the XML report among its files. Write it with REPORT_XML_CONTENTS, so that
// the archive holds no results file of the framework's own format, which a reader prefers.
JobFixture make_report_xml_job(const JobFixture& job);
inline const ArchiveContents REPORT_XML_CONTENTS{false, false, true};

// The example job as a report XML archive at `zip` (the example set's report XML entry).
void write_report_xml_example(const std::filesystem::path& zip);

}  // namespace tesmar::testsupport
