// Generator of xUnit/JUnit report archives: an archive whose only result file is "xunit.xml",
// with the log files its suites name. Used by the xUnit reader's tests, the example archives
// of `make run` and the reader's benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tesmar::testsupport {

struct XunitArchive {
    std::string xml;                                          // the "xunit.xml" member
    std::vector<std::pair<std::string, std::string>> files;  // other members (suite logs)
};

// The small report, checked by hand in the tests: a "testsuites" root with a "time" of 90000 s
// and no count attributes, and two suites.
//   1 "login.LoginTests" (time 65.9 s, timestamp 2026-03-02T09:15:00; properties "script" with
//     leading blanks and arguments, "log" logs/login.log, an empty "submitter", "stop_time";
//     suite system-out and system-err):
//     2 test_valid_password   success, 0.4 s
//     3 test_wrong_password   failure AssertionError "expected 401" with a trace, then system-out
//     4 test_locked_account   error ConnectionError "timed out" with a trace, then system-err
//     5 test_single_sign_on   skipped "needs an identity provider"
//   6 "api.HealthTests" (time 3725 s, timestamp 2026-03-02T09:16:10; properties "log"
//     logs/api.log, "submitter" alice, "stop_time"):
//     7 test_ping             success, 30 s
//     8 test_version          success, with system-out
//     9 test_metrics          failure of type only (no message, no text)
// Job summary: error 1, fail 2, skip 1, pass 3, total 7.
XunitArchive make_small_xunit();

struct XunitOptions {
    std::size_t testcases = 1000;
    std::size_t cases_per_suite = 250;
    double failure_rate = 0.05;   // failures with a message and a 20-line trace
    double stdout_rate = 0.1;     // passing cases with captured output
    std::uint32_t seed = 11;
};

// A report of any size with realistic names, built from a fixed seed (same options, same bytes).
XunitArchive make_generated_xunit(const XunitOptions& options);

// The example xUnit archive of `make run`: a few suites of a few dozen cases.
XunitArchive make_example_xunit();

// Writes "xunit.xml" and the other members as a zip.
void write_xunit_zip(const XunitArchive& report, const std::filesystem::path& zip_path);

}  // namespace tesmar::testsupport
