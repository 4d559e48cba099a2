// What big and hostile inputs cost the running viewer (`tesmar logs view`, started here on
// private roots and a private temporary directory):
//
//   parse  An xUnit report whose one suite holds 80,000 properties (about 2.8 MB) and a Robot
//          output with 20,000 top-level suites (about 4 MB): the time until the first request
//          for the result is answered, and the slowest answer of /api/info, asked every 10 ms
//          meanwhile.
//   lines  A section whose log is one line of 200 MB and one whose log is 200 MB of lines:
//          eight concurrent requests of each kind (/executions, /search?q=, /search?kind=errors
//          and /log?limit=100000000 on the long line, /log?limit=100000000 on the lines), with
//          the viewer's peak resident memory for each kind and its time.
//
//   bench_big_inputs [parse] [lines] [--mb N] [--program PATH]
//
// --mb sets the size of the two logs (default 200); --program runs another build of the
// viewer (to compare with an older one).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/temp.hpp"


namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using testsupport::ChildProcess;

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    auto* body = static_cast<std::string*>(out);
    // Only the start of an answer is kept: the bench measures the viewer, not itself.
    if (body->size() < 4096) body->append(data, std::min<std::size_t>(size * n, 4096 - body->size()));
    return size * n;
}

struct Got {
    long status = 0;
    std::string head;  // the first 4 KiB of the body
    double bytes = 0;
};

Got http_get(const std::string& url, long timeout_s = 600) {
    CURL* curl = curl_easy_init();
    Got got;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got.head);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &got.status);
    curl_off_t size = 0;
    curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &size);
    got.bytes = static_cast<double>(size);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) throw std::runtime_error("GET " + url + ": " + curl_easy_strerror(rc));
    return got;
}

// A figure of /proc/<pid>/status in MiB ("VmHWM:", "VmRSS:").
long status_mib(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field)) / 1024;
    return -1;
}

// Resets the process's peak resident memory to its present one.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

void write_zip(const fs::path& zip, const std::vector<std::pair<std::string, fs::path>>& members) {
    int err = 0;
    zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (za == nullptr) throw std::runtime_error("zip_open failed");
    for (const auto& [name, file] : members) {
        zip_source_t* src = zip_source_file(za, file.c_str(), 0, -1);
        const zip_int64_t index = src == nullptr ? -1 : zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE);
        if (index < 0) throw std::runtime_error("zip_file_add failed");
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);  // quick to extract
    }
    if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
}

struct Viewer {
    Viewer(const std::string& program, const fs::path& work, const fs::path& zip)
        : child({program, "logs", "view", zip.string(), "--no-browser", "--host", "127.0.0.1", "--port", "0"},
                ChildProcess::environment_with(
                    {"TMPDIR=" + (work / "tmp").string(), "HOME=" + (work / "home").string(),
                     "TESMAR_CONFIG=" + (work / "config.json").string(), "TESMAR_VENV_PATH=" + (work / "venv").string(),
                     "TESMAR_USER_ARCHIVES_DIRECTORY=" + (work / "user").string()})) {
        base = child.expect(std::regex(R"(View at: \n    (http://[^/\s]+))"));
        rid = Json::parse(http_get(base + "/api/info").head).at("result_id");
    }
    // Ctrl-C first, so that the viewer removes its working directories.
    ~Viewer() { child.interrupt_or_kill(std::chrono::seconds(5)); }
    ChildProcess child;
    std::string base;
    std::string rid;
};

