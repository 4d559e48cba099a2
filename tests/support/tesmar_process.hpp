// The `tesmar` program of this build run as a user runs it: a child process on private roots,
// configuration and temporary directory, its console (standard output and error) read through
// a pipe until a pattern shows, then Ctrl-C (SIGINT) or a kill.
// A test that includes this defines TESMAR_PROGRAM (the program's path) and depends on `tesmar`.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"

extern char** environ;

namespace testsupport {

// The program of this build ($TESMAR_BINARY_DIR/tesmar when that is set).
inline std::filesystem::path tesmar_program() {
    const char* dir = std::getenv("TESMAR_BINARY_DIR");
    if (dir != nullptr && *dir != '\0') return std::filesystem::path(dir) / "tesmar";
    return TESMAR_PROGRAM;
}

// Private roots, configuration, home, pages and temporary directory under `root`.
class TesmarRoots {
public:
    explicit TesmarRoots(std::filesystem::path root) : root_(std::move(root)) {
        std::filesystem::create_directories(tmp());
        std::filesystem::create_directories(home());
        write(config(), "{}");
        write(pages() / "index.html", "<!doctype html><title>viewer pages</title>");
        write(pages() / "app.js", "console.log('viewer');");
    }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path tmp() const { return root_ / "tmp"; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path config() const { return root_ / "config.json"; }
    std::filesystem::path pages() const { return root_ / "pages"; }
    std::filesystem::path user_archives() const { return root_ / "user" / "archive"; }

    // This process's environment with the private roots in place (and no browser to open).
    std::vector<std::string> environment() const {
        const std::map<std::string, std::string> mine = {
            {"TMPDIR", tmp().string()},
            {"HOME", home().string()},
            {"LOGNAME", "tester"},
            {"TESMAR_CONFIG", config().string()},
            {"TESMAR_VENV_PATH", (root_ / "venv").string()},
            {"TESMAR_USER_ARCHIVES_DIRECTORY", (root_ / "user").string()},
            {"TESMAR_WEB_DIR", pages().string()},
        };
        std::vector<std::string> out;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (!mine.contains(name) && name != "BROWSER" && name != "DISPLAY") out.push_back(entry);
        }
        for (const auto& [name, value] : mine) out.push_back(name + "=" + value);
        return out;
    }

    // Working directories of archives left in the private temporary directory.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(tmp())) {
            if (entry.path().filename().string().starts_with("tesmar.logviewer.")) out.push_back(entry.path().string());
        }
        return out;
    }

private:
    static void write(const std::filesystem::path& path, const std::string& content) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    std::filesystem::path root_;
};

// "http://localhost:PORT/" -> "http://127.0.0.1:PORT": the IPv4 loopback, which every machine has.
inline std::string loopback_base(const std::string& url) {
    std::smatch m;
    std::regex_search(url, m, std::regex(":(\\d+)/$"));
    return "http://127.0.0.1:" + m[1].str();
}

// `tesmar <args>` as a child process in `cwd` (this process's own when empty).
class TesmarProcess : public ChildProcess {
public:
    TesmarProcess(const TesmarRoots& roots, std::vector<std::string> args, const std::filesystem::path& cwd = {})
        : ChildProcess(with_program(std::move(args)), roots.environment(), cwd) {}

    // Ctrl-C; then reads the console to its end and returns the exit status.
    int interrupt() { return signal(SIGINT); }
    // Sends `number`; then reads the console to its end and returns the exit status.
    int signal(int number) {
        send(number);
        return finish();
    }

    const std::string& console() const { return output(); }

    // The URL the viewer printed.
    std::string url() {
        std::smatch m;
        EXPECT_TRUE(wait_for(std::regex("\nView at: \n    (\\S+)\n"), &m)) << console();
        return m.size() > 1 ? m[1].str() : "";
    }

    // "http://127.0.0.1:PORT" once the viewer has printed its URL, else empty.
    std::string base() {
        std::smatch m;
        if (!wait_for(std::regex("\nView at: \n    http://[^:/]+:(\\d+)/\n"), &m)) return {};
        return "http://127.0.0.1:" + m[1].str();
    }

private:
    static std::vector<std::string> with_program(std::vector<std::string> args) {
        args.insert(args.begin(), tesmar_program().string());
        return args;
    }
};

// `tesmar logs view <archive>` on private roots under `root`, on a free port, no browser.
class ArchiveViewer : public TesmarProcess {
public:
    ArchiveViewer(const std::filesystem::path& root, const std::filesystem::path& archive)
        : TesmarProcess(TesmarRoots(root), {"logs", "view", archive.string(), "--no-browser", "--port", "0"}) {}
};

}  // namespace testsupport
