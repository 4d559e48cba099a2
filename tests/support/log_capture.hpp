// Records what a logger emits, for tests:
//
//     test_support::LogCapture cap("tesmar.log.commands.archive");   // attaches at DEBUG
//     ... code under test ...
//     EXPECT_TRUE(cap.contains("Result x could not be parsed"));
//
// The capture detaches and restores the logger's level when it goes out of scope.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logging/logging.hpp"

namespace test_support {

struct CapturedRecord {
    std::string name;      // logger name
    int levelno = 0;
    std::string message;   // the message text (getMessage())
    std::string exc_text;  // "Type: what()" of an attached exception, else empty
};

class CaptureHandler final : public platform::logging::Handler {
public:
    void emit(platform::logging::LogRecord& record) override {
        CapturedRecord r{record.name, record.levelno, record.getMessage(), {}};
        if (record.exc_text) r.exc_text = *record.exc_text;
        else if (record.exc_info) r.exc_text = platform::logging::describe_exception(record.exc_info);
        std::lock_guard<std::mutex> g(mutex_);
        records_.push_back(std::move(r));
    }
    std::vector<CapturedRecord> records() const {
        std::lock_guard<std::mutex> g(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mutex_);
        records_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

class LogCapture {
public:
    explicit LogCapture(std::string_view logger = "", int level = platform::logging::DEBUG)
        : logger_(platform::logging::getLogger(logger)),
          saved_level_(logger_.level()),
          handler_(std::make_shared<CaptureHandler>()) {
        logger_.setLevel(level);
        logger_.addHandler(handler_);
    }
    ~LogCapture() {
        logger_.removeHandler(handler_);
        logger_.setLevel(saved_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedRecord> records() const { return handler_->records(); }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (auto& r : handler_->records()) out.push_back(r.message);
        return out;
    }
    // Whether any record's message contains `text` (at `level` when given).
    bool contains(std::string_view text, int level = -1) const {
        for (auto& r : handler_->records())
            if (r.message.find(text) != std::string::npos && (level < 0 || r.levelno == level)) return true;
        return false;
    }
    void clear() { handler_->clear(); }
    const std::shared_ptr<CaptureHandler>& handler() const { return handler_; }

private:
    platform::logging::Logger& logger_;
    int saved_level_;
    std::shared_ptr<CaptureHandler> handler_;
};

}  // namespace test_support