// The first request for a parse of `zip`, with /api/info asked every 10 ms meanwhile.
void parse_case(const std::string& program, const fs::path& work, const std::string& what, const fs::path& zip) {
    Viewer viewer(program, work, zip);
    std::atomic<bool> done{false};
    double slowest = 0;
    int asked = 0;
    std::thread poll([&] {
        while (!done) {
            const auto t = Clock::now();
            http_get(viewer.base + "/api/info");
            slowest = std::max(slowest, seconds_since(t));
            ++asked;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto t = Clock::now();
    const Got got = http_get(viewer.base + "/results/" + viewer.rid);
    const double took = seconds_since(t);
    done = true;
    poll.join();
    std::printf("%-44s parse answered in %7.2f s (status %ld); /api/info: %d answers, slowest %6.1f ms\n",
                what.c_str(), took, got.status, asked, slowest * 1000);
    std::fflush(stdout);
}

void parse_bench(const std::string& program, const fs::path& work) {
    {
        std::string xml = "<testsuites><testsuite name=\"s\"><properties>";
        for (int i = 0; i < 80000; ++i)
            xml += "<property name=\"p" + std::to_string(i) + "\" value=\"v" + std::to_string(i) + "\"/>";
        xml += "</properties><testcase name=\"t\"/></testsuite></testsuites>";
        std::ofstream(work / "xunit.xml", std::ios::binary) << xml;
        write_zip(work / "user" / "xunit.zip", {{"xunit.xml", work / "xunit.xml"}});
        parse_case(program, work, "xUnit, 80,000 properties (" + std::to_string(xml.size() / 1000) + " kB)",
                   work / "user" / "xunit.zip");
    }
    {
        const std::string status =
            "<status status=\"PASS\" starttime=\"20240101 00:00:00.000\" endtime=\"20240101 00:00:01.000\"/>";
        std::string xml = "<robot>";
        for (int i = 0; i < 20000; ++i) {
            const std::string n = std::to_string(i);
            xml += "<suite id=\"s1-s" + n + "\" name=\"Suite " + n + "\" source=\"/tests/suite" + n + ".robot\">" +
                   status + "</suite>";
        }
        xml += "<statistics><total><stat pass=\"20000\" fail=\"0\">All Tests</stat></total><suite>";
        for (int i = 0; i < 20000; ++i)
            xml += "<stat id=\"s1-s" + std::to_string(i) + "\" pass=\"1\" fail=\"0\">Suite " + std::to_string(i) + "</stat>";
        xml += "</suite></statistics></robot>";
        std::ofstream(work / "output.xml", std::ios::binary) << xml;
        write_zip(work / "user" / "robot.zip", {{"output.xml", work / "output.xml"}});
        parse_case(program, work, "Robot, 20,000 top-level suites (" + std::to_string(xml.size() / 1000) + " kB)",
                   work / "user" / "robot.zip");
    }
}

void lines_bench(const std::string& program, const fs::path& work, long mb) {
    const std::size_t size = static_cast<std::size_t>(mb) * 1000 * 1000;
    {
        // One line: words, separators and banner marks, but never a line end.
        std::ofstream out(work / "one.log", std::ios::binary);
        std::string block;
        while (block.size() < 1000 * 1000) block += "1: harbor: 2024-03-05T10:15:06: %SCRIPT-3-ERROR: +++ x: y +++ => FAILED ";
        for (std::size_t w = 0; w < size; w += block.size()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    {
        std::ofstream out(work / "many.log", std::ios::binary);
        std::string block;
        for (int i = 0; block.size() < 1000 * 1000; ++i)
            block += std::to_string(i) + ": harbor: 2024-03-05T10:15:06: %SCRIPT-6-INFO: %[pid=4242][pname=Task-1]: step " +
                     std::to_string(i * 7) + " done\n";
        for (std::size_t w = 0; w < size; w += block.size()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::ofstream(work / "xunit.xml", std::ios::binary)
        << "<testsuites><testsuite name=\"one\"><properties><property name=\"log\" value=\"one.log\"/></properties>"
           "<testcase name=\"t\"/></testsuite><testsuite name=\"many\"><properties><property name=\"log\" "
           "value=\"many.log\"/></properties><testcase name=\"t\"/></testsuite></testsuites>";
    write_zip(work / "user" / "lines.zip",
              {{"xunit.xml", work / "xunit.xml"}, {"one.log", work / "one.log"}, {"many.log", work / "many.log"}});
    fs::remove(work / "one.log");
    fs::remove(work / "many.log");

    struct Kind {
        const char* name;
        std::string path;  // below /results/<rid>/sections/
    };
    const Kind kinds[] = {
        {"/executions (one line)", "1/executions"},
        {"/search?q= (one line)", "1/search?q=needle"},
        {"/search?kind=errors (one line)", "1/search?kind=errors"},
        {"/log?limit=100000000 (one line)", "1/log?limit=100000000"},
        {"/log?limit=100000000 (lines)", "3/log?limit=100000000"},
    };
    // A viewer of its own for each measurement: memory a process once took stays counted in
    // its resident size.
    for (const Kind& kind : kinds) {
        for (int concurrent : {1, 8}) {
            Viewer viewer(program, work, work / "user" / "lines.zip");
            const std::string section = viewer.base + "/results/" + viewer.rid + "/sections/";
            http_get(viewer.base + "/results/" + viewer.rid + "/files");  // extracts the archive
            const long before = status_mib(viewer.child.pid(), "VmRSS:");
            reset_peak(viewer.child.pid());
            std::vector<Got> got(static_cast<std::size_t>(concurrent));
            std::vector<std::thread> clients;
            const auto t = Clock::now();
            for (int i = 0; i < concurrent; ++i)
                clients.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = http_get(section + kind.path); });
            for (auto& c : clients) c.join();
            const double took = seconds_since(t);
            std::printf("%-34s x%d: %6.2f s, peak resident %5ld MiB (%ld before), status %ld, %.1f MB each: %.50s\n",
                        kind.name, concurrent, took, status_mib(viewer.child.pid(), "VmHWM:"), before, got[0].status,
                        got[0].bytes / 1e6, got[0].head.c_str());
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string program = TESMAR_PROGRAM;
        long mb = 200;
        bool parse = false, lines = false;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--mb" && i + 1 < argc) mb = std::atol(argv[++i]);
            else if (a == "--program" && i + 1 < argc) program = argv[++i];
            else if (a == "parse") parse = true;
            else if (a == "lines") lines = true;
        }
        if (!parse && !lines) parse = lines = true;
        curl_global_init(CURL_GLOBAL_DEFAULT);
        const testsupport::TempDir work_dir("tesmar-bench-big");
        const fs::path work = work_dir.path;
        for (const char* sub : {"tmp", "home", "user"}) fs::create_directories(work / sub);
        std::ofstream(work / "config.json") << "{}";
        std::printf("viewer: %s\n", program.c_str());
        if (parse) parse_bench(program, work);
        if (lines) lines_bench(program, work, mb);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_big_inputs: %s\n", e.what());
        return 1;
    }
}
