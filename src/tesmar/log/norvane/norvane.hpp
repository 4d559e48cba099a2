// The framework's log record and line formats, the screen handler, the task-log handler
// with forked child logs, and the managed handlers with their exit hook.
//
// A program that uses this module (e.g. takes managed_handlers()) gets NorvaneLogRecord as
// the record type of the whole process: the managed handlers are built while the program
// starts, and building their formatters installs the record factory. No handler is
// attached to any logger here.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/logging/logging.hpp"
#include "platform/proc/proc.hpp"
#include "tesmar/datastructures/datastructures.hpp"
#include "tesmar/log/colour/colour.hpp"

namespace tesmar::log::norvane {

namespace lg = platform::logging;

// ---- record and tags ------------------------------------------------------------------

// Level name to syslog severity, in this order.
inline constexpr std::array<std::pair<std::string_view, int>, 8> NORVANE_MSG_SEV_MAP = {{
    {"EMERGENCY", 0}, {"ALERT", 1}, {"CRITICAL", 2}, {"ERROR", 3},
    {"WARNING", 4},   {"NOTICE", 5}, {"INFO", 6},    {"DEBUG", 7},
}};

// Per-process sequence counters keyed by process id; every draw is atomic. A forked child
// inherits the table but has no entry of its own, so it counts from 0.
class LogSequenceCounter {
public:
    // The current value for `pid` (0 for a new key), then one more.
    std::int64_t draw(std::int64_t pid);
    bool contains(std::int64_t pid) const;
    void _at_fork_reinit();

private:
    struct Entry {
        std::int64_t pid;
        std::atomic<std::int64_t> next{0};
    };
    std::atomic<Entry*> last_{nullptr};
    mutable pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    std::vector<Entry*> entries_;  // never freed: a cached pointer may still be read
};

LogSequenceCounter& LOG_SEQUENCE_COUNTER();

// The tags of a record: a mapping with text keys in insertion order. Its text form lists
// the entries sorted by key: "%[k=v][k2=v2]: ", or "" when empty.
class NorvaneLogTags : public lg::Printable {
public:
    using Value = lg::Value;

    void set(std::string_view key, Value value);
    const Value* get(std::string_view key) const;
    bool contains(std::string_view key) const { return get(key) != nullptr; }
    bool erase(std::string_view key);
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    // A shallow copy of the same kind.
    NorvaneLogTags copy() const { return *this; }

    void write_text(std::string& out) const override;
    std::string str() const;
    bool operator==(const NorvaneLogTags& other) const { return entries_ == other.entries_; }

private:
    std::vector<std::pair<std::string, Value>> entries_;
};

// Fields the framework adds to a record (shared by whole records and their line parts).
struct NorvaneFields {
    std::int64_t seqnum = 0;
    std::string hostname;
    NorvaneLogTags tags;
    std::string norvane_appname;
    int norvane_sev = 6;
    std::string norvane_msgname;

    bool field(int id, lg::FieldView& out) const;
};

class NorvaneLogRecordPart;

// The record type of the process once this module is linked.
class NorvaneLogRecord : public lg::LogRecord, public NorvaneFields {
public:
    explicit NorvaneLogRecord(const lg::RecordArgs& args);
    ~NorvaneLogRecord() override;

    lg::FieldView field(int id) const override;
    using lg::LogRecord::field;

    // Absent until a record of two or more lines is first iterated.
    std::optional<std::vector<std::unique_ptr<NorvaneLogRecordPart>>> parts;

    // Iteration: the record itself when its `message` has at most one line, else its parts
    // (built and cached on the first iteration). Throws platform::KeyError when `message`
    // was never set.
    class iterator {
    public:
        using value_type = lg::LogRecord;
        using difference_type = std::ptrdiff_t;
        lg::LogRecord& operator*() const;
        lg::LogRecord* operator->() const { return &**this; }
        iterator& operator++() { ++index_; return *this; }
        bool operator==(const iterator& o) const { return index_ == o.index_; }

