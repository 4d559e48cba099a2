/*
 * Builds xUnit/JUnit report text in memory and zips it. The report is either a fixed hand-written
 * one with two suites and their log files, or a generated one of any size. make_generated_xunit
 * appends suites of up to cases_per_suite cases to one string. It draws every name, time and
 * outcome from one mt19937 seeded from the options, so equal options give equal bytes only while
 * the order of random draws stays the same. Each generated suite names a log file in its "log"
 * property and gets a matching member in files; write_xunit_zip then puts the XML first as
 * "xunit.xml" and passes everything to write_zip_members.
 */
#include "xunitgen.hpp"

#include <cstdio>
#include <random>
#include <stdexcept>

#include "jobgen.hpp"

namespace tesmar::testsupport {

namespace {

// Returns one attribute with its leading blank, e.g. attr("time", "1.5") gives ` time="1.5"`, so
// calls can be chained straight after an element name; the value goes through xml_escape_into with
// its flag set to true, while the trace text below passes false.
std::string attr(std::string_view name, std::string_view value) {
    std::string out = " ";
    out += name;
    out += "=\"";
    xml_escape_into(out, value, true);
    out += '"';
    return out;
}

}  // namespace

// The bytes are a fixed literal so tests can compare parsed values with the listing in the header;
// the two members match the "log" properties of the two suites, while the script path named in the
// first suite is not added.
XunitArchive make_small_xunit() {
    XunitArchive a;
    a.xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- nightly run of the web shop's tests -->
<testsuites name="nightly" time="90000">
  <testsuite name="login.LoginTests" package="shop" timestamp="2026-03-02T09:15:00" time="65.9" tests="4">
    <properties>
      <property name="script" value="  /data/tests/login.py --retries 2 -k smoke"/>
      <property name="log" value="logs/login.log"/>
      <property name="submitter" value=""/>
      <property name="stop_time" value="2026-03-02T09:16:05"/>
    </properties>
    <testcase classname="login.LoginTests" name="test_valid_password" time="0.4"/>
    <testcase classname="login.LoginTests" name="test_wrong_password" time="12.0">
      <failure type="AssertionError" message="expected 401"><![CDATA[Traceback (most recent call last):
  File "/data/tests/login.py", line 42, in test_wrong_password
    assert response.status == 401
AssertionError: expected 401]]></failure>
      <system-out>
        POST /login -&gt; 200
      </system-out>
    </testcase>
    <testcase classname="login.LoginTests" name="test_locked_account" time="20">
      <error type="ConnectionError" message="timed out">File "&lt;string&gt;", line 1: socket read &amp; retry</error>
      <system-err>connection reset by peer</system-err>
    </testcase>
    <testcase classname="login.LoginTests" name="test_single_sign_on" time="0">
      <skipped message="needs an identity provider"/>
    </testcase>
    <system-out>
      suite set-up done
    </system-out>
    <system-err>deprecated option -k</system-err>
  </testsuite>
  <testsuite name="api.HealthTests" timestamp="2026-03-02T09:16:10" time="3725">
    <properties>
      <property name="log" value="logs/api.log"/>
      <property name="submitter" value="alice"/>
      <property name="stop_time" value="2026-03-02T10:18:15"/>
    </properties>
    <testcase classname="api.HealthTests" name="test_ping" time="30"/>
    <testcase classname="" name="test_version" time="1.5">
      <system-out>version 4.2.0</system-out>
    </testcase>
    <testcase classname="api.HealthTests" name="test_metrics" time="2">
      <failure type="KeyError"/>
    </testcase>
  </testsuite>
</testsuites>
)";
    a.files.emplace_back("logs/login.log",
                         "09:15:00 login suite starts\n09:15:01 test_valid_password ok\n09:15:13 test_wrong_password FAILED\n");
    a.files.emplace_back("logs/api.log", "09:16:10 api suite starts\n09:16:40 test_ping ok\n");
    return a;
}

