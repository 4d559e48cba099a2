// A private temporary directory and a scoped environment variable, for tests.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace testsupport {

// A new directory under the temporary directory, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& stem = "tesmar-test") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (stem + ".XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The path of `name` in the directory, as text.
    std::string file(const std::string& name) const { return (path / name).string(); }
    // Writes `content` to `relative` (making its folders) and gives its path.
    std::filesystem::path write(const std::string& relative, const std::string& content) const {
        const std::filesystem::path target = path / relative;
        std::filesystem::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary) << content;
        return target;
    }

    std::filesystem::path path;
};

// Sets (or with nullopt unsets) an environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) saved_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~EnvVar() {
        if (saved_) ::setenv(name_.c_str(), saved_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace testsupport
