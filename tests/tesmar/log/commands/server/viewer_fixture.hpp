// Test support for the viewer's tests: private archive roots and configuration made at test
// time, job archives from the generator, an HTTP client, and a web application served in a
// thread (stopped with a real SIGINT, as a user stops the viewer).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobgen.hpp"
#include "support/files.hpp"
#include "support/temp.hpp"
#include "platform/web/web.hpp"
#include "tesmar/configuration/configuration.hpp"

namespace viewer_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testsupport::EnvVar;
using testsupport::TempDir;



using testsupport::write_file;

// Sets a path's modification time (seconds since the epoch).
inline void set_mtime(const fs::path& path, double seconds) {
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = static_cast<long>((seconds - static_cast<double>(times[0].tv_sec)) * 1e9);
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("utimensat failed: " + path.string());
    }
}

// The generator's small job: its report, task logs and the slice of every section.
inline const tesmar::testsupport::JobFixture& small_job() {
    static const tesmar::testsupport::JobFixture job = tesmar::testsupport::make_small_job();
    return job;
}

// A finished job's archive (the small job) at `path`.
inline void write_job_zip(const fs::path& path, double mtime = 0) {
    fs::create_directories(path.parent_path());
    tesmar::testsupport::write_zip(small_job(), path);
    if (mtime > 0) set_mtime(path, mtime);
}

// A zip that no reader can parse: it holds no result file.
inline void write_unparsable_zip(const fs::path& path, double mtime = 0) {
    fs::create_directories(path.parent_path());
    tesmar::testsupport::write_zip_members(path, {{"notes.txt", "nothing to see\n"}});
    if (mtime > 0) set_mtime(path, mtime);
}

// The viewer's roots and configuration, private to one test: the shared root
// (<venv>/users/tester/<word>), the user root (<user>/<word>) and a configuration file.
class Roots {
public:
    explicit Roots(const Json& config = Json::object())
        : venv_env_("TESMAR_VENV_PATH", (dir_.path / "venv").string()),
          user_env_("TESMAR_USER_ARCHIVES_DIRECTORY", (dir_.path / "user").string()),
          login_env_("LOGNAME", std::string("tester")) {
        configure(config);
    }
    ~Roots() { tesmar::configuration::cfg().use_file(std::nullopt); }

    void configure(const Json& config) {
        write_file(config_path(), config.dump());
        tesmar::configuration::cfg().use_file(config_path());
    }

    fs::path root() const { return dir_.path; }
    fs::path config_path() const { return dir_.path / "config.json"; }
    fs::path shared(const std::string& word = "archive") const { return dir_.path / "venv" / "users" / "tester" / word; }
    fs::path user(const std::string& word = "archive") const { return dir_.path / "user" / word; }

private:
    TempDir dir_;
    EnvVar venv_env_;
    EnvVar user_env_;
    EnvVar login_env_;
};

// ---- HTTP client -----------------------------------------------------------------------------

struct Reply {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
    Json json() const { return Json::parse(body); }
};

inline std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

inline std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n") + 1);
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return size * n;
}

class Client {
public:
    Client() {
        static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
        (void)initialised;
        curl_ = curl_easy_init();
    }
    ~Client() { curl_easy_cleanup(curl_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // nullopt when the request failed at the transport level.
    std::optional<Reply> try_get(const std::string& url) {
        Reply reply;
        curl_easy_reset(curl_);
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect_body);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, collect_header);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.headers);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        if (curl_easy_perform(curl_) != CURLE_OK) return std::nullopt;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
        return reply;
    }
    Reply get(const std::string& url) {
        std::optional<Reply> reply = try_get(url);
        EXPECT_TRUE(reply.has_value()) << "GET " << url << " failed";
        return reply.value_or(Reply{});
    }

private:
    CURL* curl_;
};

// ---- an application served in a thread ---------------------------------------------------

class ServerThread {
public:
    explicit ServerThread(platform::web::Application& app)
        : app_(app), socket_(platform::web::ListeningSocket::open("127.0.0.1", 0)) {
        port_ = socket_.port();
        auto ready = std::make_shared<std::promise<void>>();
        auto started = ready->get_future();
        app_.on_startup.push_back([ready](platform::web::Application&) -> boost::asio::awaitable<void> {
            try {
                ready->set_value();
            } catch (const std::future_error&) {
            }
            co_return;
        });
        thread_ = std::thread([this] {
            try {
                app_.serve(socket_);
            } catch (...) {
                failure_ = std::current_exception();
            }
            done_ = true;
        });
        if (started.wait_for(std::chrono::seconds(20)) == std::future_status::ready) started_ = true;
        else ADD_FAILURE() << "server did not start";
    }
    ~ServerThread() { stop(); }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    // Ctrl-C, as the user ends the viewer; waits until serve has returned.
    void stop() {
        if (!thread_.joinable()) return;
        if (started_ && !done_) ::kill(::getpid(), SIGINT);
        thread_.join();
        if (failure_) {
            try {
                std::rethrow_exception(failure_);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "serve failed: " << e.what();
            }
        }
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }

private:
    platform::web::Application& app_;
    platform::web::ListeningSocket socket_;
    int port_ = 0;
    std::thread thread_;
    std::exception_ptr failure_;
    bool started_ = false;
    std::atomic<bool> done_{false};
};

}  // namespace viewer_test