XunitArchive make_generated_xunit(const XunitOptions& o) {
    static const char* const areas[] = {"payments", "orders", "catalog", "accounts", "shipping", "search", "billing",
                                        "inventory", "reviews", "gateway"};
    static const char* const kinds[] = {"Service", "Repository", "Controller", "Client", "Validator", "Mapper"};
    static const char* const verbs[] = {"creates", "rejects", "updates", "deletes", "lists", "retries", "caches",
                                        "validates", "refunds", "exports"};
    static const char* const objects[] = {"empty_basket", "partial_refund", "expired_token", "large_order",
                                          "unicode_name", "duplicate_request", "missing_address", "zero_amount",
                                          "concurrent_update", "slow_backend"};
    // One generator feeds every draw: adding, removing or reordering a pick or chance call shifts
    // all later values and changes the output for a given seed.
    std::mt19937 rng(o.seed);
    auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // chance(p) consumes one draw from [0, 1) and is true with probability p: p of 0 never hits
    // and p of 1 always does.
    auto chance = [&rng](double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p; };

    XunitArchive a;
    std::string& x = a.xml;
    // About 260 bytes per case plus room for the root; this is only a capacity hint, and failure
    // traces simply grow the string past it.
    x.reserve(o.testcases * 260 + 1024);
    x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"generated\">\n";
    char buf[256];
    std::size_t done = 0;
    std::size_t suite_no = 0;
    // Splits the cases into suites of cases_per_suite, the last suite taking the rest: 70 cases
    // with 30 per suite give suites of 30, 30 and 10; zero cases give an empty root.
    while (done < o.testcases) {
        const std::size_t n = std::min(o.cases_per_suite, o.testcases - done);
        // Areas cycle by suite number, so suite 10 reuses the first area; the suite number
        // appended to the class and log names keeps them distinct.
        const std::string area = areas[suite_no % std::size(areas)];
        const std::string cls = "com.example." + area + "." + kinds[pick(std::size(kinds))] + "Test" +
                                std::to_string(suite_no);
        const std::string log = "logs/" + area + "_" + std::to_string(suite_no) + ".log";
        // All timestamp fields except the seconds come from the suite number: suite 61 gets day 6
        // (1 + 61 % 28), hour 1 (61 / 60 % 24) and minute 1 (61 % 60).
        std::snprintf(buf, sizeof buf, "2026-03-%02zuT%02zu:%02zu:%02zu", 1 + suite_no % 28, suite_no / 60 % 24,
                      suite_no % 60, pick(60));
        // Suite time is 30.0 to 4029.9 s: 30 plus a whole part below 4000, then one random decimal
        // digit.
        x += "  <testsuite" + attr("name", cls) + attr("timestamp", buf) +
             attr("time", std::to_string(30 + pick(4000)) + "." + std::to_string(pick(10))) + ">\n";
        x += "    <properties>\n      <property" + attr("name", "script") +
             attr("value", "/srv/tests/" + area + "/test_" + std::to_string(suite_no) + ".py --junit") +
             "/>\n      <property" + attr("name", "log") + attr("value", log) + "/>\n    </properties>\n";
        for (std::size_t i = 0; i < n; ++i) {
            // The trailing index keeps method names unique within a suite even when the same verb
            // and object are drawn twice.
            const std::string method = std::string("test_") + verbs[pick(std::size(verbs))] + "_" +
                                       objects[pick(std::size(objects))] + "_" + std::to_string(i);
            // Case time ranges from 0.000 to 4.999 s.
            std::snprintf(buf, sizeof buf, "%zu.%03zu", pick(5), pick(1000));
            x += "    <testcase" + attr("classname", cls) + attr("name", method) + attr("time", buf);
            // Each case gets at most one of a failure or captured output. Output is drawn only for
            // cases that did not fail, so its share is (1 - failure_rate) * stdout_rate, e.g. 0.95
            // * 0.1 = 0.095 with the defaults.
            if (chance(o.failure_rate)) {
                x += ">\n      <failure type=\"AssertionError\" message=\"expected status 200 but got 503\">";
                std::string trace = "Traceback (most recent call last):\n";
                // The trace is a header line, 19 frame lines and the closing assertion line,
                // escaped as element text.
                for (int line = 0; line < 19; ++line) {
                    std::snprintf(buf, sizeof buf, "  File \"/srv/tests/%s/helpers_%d.py\", line %zu, in step_%d\n",
                                  area.c_str(), line, 10 + pick(900), line);
                    trace += buf;
                }
                trace += "AssertionError: expected status 200 but got 503";
                xml_escape_into(x, trace, false);
                x += "</failure>\n    </testcase>\n";
            } else if (chance(o.stdout_rate)) {
                // The request id is one more draw from the same generator, so it also stays fixed
                // for a seed.
                x += ">\n      <system-out>request id " + std::to_string(rng()) +
                     "\nresponse in 12 ms\n</system-out>\n    </testcase>\n";
            } else {
                x += "/>\n";
            }
        }
        x += "  </testsuite>\n";
        // Every suite, including a short last one, adds exactly one log member, named as in its
        // "log" property.
        a.files.emplace_back(log, "suite " + cls + " ran " + std::to_string(n) + " cases\n");
        done += n;
        ++suite_no;
    }
    x += "</testsuites>\n";
    return a;
}

XunitArchive make_example_xunit() {
    XunitOptions o;
    // 120 cases in suites of 30 give four suites and four log files; the seed keeps its default.
    o.testcases = 120;
    o.cases_per_suite = 30;
    o.failure_rate = 0.1;
    o.stdout_rate = 0.2;
    return make_generated_xunit(o);
}

// The report goes first as "xunit.xml", then the logs in their order. The members are copied, and
// a log also named "xunit.xml" would replace the report, because write_zip_members adds with
// overwrite.
void write_xunit_zip(const XunitArchive& report, const std::filesystem::path& zip_path) {
    std::vector<std::pair<std::string, std::string>> members;
    members.reserve(report.files.size() + 1);
    members.emplace_back("xunit.xml", report.xml);
    for (const auto& f : report.files) members.push_back(f);
    write_zip_members(zip_path, members);
}

}  // namespace tesmar::testsupport
