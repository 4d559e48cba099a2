/*
 * Builds a Robot-style output.xml for one suite of `options.tests` tests and returns it as a job
 * whose only file is that XML, with a null document. A local Writer appends each element to one
 * string and moves a millisecond clock forward on every timestamp it writes. Each test gets a
 * setup keyword, then either a Skip keyword or its run of keywords plus a closing Log keyword,
 * then its own status. Tests take fixed names and a fixed pattern of failures and skips, and the
 * pass, fail and skip counts feed the suite status and the statistics block.
 * `robot_archive_contents` leaves out both results files, so an archive written with it holds only
 * the plain files.
 */
#include "robot_job.hpp"

#include <cstdio>
#include <ctime>

namespace tesmar::testsupport {
namespace {

// A Robot time, "20240511 22:00:00.125", for milliseconds since the epoch.
std::string robot_time(std::int64_t ms) {
    // Whole seconds come from truncating division, and the milliseconds are added back from `ms %
    // 1000`, so 1715464800125 gives "... 22:00:00.125". gmtime_r gives UTC and leaves no shared
    // static state.
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y%m%d %H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms % 1000));
    return out;
}

// Every tick moves `now_ms` forward by its argument before it formats, so timestamps grow in
// writing order: a message takes 7 ms and a status end time takes 3 ms.
struct Writer {
    std::string xml;
    std::int64_t now_ms = 1715464800000;  // 2024-05-11 22:00:00 UTC

    std::string tick(std::int64_t ms) {
        now_ms += ms;
        return robot_time(now_ms);
    }
    void msg(const std::string& level, const std::string& text) {
        xml += "<msg timestamp=\"" + tick(7) + "\" level=\"" + level + "\">" + xml_escaped(text) + "</msg>\n";
    }
    // The caller captures the start time before writing the body, and the end time is a fresh
    // tick, so endtime always lies after starttime. An empty message gives a self-closing status
    // element.
    void status(const std::string& result, const std::string& start, const std::string& message = {}) {
        xml += "<status status=\"" + result + "\" starttime=\"" + start + "\" endtime=\"" + tick(3) + "\"";
        xml += message.empty() ? "/>\n" : ">" + xml_escaped(message) + "</status>\n";
    }
    // Closes a keyword the caller has already opened with "<kw ...>", and writes the status inside
    // it first.
    void end_kw(const std::string& result, const std::string& start, const std::string& message = {}) {
        status(result, start, message);
        xml += "</kw>\n";
    }
};

const char* const kTests[] = {"Browse Catalogue", "Add Item To Cart", "Pay With Expired Card", "Pay With Voucher",
                              "Checkout As Guest", "Change Delivery Address", "Cancel Order", "Track Parcel"};
const char* const kKeywords[] = {"Search Product", "Open Product Page", "Add To Cart", "Cart Should Contain",
                                 "Go To Checkout", "Submit Order"};

}  // namespace

ArchiveContents robot_archive_contents() {
    ArchiveContents c;
    c.results_json = false;
    c.results_yaml = false;
    return c;
}

