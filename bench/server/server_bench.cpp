// Throughput and latency of the running viewer under wrk, beside nginx serving static files of
// the same sizes as the ceiling one machine reaches.
//
//   bench_server [archive.zip]
//
// Starts `tesmar logs view <archive> --no-browser --port 0` on private roots and a private
// temporary directory, picks the section with the largest log, and runs wrk against the
// section-log route (its first page, up to 64 KiB) and the result list; then serves files of
// the answers' sizes from nginx and runs wrk against them. Needs wrk and nginx (Debian
// packages "wrk", "nginx-light"). WRK_DURATION, WRK_THREADS and WRK_CONNECTIONS change the
// load (default 10s, 2, 32).
//
// nginx runs as one process without a master (so it needs no other user's rights), the
// counterpart of the viewer's one event loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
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

// An unset or empty variable gives the fallback, so WRK_THREADS="" counts as not set.
std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

std::optional<std::string> find_program(const std::string& name, const std::vector<std::string>& extra) {
    std::vector<std::string> dirs;
    std::string path = env_or("PATH", "/usr/bin:/bin");
    // Splits PATH on ':'. For "/usr/bin:/bin" this gives "/usr/bin", then "/bin", which is taken
    // once find returns npos.
    for (std::size_t start = 0;;) {
        std::size_t colon = path.find(':', start);
        dirs.push_back(path.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    dirs.insert(dirs.end(), extra.begin(), extra.end());
    // Directories from PATH are tried before the extra ones, and the first executable candidate
    // wins.
    for (const auto& dir : dirs) {
        fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

// Binding to port 0 makes the kernel choose a free loopback port. getsockname reads it back and
// the socket is closed, so nginx can bind that number.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

using testsupport::ChildProcess;

// This is the libcurl write callback. It appends size*n bytes to the std::string given as
// CURLOPT_WRITEDATA and returns the same count, so the transfer continues.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Each call uses its own easy handle. It throws unless the transfer succeeded with status 200, and
// the message shows status 0 when no response arrived.
std::string http_get(const std::string& url) {
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || status != 200) throw std::runtime_error("GET " + url + " failed (" + std::to_string(status) + ")");
    return body;
}

// The fields keep wrk's own text with units. "?" marks a value absent from the output, and errors
// stays empty when wrk reported none.
struct WrkResult {
    std::string requests_per_second = "?";
    std::string latency_avg = "?", latency_max = "?", p50 = "?", p99 = "?";
    std::string errors;
};

WrkResult run_wrk(const std::string& wrk, const std::string& url) {
    ChildProcess child({wrk, "-t", env_or("WRK_THREADS", "2"), "-c", env_or("WRK_CONNECTIONS", "32"), "-d",
                        env_or("WRK_DURATION", "10s"), "--latency", url});
    // Waits up to an hour for wrk to exit; its whole output is parsed after that.
    child.finish(std::chrono::hours(1));
    const std::string out = child.output();
    WrkResult r;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.requests_per_second = m[1];
    // wrk's Latency row lists Avg, Stdev and Max. The first and third captures are kept and Stdev
    // is skipped.
    if (std::regex_search(out, m, std::regex(R"(Latency\s+(\S+)\s+(\S+)\s+(\S+))"))) {
        r.latency_avg = m[1];
        r.latency_max = m[3];
    }
    // The percentiles come from the distribution table that --latency adds. The leading \s anchors
    // "50%" at the start of a field.
    if (std::regex_search(out, m, std::regex(R"(\s50%\s+(\S+))"))) r.p50 = m[1];
    if (std::regex_search(out, m, std::regex(R"(\s99%\s+(\S+))"))) r.p99 = m[1];
    if (std::regex_search(out, m, std::regex(R"((Non-2xx or 3xx responses: \d+|Socket errors:[^\n]*))"))) r.errors = m[1];
    // With no Requests/sec line, wrk's raw output goes to stderr so the failure can be read.
    if (r.requests_per_second == "?") std::cerr << out;
    return r;
}

void report(const std::string& what, std::size_t bytes, const WrkResult& r) {
    std::printf("%-46s %7zu B %12s req/s  avg %9s  p50 %9s  p99 %9s  max %9s  %s\n", what.c_str(), bytes,
                r.requests_per_second.c_str(), r.latency_avg.c_str(), r.p50.c_str(), r.p99.c_str(),
                r.latency_max.c_str(), r.errors.c_str());
    // Flushing after each row lets it show while the next wrk run is going, even when stdout is a
    // pipe.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string archive = argc > 1 ? argv[1] : TESMAR_EXAMPLE_ARCHIVE;
        const std::optional<std::string> wrk = find_program("wrk", {});
        const std::optional<std::string> nginx = find_program("nginx", {"/usr/sbin", "/usr/local/sbin"});
        // Missing tools skip the benchmark with exit status 0 instead of failing.
        if (!wrk || !nginx) {
            std::cerr << "bench_server needs wrk and nginx (Debian packages wrk and nginx-light); skipped\n";
            return 0;
        }
        // This must run before http_get makes its first easy handle.
        curl_global_init(CURL_GLOBAL_DEFAULT);

        const testsupport::TempDir work_dir("tesmar-bench-server");
        const fs::path work = work_dir.path;
        // tmp and home become the viewer's TMPDIR and HOME, www is nginx's document root, and
        // nginx holds its prefix, configuration, logs and temporary files.
        for (const char* sub : {"tmp", "home", "www", "nginx"}) fs::create_directories(work / sub);
        std::ofstream(work / "config.json") << "{}";

        // The environment points temp, home, config, venv and user archives into the work
        // directory, and port 0 leaves the port to the viewer.
        ChildProcess viewer({TESMAR_PROGRAM, "logs", "view", fs::absolute(archive).string(), "--no-browser", "--host",
                             "127.0.0.1", "--port", "0"},
                            ChildProcess::environment_with({"TMPDIR=" + (work / "tmp").string(),
                                                            "HOME=" + (work / "home").string(),
                                                            "TESMAR_CONFIG=" + (work / "config.json").string(),
                                                            "TESMAR_VENV_PATH=" + (work / "venv").string(),
                                                            "TESMAR_USER_ARCHIVES_DIRECTORY=" + (work / "user").string()}));
        // expect waits for the viewer's announcement. The captured group is scheme, host and port
        // without a path, which is used as the base of every route.
        const std::string base = viewer.expect(std::regex(R"(View at: \n    (http://[^/\s]+))"));
        const Json info = Json::parse(http_get(base + "/api/info"));
        const std::string rid = info.at("result_id");

        // The section with the largest log, and the one whose log is nearest 3 KB.
        std::string sid, small_sid;
        // Starting at -1 means the first section with a log_size of 0 or more becomes the largest.
        // A section without log_size defaults to -1 and is never picked, and ties keep the earlier
        // section.
        long long largest = -1, small_size = -1;
        const Json scripts = Json::parse(http_get(base + "/results/" + rid + "/scripts"));
        for (const auto& script : scripts) {
            const Json sections = Json::parse(
                http_get(base + "/results/" + rid + "/scripts/" + std::to_string(script.at("index").get<int>()) + "/sections"));
            for (const auto& s : sections) {
                const long long size = s.value("log_size", -1LL);
                if (size > largest) {
                    largest = size;
                    sid = s.at("id");
                }
                // Sizes 0 and below are skipped. For example, between sizes 2500 and 3600 the
                // first is kept, since |2500-3000| = 500 is less than |3600-3000| = 600.
                if (size > 0 && (small_size < 0 || std::llabs(size - 3000) < std::llabs(small_size - 3000))) {
                    small_size = size;
                    small_sid = s.at("id");
                }
            }
        }
        struct Target {
            std::string name;
            std::string path;
        };
        const std::vector<Target> targets = {
            {"section log (first page)", "/results/" + rid + "/sections/" + sid + "/log?offset=0&limit=65536"},
            {"result list", "/results?offset=0&limit=10"},
            {"section lines (a " + std::to_string(small_size) + "-character section)",
             "/results/" + rid + "/sections/" + small_sid + "/lines?offset=0&limit=500"},
        };

        std::printf("archive %s, section %s (log_size %lld); wrk -t%s -c%s -d%s\n", archive.c_str(), sid.c_str(),
                    largest, env_or("WRK_THREADS", "2").c_str(), env_or("WRK_CONNECTIONS", "32").c_str(),
                    env_or("WRK_DURATION", "10s").c_str());
        // Each answer is fetched once and written as answerN.json, so nginx serves the same bytes
        // at the same size as the matching viewer route.
        std::vector<std::size_t> sizes;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const std::string body = http_get(base + targets[i].path);
            sizes.push_back(body.size());
            std::ofstream(work / "www" / ("answer" + std::to_string(i) + ".json"), std::ios::binary) << body;
        }

        const int port = free_port();
        const fs::path conf = work / "nginx" / "nginx.conf";
        // master_process off and daemon off keep nginx one foreground process that ChildProcess
        // can signal and wait for. The pid file, error log and temp paths all sit in the work
        // directory, and the high keepalive_requests keeps wrk's connections open.
        std::ofstream(conf) << "master_process off;\ndaemon off;\npid " << (work / "nginx" / "nginx.pid").string()
                            << ";\nerror_log " << (work / "nginx" / "error.log").string()
                            << ";\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
                            << "  client_body_temp_path " << (work / "nginx").string() << ";\n"
                            << "  proxy_temp_path " << (work / "nginx").string() << ";\n"
                            << "  fastcgi_temp_path " << (work / "nginx").string() << ";\n"
                            << "  uwsgi_temp_path " << (work / "nginx").string() << ";\n"
                            << "  scgi_temp_path " << (work / "nginx").string() << ";\n"
                            << "  default_type application/json;\n  sendfile on;\n  keepalive_requests 1000000;\n"
                            << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << (work / "www").string()
                            << ";\n  }\n}\n";
        ChildProcess server({*nginx, "-e", (work / "nginx" / "error.log").string(), "-p", (work / "nginx").string(), "-c",
                      conf.string()});
        const std::string nginx_base = "http://127.0.0.1:" + std::to_string(port);
        // Polls answer0.json every 50 ms until nginx answers. After the 102nd failure (about 5 s)
        // it stops nginx and throws with nginx's output.
        for (int tries = 0;; ++tries) {
            try {
                http_get(nginx_base + "/answer0.json");
                break;
            } catch (const std::exception&) {
                if (tries > 100) {
                    server.send(SIGTERM);
                    server.finish();
                    throw std::runtime_error("nginx did not start: " + server.output());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        // Each route right beside nginx serving the same bytes, so that both see the machine
        // in the same state; the ratio is the viewer's rate over nginx's.
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const WrkResult ours = run_wrk(*wrk, base + targets[i].path);
            const WrkResult floor = run_wrk(*wrk, nginx_base + "/answer" + std::to_string(i) + ".json");
            report("viewer: " + targets[i].name, sizes[i], ours);
            report("nginx: file sized as " + targets[i].name, sizes[i], floor);
            // atof gives 0 for "?", so the ratio is printed only when nginx's rate parsed as
            // positive.
            const double a = std::atof(ours.requests_per_second.c_str());
            const double b = std::atof(floor.requests_per_second.c_str());
            if (b > 0) std::printf("  ratio %.2fx\n", a / b);
        }
        // The viewer gets SIGINT and nginx gets SIGQUIT, nginx's graceful shutdown; finish waits
        // for each to exit.
        viewer.send(SIGINT);
        viewer.finish();
        server.send(SIGQUIT);
        server.finish();
        return 0;
    } catch (const std::exception& e) {
        // Any failure above, including a failed GET or nginx not starting, ends the run with
        // status 1.
        std::cerr << "bench_server: " << e.what() << "\n";
        return 1;
    }
}
