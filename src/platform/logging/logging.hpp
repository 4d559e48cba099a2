// Named loggers in a dotted hierarchy, log records with named fields, a process-wide record
// factory, %-style formatters, handlers with a reentrant per-handler lock, and configuration
// from a dictionary. Every module takes its logger from here:
//
//     auto& log = platform::logging::getLogger("tesmar.log.commands.archive");
//     log.debug("extracting");
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/logging/stream.hpp"

namespace platform::logging {

inline constexpr int NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50;

// "DEBUG" ... "CRITICAL", a name given with addLevelName, else "Level N".
std::string_view getLevelName(int level);
// Level number of a registered name; nullopt when unknown.
std::optional<int> levelNumber(std::string_view name);
void addLevelName(int level, std::string_view name);

// ---- record fields --------------------------------------------------------------------

// A value of a field that is not one of the record's own typed fields.
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string>;
// Named values a log call attaches to its record.
using Extra = std::vector<std::pair<std::string, Value>>;

// A field value that writes its own text form (e.g. a tags mapping).
class Printable {
public:
    virtual ~Printable() = default;
    virtual void write_text(std::string& out) const = 0;
};

// A read-only view of one field, as a format sees it.
struct FieldView {
    enum class Kind : std::uint8_t { Missing, None, Bool, Int, Float, Text, Object };
    Kind kind = Kind::Missing;
    bool b = false;
    std::int64_t i = 0;
    double f = 0;
    std::string_view s;
    const Printable* object = nullptr;

    static FieldView missing() { return {}; }
    static FieldView none() { return make(Kind::None); }
    static FieldView integer(std::int64_t v) { FieldView r = make(Kind::Int); r.i = v; return r; }
    static FieldView real(double v) { FieldView r = make(Kind::Float); r.f = v; return r; }
    static FieldView text(std::string_view v) { FieldView r = make(Kind::Text); r.s = v; return r; }
    static FieldView boolean(bool v) { FieldView r = make(Kind::Bool); r.b = v; return r; }
    static FieldView of(const Printable* p) { FieldView r = make(Kind::Object); r.object = p; return r; }
    static FieldView make(Kind k) { FieldView r; r.kind = k; return r; }
    static FieldView of(const Value& v);
};

// Field names are interned to small numbers once, so formats and records compare integers.
int field_id(std::string_view name);
std::string_view field_name(int id);

// Ids of the record's own fields, in the order field_id hands them out at start-up.
namespace field {
enum : int {
    name, msg, levelname, levelno, pathname, filename, module, exc_info, exc_text,
    stack_info, lineno, funcName, created, msecs, relativeCreated, thread, threadName,
    processName, process, message, asctime, STANDARD_COUNT
};
}

// What a logger hands the record factory.
struct RecordArgs {
    std::string_view name;
    int level = NOTSET;
    std::string_view pathname;
    int lineno = 0;
    std::string_view msg;
    std::exception_ptr exc_info;
    std::string_view func;
    const std::string* stack_info = nullptr;
};

class LogRecord {
public:
    explicit LogRecord(const RecordArgs& args);
    LogRecord(const LogRecord&) = default;
    LogRecord& operator=(const LogRecord&) = default;
    virtual ~LogRecord();

    std::string name;
    std::string msg;
    int levelno = NOTSET;
    std::string levelname;
    std::string pathname;  // empty: unknown (formats show "(unknown file)")
    int lineno = 0;
    std::string funcName;  // empty: unknown (formats show "(unknown function)")
    double created = 0;  // seconds since the epoch
    double msecs = 0;
    double relativeCreated = 0;  // milliseconds since the logging layer was loaded
    std::int64_t thread = 0;
    std::string threadName;
    std::int64_t process = 0;
    std::string processName;
    std::exception_ptr exc_info;
    std::optional<std::string> exc_text;
    std::optional<std::string> stack_info;
    // Set by formatting.
    std::optional<std::string> message;
    std::optional<std::string> asctime;

    // The message text (this layer takes messages already formatted: there are no args).
    virtual std::string getMessage() const { return msg; }

    // Named access as formats use it. A derived record answers its own fields first.
    virtual FieldView field(int id) const;
    FieldView field(std::string_view name) const { return field(field_id(name)); }