JobFixture make_robot_job(const RobotJobOptions& options) {
    Writer w;
    w.xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<robot generator=\"Robot 6.1.1 (Python 3.11.2 on linux)\" generated=\"" + robot_time(w.now_ms - 500) +
            "\" rpa=\"false\" schemaversion=\"4\">\n"
            "<suite id=\"s1\" name=\"Web Shop Acceptance\" source=\"/srv/robot/webshop/web_shop_acceptance.robot\">\n";
    // tick(0) reads the clock without moving it, so the suite starts at the same moment the
    // header's generated time counts back from.
    const std::string suite_start = w.tick(0);
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    const int n_tests = options.tests;
    for (int t = 0; t < n_tests; ++t) {
        // Names repeat every eight tests, and from the ninth test on they carry a round number:
        // t=8 gives "Browse Catalogue 2" and t=17 gives "Add Item To Cart 3".
        const std::string name = std::string(kTests[t % 8]) + (t >= 8 ? " " + std::to_string(t / 8 + 1) : "");
        // The two cases never overlap. Of tests 0 to 9, tests 2 and 7 fail and tests 3 and 8 skip,
        // and every other test passes.
        const bool fails = t % 5 == 2;
        const bool skips = t % 5 == 3;
        const std::string test_start = w.tick(11);
        w.xml += "<test id=\"s1-t" + std::to_string(t + 1) + "\" name=\"" + xml_escaped(name) + "\" line=\"" +
                 std::to_string(10 + 8 * t) + "\">\n";

        std::string start = w.tick(1);
        w.xml += "<kw name=\"Open Shop Session\" library=\"webshop\" type=\"SETUP\">\n<arg>guest</arg>\n"
                 "<doc>Opens a fresh shop session for the given user.</doc>\n";
        w.msg("INFO", "session " + std::to_string(4100 + t) + " opened for guest");
        w.end_kw("PASS", start);

        // A skipped test has only the setup and a Skip keyword. `continue` passes over the keyword
        // loop, the Log keyword and the pass and fail counters.
        if (skips) {
            start = w.tick(1);
            w.xml += "<kw name=\"Skip\" library=\"BuiltIn\">\n<arg>vouchers are not ready</arg>\n"
                     "<doc>Skips the rest of the current test.</doc>\n";
            w.msg("SKIP", "vouchers are not ready");
            w.end_kw("SKIP", start);
            w.xml += "<doc>Pays with a voucher code.</doc>\n<tag>payment</tag>\n";
            w.status("SKIP", test_start, "vouchers are not ready");
            w.xml += "</test>\n";
            ++skipped;
            continue;
        }
        for (int k = 0; k < options.keywords_per_test; ++k) {
            // Only the last keyword of a failing test fails. When `keywords_per_test` is 0 no
            // keyword fails, yet the test still gets a FAIL status below.
            const bool last = k + 1 == options.keywords_per_test;
            // Adding t rotates the starting keyword from test to test, so t=1, k=0 opens with
            // "Open Product Page".
            const std::string kw = kKeywords[(t + k) % 6];
            start = w.tick(2);
            // The keyword name comes unescaped from the fixed table, and the doc text already
            // contains a literal "&amp;" entity.
            w.xml += "<kw name=\"" + kw + "\" library=\"webshop\">\n<arg>item-" + std::to_string(k + 1) + "</arg>\n"
                     "<doc>" + kw + " in the web shop &amp; check the page.</doc>\n";
            w.msg("INFO", kw + ": item-" + std::to_string(k + 1));
            // The embedded newlines stay inside the msg element, which gives messages that span
            // several lines.
            w.msg("DEBUG", "page state:\n  title: Web Shop\n  items: " + std::to_string(k + 1));
            if (fails && last) {
                w.msg("FAIL", "card expired <4111-xxxx>");
                w.end_kw("FAIL", start, "card expired <4111-xxxx>");
            } else {
                w.end_kw("PASS", start);
            }
        }
        start = w.tick(1);
        w.xml += "<kw name=\"Log\" library=\"BuiltIn\">\n<arg>done</arg>\n";
        w.msg("INFO", "done");
        w.end_kw("PASS", start);
        w.xml += "<doc>" + xml_escaped(name) + " as a guest user.</doc>\n<tag>smoke</tag>\n";
        if (fails) {
            w.status("FAIL", test_start, "card expired <4111-xxxx>");
            ++failed;
        } else {
            w.status("PASS", test_start);
            ++passed;
        }
        w.xml += "</test>\n";
    }
    w.xml += "<doc>Acceptance tests of the web shop.</doc>\n";
    // The suite fails as soon as any test failed, while skipped tests leave it PASS.
    w.status(failed > 0 ? "FAIL" : "PASS", suite_start);
    // One attribute string serves the total, the "smoke" tag and the suite rows, so all three rows
    // show the same numbers.
    const std::string counts = "pass=\"" + std::to_string(passed) + "\" fail=\"" + std::to_string(failed) +
                               "\" skip=\"" + std::to_string(skipped) + "\"";
    w.xml += "</suite>\n<statistics>\n<total>\n<stat " + counts + ">All Tests</stat>\n</total>\n<tag>\n<stat " + counts +
             ">smoke</stat>\n</tag>\n<suite>\n<stat " + counts +
             " id=\"s1\" name=\"Web Shop Acceptance\">Web Shop Acceptance</stat>\n</suite>\n</statistics>\n"
             "<errors>\n</errors>\n</robot>\n";

    JobFixture job;
    // With a null document, the caller has no results files to write, and output.xml is the only
    // member that carries the job.
    job.document = nullptr;
    job.files["output.xml"] = std::move(w.xml);
    return job;
}

}  // namespace tesmar::testsupport
