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
#include "support/http_client.hpp"
#include "support/server_thread.hpp"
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

using testsupport::Client;
using testsupport::Reply;
using testsupport::ServerThread;

}  // namespace viewer_test