    // Extra named fields (attached by the log call or written by formatters).
    const Value* get(int id) const;
    const Value* get(std::string_view name) const { return get(field_id(name)); }
    void set(int id, Value value);
    void set(std::string_view name, Value value) { set(field_id(name), std::move(value)); }
    const std::vector<std::pair<int, Value>>& extras() const { return extra_; }

private:
    std::vector<std::pair<int, Value>> extra_;
};

// The process-wide record factory: every logger creates its records through it.
using RecordFactory = std::unique_ptr<LogRecord> (*)(const RecordArgs&);
void setLogRecordFactory(RecordFactory factory);
RecordFactory getLogRecordFactory();
std::unique_ptr<LogRecord> makeLogRecord(const RecordArgs& args);  // through the factory

// ---- formatters -----------------------------------------------------------------------

// %-style format with named fields: "%(name)s", "%(levelno)d", "%(levelname)-8s",
// "%(msecs)03d", "%%". Compiled once at construction.
class Formatter {
public:
    // fmt defaults to "%(message)s". Only style '%' exists here. With validate, a format
    // without any field or with a bad conversion is refused (platform::ValueError).
    explicit Formatter(std::optional<std::string> fmt = std::nullopt,
                       std::optional<std::string> datefmt = std::nullopt, char style = '%',
                       bool validate = true);
    virtual ~Formatter();

    // The whole text of one record, without a line end.
    std::string format(LogRecord& record);
    virtual void format(LogRecord& record, std::string& out);  // appends to out

    // One record laid out with the format. Throws platform::KeyError for a field the
    // record lacks.
    std::string formatMessage(LogRecord& record);
    virtual void formatMessage(LogRecord& record, std::string& out);  // appends to out

    // converter(created) laid out with datefmt (strftime), or, without one, as
    // "%Y-%m-%d %H:%M:%S" followed by ",mmm".
    virtual std::string formatTime(const LogRecord& record,
                                   const std::optional<std::string>& datefmt) const;
    // "Type: what()" of the exception (the last line of a traceback).
    virtual std::string formatException(const std::exception_ptr& exc_info) const;
    virtual std::string formatStack(const std::string& stack_info) const;
    virtual bool usesTime() const;

    const std::string& fmt() const { return fmt_; }
    const std::optional<std::string>& datefmt() const { return datefmt_; }

    // Turns seconds since the epoch into calendar time; local time by default.
    std::function<std::tm(double)> converter = local_time;
    static std::tm local_time(double seconds);

    static constexpr std::string_view default_time_format = "%Y-%m-%d %H:%M:%S";

protected:
    // Sets the format and date format (compiling the format). Classes that derive from
    // Formatter virtually call this from their constructor bodies: the most derived class's
    // call comes last, whoever built the shared base.
    void init(std::optional<std::string> fmt, std::optional<std::string> datefmt, char style = '%',
              bool validate = true);

private:
    struct Segment;
    std::string fmt_;
    std::optional<std::string> datefmt_;
    std::vector<Segment> segments_;
    bool uses_time_ = false;
    // The last laid-out time, reused while records share a second.
    struct TimeCache;
    std::shared_ptr<TimeCache> time_cache_;
};

// Text form of a field as %s writes it.
void append_field_text(std::string& out, const FieldView& value);

// "Type: what()" for an exception; the type name demangled.
std::string describe_exception(const std::exception_ptr& ep);

// ---- handlers -------------------------------------------------------------------------

// A reentrant lock that a forked child can reinitialise even when another thread of the
// parent held it at the fork.
class RLock {
public:
    RLock();
    ~RLock();
    RLock(const RLock&) = delete;
    RLock& operator=(const RLock&) = delete;
    void lock();
    void unlock();
    bool try_lock();
    void at_fork_reinit();

private:
    pthread_mutex_t mutex_;
};

class Filter {
public:
    virtual ~Filter() = default;
    virtual bool filter(LogRecord& record) = 0;
};

class Handler {
public:
    explicit Handler(int level = NOTSET);
    virtual ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    const std::string& name() const { return name_; }
    void set_name(std::string name) { name_ = std::move(name); }

    void setLevel(int level) { level_.store(level, std::memory_order_relaxed); }
    int level() const { return level_.load(std::memory_order_relaxed); }

    void setFormatter(std::shared_ptr<Formatter> formatter);
    std::shared_ptr<Formatter> formatter() const;

    void addFilter(std::shared_ptr<Filter> filter);
    void removeFilter(const std::shared_ptr<Filter>& filter);
    bool filter(LogRecord& record);

    RLock& lock() { return lock_; }
    void acquire() { lock_.lock(); }
    void release() { lock_.unlock(); }

    // Filters, then emits under the handler lock. Returns whether the record passed.
    bool handle(LogRecord& record);
    virtual void emit(LogRecord& record) = 0;
    virtual void flush() {}
    virtual void close();

    // The error path of a failed emit: a short report on the current standard error
    // (never an exception, never a crash).
    virtual void handleError(LogRecord& record, std::exception_ptr error = std::current_exception());

