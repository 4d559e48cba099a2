// Helpers shared by the norvane tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/logging/logging.hpp"
#include "tesmar/log/norvane/norvane.hpp"
#include "support/files.hpp"
#include "support/temp.hpp"

namespace norvane_test {

namespace fs = std::filesystem;
namespace lg = platform::logging;
namespace nv = tesmar::log::norvane;

// Time stamps are local time; pin the zone so texts are fixed.
inline const bool utc_zone = [] {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    return true;
}();

// 2024-05-06T07:08:09.25 UTC
inline constexpr double kCreated = 1714979289.25;

// A private directory, removed with everything in it.
using testsupport::TempDir;

using testsupport::slurp;
using testsupport::write_file;

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// The message text of a task-log line (after the tags).
inline std::string message_of(const std::string& line) {
    const std::size_t p = line.find("]: ");
    return p == std::string::npos ? std::string() : line.substr(p + 3);
}

// A record made by the process's record factory, as a logger makes it.
inline std::unique_ptr<nv::NorvaneLogRecord> make_record(std::string_view logger, int level, std::string_view msg,
                                                         std::exception_ptr exc = nullptr) {
    lg::RecordArgs a;
    a.name = logger;
    a.level = level;
    a.msg = msg;
    a.exc_info = std::move(exc);
    auto base = lg::makeLogRecord(a);
    auto* r = dynamic_cast<nv::NorvaneLogRecord*>(base.get());
    EXPECT_NE(r, nullptr) << "the process's records are not NorvaneLogRecords";
    base.release();
    return std::unique_ptr<nv::NorvaneLogRecord>(r);
}

// Attaches a handler to a logger at a level for one test.
class Attach {
public:
    Attach(std::string_view logger, std::shared_ptr<lg::Handler> h, int level = lg::DEBUG)
        : logger_(lg::getLogger(logger)), handler_(std::move(h)), saved_(logger_.level()) {
        logger_.setLevel(level);
        logger_.addHandler(handler_);
    }
    ~Attach() {
        logger_.removeHandler(handler_);
        logger_.setLevel(saved_);
    }

private:
    lg::Logger& logger_;
    std::shared_ptr<lg::Handler> handler_;
    int saved_;
};

}  // namespace norvane_test