    private:
        friend class NorvaneLogRecord;
        iterator(NorvaneLogRecord* r, bool whole, std::size_t i) : record_(r), whole_(whole), index_(i) {}
        NorvaneLogRecord* record_;
        bool whole_;
        std::size_t index_;
    };
    iterator begin();
    iterator end();

private:
    bool whole_ = true;  // what the last begin() decided
};

// One line of a multi-line record: a copy of every field of the record, with its own line,
// sequence number (a new draw from line 2 on) and a `part` tag "{seqnum}.{index}/{total}".
class NorvaneLogRecordPart : public lg::LogRecord, public NorvaneFields {
public:
    NorvaneLogRecordPart(const NorvaneLogRecord& record, std::string_view message, int index, int total);
    lg::FieldView field(int id) const override;
    using lg::LogRecord::field;
};

// The application name for a logger name (upper case) and the message name.
std::string norvane_appname_for(std::string_view logger_name);
std::string norvane_msgname_for(std::string_view logger_name, std::string_view levelname);
int norvane_sev_for(std::string_view levelname);

// The record factory that formatters install.
std::unique_ptr<lg::LogRecord> make_norvane_record(const lg::RecordArgs& args);

// ---- formatters -----------------------------------------------------------------------

// Splits a record into lines and lays out each one; installs NorvaneLogRecord as the
// process's record factory on every construction.
class NorvaneLogFormatter : public virtual lg::Formatter {
public:
    explicit NorvaneLogFormatter(std::optional<std::string> fmt, std::optional<std::string> datefmt = std::nullopt,
                                 char style = '%', bool validate = true);
    using Formatter::format;
    void format(lg::LogRecord& record, std::string& out) override;

    // The time converter: get_time(seconds).timetuple().
    static std::tm convert_time(double seconds);

protected:
    NorvaneLogFormatter();  // as a base: the most derived class builds the platform formatter
};

class ScreenFormatter : public NorvaneLogFormatter {
public:
    static constexpr std::string_view TIMESTAMP_FORMAT = "%Y-%m-%dT%H:%M:%S";
    static constexpr std::string_view MESSAGE_FORMAT =
        "%(asctime)s: %%%(norvane_appname)s-%(norvane_msgname)s: %(message)s";
    ScreenFormatter();

protected:
    struct AsBase {};
    explicit ScreenFormatter(AsBase) {}
};

class ColouredScreenFormatter : public colour::ColouredLogLevelFormatter, public ScreenFormatter {
public:
    static constexpr std::string_view MESSAGE_FORMAT =
        "%(asctime)s: %%%(norvane_appname)s-%(norvane_msgname)s: %(coloured_message)s";
    ColouredScreenFormatter();
};

class TaskLogFormatter : public ScreenFormatter {
public:
    static constexpr std::string_view MESSAGE_FORMAT =
        "%(seqnum)s: %(hostname)s: %(asctime)s: %%%(norvane_appname)s-%(norvane_sev)s-%(norvane_msgname)s: "
        "%(tags)s%(message)s";
    TaskLogFormatter();

protected:
    explicit TaskLogFormatter(AsBase a) : ScreenFormatter(a) {}
};

class ColouredTaskLogFormatter : public colour::ColouredLogLevelFormatter, public TaskLogFormatter {
public:
    static constexpr std::string_view MESSAGE_FORMAT =
        "%(seqnum)s: %(hostname)s: %(asctime)s: %%%(norvane_appname)s-%(norvane_sev)s-%(norvane_msgname)s: "
        "%(tags)s%(coloured_message)s";
    ColouredTaskLogFormatter();
};

// Python-style truth of a setting value (none, false, 0, 0.0 and "" are false).
bool truthy(const lg::Value& value);

// ---- screen handler -------------------------------------------------------------------

// Writes to the process's standard output (looked up at every write) unless a stream of its
// own is set; coloured by default.
class ScreenHandler : public lg::StreamHandler {
public:
    explicit ScreenHandler(std::shared_ptr<platform::io::Stream> stream = nullptr, lg::Value coloured = true);

    const lg::Value& coloured() const { return _coloured; }
    void set_coloured(lg::Value value);

    // Its own stream, else the current standard output.
    std::shared_ptr<platform::io::Stream> stream() const override;
    // Stores the stream (none returns to standard output); no lock, no flush.
    void set_stream(std::shared_ptr<platform::io::Stream> stream) override;