    // Text of a record through the handler's formatter (a plain "%(message)s" without one).
    std::string format(LogRecord& record);
    void format(LogRecord& record, std::string& out);

    // In a forked child: a fresh lock (another thread of the parent may have held it).
    virtual void _at_fork_reinit();

private:
    std::string name_;
    std::atomic<int> level_;
    std::shared_ptr<Formatter> formatter_;
    mutable RLock formatter_lock_;  // reinitialised in a forked child like the handler lock
    std::vector<std::shared_ptr<Filter>> filters_;
    RLock lock_;
};

// Writes format(record) + "\n" to `stream` and flushes after every record.
class StreamHandler : public Handler {
public:
    // Without a stream: the process's standard error at construction.
    explicit StreamHandler(std::shared_ptr<io::Stream> stream = nullptr);

    // The stream written to; read anew for every record.
    virtual std::shared_ptr<io::Stream> stream() const;
    virtual void set_stream(std::shared_ptr<io::Stream> stream);

    void emit(LogRecord& record) override;
    void flush() override;
    void _at_fork_reinit() override;

    static constexpr std::string_view terminator = "\n";

protected:
    struct NoStream {};
    // Runs only the handler base's set-up; the stream stays unset.
    explicit StreamHandler(NoStream) {}
    std::shared_ptr<io::Stream> stream_;

private:
    std::string buffer_;  // reused for each record's text, under the handler lock
};

// A StreamHandler on a file it opens (mode and encoding as FileStream) and closes.
class FileHandler : public StreamHandler {
public:
    explicit FileHandler(const std::string& filename, std::string_view mode = "a",
                         const std::optional<std::string>& encoding = std::nullopt);
    void close() override;
    const std::string& baseFilename() const { return filename_; }

private:
    std::string filename_;
};

// ---- loggers --------------------------------------------------------------------------

class Logger {
public:
    const std::string& name() const { return name_; }

    void setLevel(int level);
    int level() const { return level_.load(std::memory_order_relaxed); }
    int getEffectiveLevel() const;
    bool isEnabledFor(int level) const;

    void debug(std::string_view msg) { log(DEBUG, msg); }
    void info(std::string_view msg) { log(INFO, msg); }
    void warning(std::string_view msg) { log(WARNING, msg); }
    void error(std::string_view msg) { log(ERROR, msg); }
    void critical(std::string_view msg) { log(CRITICAL, msg); }
    void log(int level, std::string_view msg);
    // With named fields attached to the record (an Extra may not name a field of the record
    // itself: platform::KeyError).
    void log(int level, std::string_view msg, const Extra& extra);
    // Logs msg with the exception attached as exc_info; default: the one being handled.
    void exception(int level, std::string_view msg,
                   std::exception_ptr ep = std::current_exception());

    void addHandler(std::shared_ptr<Handler> handler);
    void removeHandler(const std::shared_ptr<Handler>& handler);
    std::vector<std::shared_ptr<Handler>> handlers() const;
    bool hasHandlers() const;

    // Passes a record to the handlers of this logger and, while propagate holds, of its
    // ancestors.
    void handle(LogRecord& record);

    Logger* parent() const { return parent_.load(std::memory_order_acquire); }

    bool propagate = true;
    bool disabled = false;

private:
    friend struct Manager;
    explicit Logger(std::string name, int level);
    void emit_record(int level, std::string_view msg, const Extra* extra, std::exception_ptr ep);

    using HandlerList = std::vector<std::shared_ptr<Handler>>;
    std::string name_;
    std::atomic<int> level_;
    std::atomic<Logger*> parent_{nullptr};
    std::atomic<std::shared_ptr<const HandlerList>> handlers_;
};

// "" or "root": the root logger (level WARNING). Loggers live as long as the process.
Logger& getLogger(std::string_view name);

// The handler used when a record finds no handler at all: WARNING and above, message text
// only, to the current standard error.
Handler& lastResort();

// Applies a configuration in the usual dictionary schema: version (1), disable_existing_loggers
// (default true), formatters (format, datefmt, style "%", validate), handlers (class
// "logging.StreamHandler" with stream "ext://sys.stdout" / "ext://sys.stderr",
// "logging.FileHandler" with filename, mode, encoding; and level, formatter), loggers (level,
// handlers, propagate), root. Errors: platform::ValueError naming the part that failed.
void dictConfig(const nlohmann::ordered_json& config);

// Handler classes dictConfig knows by name; the factory gets the handler's own entries
// except class, level, formatter and filters.
using HandlerFactory = std::function<std::shared_ptr<Handler>(const nlohmann::ordered_json& config)>;
void register_handler_class(std::string name, HandlerFactory factory);

}  // namespace platform::logging