    // "< ScreenHandler - <stdout> >"
    std::string repr() const;

private:
    std::atomic<std::shared_ptr<platform::io::Stream>> _stream;
    lg::Value _coloured;
};

// ---- task-log handler -----------------------------------------------------------------

class TaskLogHandler;

// The scope of next_fork_logfile: its destructor ends the block. When the block is left by
// an exception, the settings made on entry stay in force.
class [[nodiscard]] ForkLogfileBlock {
public:
    ForkLogfileBlock(TaskLogHandler& handler, std::optional<std::string> logfile, std::optional<bool> consolidate);
    ~ForkLogfileBlock() noexcept(false);
    ForkLogfileBlock(const ForkLogfileBlock&) = delete;
    ForkLogfileBlock& operator=(const ForkLogfileBlock&) = delete;

private:
    TaskLogHandler& handler_;
    bool saved_consolidate_;
    bool was_registered_;
    int uncaught_;
};

// The name the next forked child takes for its log (`_on_fork_logfile`): an optional text
// that also remembers whether a child already took it. Setting a name, directly or through
// next_fork_logfile, makes it new again, so the next child takes it.
class NextForkLogfile : public std::optional<std::string> {
public:
    using std::optional<std::string>::optional;
    NextForkLogfile(const NextForkLogfile&) = default;
    NextForkLogfile& operator=(const NextForkLogfile& other) {
        std::optional<std::string>::operator=(other);
        taken_ = false;
        return *this;
    }
    template <class T>
    NextForkLogfile& operator=(T&& value) {
        std::optional<std::string>::operator=(std::forward<T>(value));
        taken_ = false;
        return *this;
    }
    void reset() noexcept {
        std::optional<std::string>::reset();
        taken_ = false;
    }
    // A name that a child has not taken yet.
    bool available() const { return has_value() && !value().empty() && !taken_; }
    void mark_taken() { taken_ = true; }

private:
    bool taken_ = false;
};

// Writes a task's records into the task's log file (the null device until there is one).
class TaskLogHandler : public lg::StreamHandler {
public:
    explicit TaskLogHandler(std::optional<std::string> logfile, std::string mode = "a",
                            std::optional<std::string> encoding = std::nullopt, lg::Value coloured = false);
    ~TaskLogHandler() override;

    const lg::Value& coloured() const { return _coloured; }
    void set_coloured(lg::Value value);

    // Closes the current file and opens another (none or "" for the null device); a
    // relative name is taken relative to `logdir`.
    void changeFile(const std::optional<std::string>& logfile);
    // Appends the bytes of `logfile` to this handler's file and deletes it unless told not to.
    void concatenateLog(const std::string& logfile, bool delete_ = true);
    void close() override;
    std::shared_ptr<platform::io::Stream> _open() const;

    // Forked child logs.
    void enableForked(bool consolidate = false);
    void disableForked();
    bool forkRegistered() const;
    ForkLogfileBlock next_fork_logfile(std::optional<std::string> logfile, std::optional<bool> consolidate = std::nullopt);
    ForkLogfileBlock consolidate_next_forked_logfile();
    static void forked(TaskLogHandler& instance);
    void forked_finalizer(const std::string& parent_logfile, bool delete_ = true);

    std::string logfile;
    std::string logdir;
    std::vector<std::optional<std::string>> history;
    std::string mode;
    std::optional<std::string> encoding;
    std::string forked_log_pattern = "{parent}:pid-{pid}";
    // Once a child created through the fork helper has taken this name, later children use
    // the pattern until a name is set again.
    NextForkLogfile _on_fork_logfile;
    bool _consolidate_forked_logs = false;

private:
    friend class ForkLogfileBlock;
    lg::Value _coloured;
};

// Fills "{parent}" / "{pid}" style placeholders ("{{" and "}}" stand for braces).
std::string fill_pattern(std::string_view pattern, const std::vector<std::pair<std::string, std::string>>& values);

// ---- managed handlers -----------------------------------------------------------------

using ManagedHandlers = tesmar::datastructures::AttrDict<std::shared_ptr<lg::Handler>>;

// The process-wide handlers: "tasklog" (a TaskLogHandler on the null device) and "screen"
// (a ScreenHandler on standard output), in that order.
ManagedHandlers& managed_handlers();

// The exit hook: closes every managed handler whose stream is neither the current standard
// output nor the current standard error; ordinary failures of close are ignored.
void closeManagedHandlers();

// The module logger, "tesmar.log.norvane".
lg::Logger& logger();

}  // namespace tesmar::log::norvane
