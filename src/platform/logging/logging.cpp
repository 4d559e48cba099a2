/*
 * Implements a hierarchical logging pipeline. Dotted logger names form a parent tree. A log call
 * builds a LogRecord through a replaceable factory, then walks up through the parents and hands
 * the record to each handler whose level it meets. A handler runs its filters and emits text
 * produced by a Formatter, which compiles a %-style pattern into segments that read record fields
 * by integer id. Shared state is a recursive module lock guarding the logger table, handler lists
 * and handler registry, plus a copy-on-write level-name table and a field-name registry. Fork
 * hooks hold the module lock across fork and rebuild every lock in the child.
 */
#include "platform/logging/logging.hpp"

#include <cxxabi.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <typeinfo>
#include <unordered_map>

#include "platform/errors/errors.hpp"
#include "platform/proc/proc.hpp"
#include "platform/text/str.hpp"
#include "platform/text/text.hpp"

namespace platform::logging {

namespace {

// Wall-clock seconds since the epoch, with the nanoseconds folded in as the fraction; feeds
// LogRecord::created and the start time below.
double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Captured during static initialisation; relativeCreated is measured in milliseconds from this
// instant.
const double g_start_time = now_seconds();

// The module lock: guards the logger table, handler lists and the handler registry. A
// pthread mutex so that a forked child can reinitialise it.
struct ModuleLock {
    pthread_mutex_t m;
    ModuleLock() { init(); }
    // Recursive, so a thread already holding the guard can enter another guarded function. The
    // same routine is called again in a forked child to replace whatever state the parent's mutex
    // was copied in.
    void init() {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&m, &a);
        pthread_mutexattr_destroy(&a);
    }
    void lock() { pthread_mutex_lock(&m); }
    void unlock() { pthread_mutex_unlock(&m); }
};

ModuleLock& module_lock() {
    // Allocated and never deleted, so handlers and loggers torn down during static destruction can
    // still lock it.
    static auto* l = new ModuleLock;
    return *l;
}

// RAII holder of the module lock for the enclosing scope; non-copyable so the lock is released
// exactly once.
struct ModuleGuard {
    ModuleGuard() { module_lock().lock(); }
    ~ModuleGuard() { module_lock().unlock(); }
    ModuleGuard(const ModuleGuard&) = delete;
    ModuleGuard& operator=(const ModuleGuard&) = delete;
};

// Every live handler, so a forked child can give each a fresh lock.
std::vector<Handler*>& handler_registry() {
    // Raw pointers, added by the Handler constructor and removed by its destructor, both under the
    // module lock.
    static auto* v = new std::vector<Handler*>;
    return *v;
}

struct ForkSafety {
    ForkSafety() {
        // The first two callbacks hold the module lock around the fork, so the handler registry
        // cannot change meanwhile. The third rebuilds the module lock and every registered
        // handler's locks rather than unlocking them.
        proc::register_at_fork([] { module_lock().lock(); }, [] { module_lock().unlock(); },
                               [] {
                                   module_lock().init();
                                   for (Handler* h : handler_registry()) h->_at_fork_reinit();
                               });
    }
};
// Constructed during static initialisation, so the fork hooks are installed before main runs.
const ForkSafety g_fork_safety;

// ---- level names ----------------------------------------------------------------------

struct LevelTable {
    std::map<int, std::string> names;
    // Transparent comparator lets levelNumber look up a string_view without building a
    // std::string.
    std::map<std::string, int, std::less<>> numbers;
};

// Readers load the pointer with acquire and never lock. addLevelName publishes a modified copy, so
// a table is never changed after it is shared.
std::atomic<const LevelTable*>& level_table() {
    static std::atomic<const LevelTable*> table{[] {
        auto* t = new LevelTable;
        // Seeds the six standard levels in both directions.
        for (auto [n, s] : {std::pair{CRITICAL, "CRITICAL"}, {ERROR, "ERROR"}, {WARNING, "WARNING"},
                            {INFO, "INFO"}, {DEBUG, "DEBUG"}, {NOTSET, "NOTSET"}}) {
            t->names[n] = s;
            t->numbers[s] = n;
        }
        return t;
    }()};
    return table;
}

// ---- field names ----------------------------------------------------------------------

struct FieldRegistry {
    std::mutex mutex;
    std::unordered_map<std::string, int> ids;
    // A deque, because growing it at the end never moves existing strings; field_name hands out
    // views into it after releasing the mutex.
    std::deque<std::string> names;
    FieldRegistry() {
        // Each standard name's id is its position in this list, starting at 0; LogRecord::field's
        // switch on field:: constants depends on these ids.
        for (const char* n : {"name", "msg", "levelname", "levelno", "pathname", "filename", "module",
                              "exc_info", "exc_text", "stack_info", "lineno", "funcName", "created",
                              "msecs", "relativeCreated", "thread", "threadName", "processName",
                              "process", "message", "asctime"}) {
            ids.emplace(n, static_cast<int>(names.size()));
            names.emplace_back(n);
        }
    }
};

FieldRegistry& fields() {
    static auto* r = new FieldRegistry;
    return *r;
}

std::unique_ptr<LogRecord> default_factory(const RecordArgs& args) {
    return std::make_unique<LogRecord>(args);
}

// Function pointer read by makeLogRecord on every log call; swapped atomically by
// setLogRecordFactory.
std::atomic<RecordFactory> g_factory{&default_factory};

// Falls back to the raw mangled name when demangling fails; free on a null result does nothing.
std::string demangle(const char* name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : name;
    std::free(d);
    return out;
}

// Quotes a string for %r output. Single quotes are used unless the text contains a single quote
// and no double quote. Example: it's becomes "it's", while a'b"c becomes 'a\'b"c'. Other control
// bytes print as \xNN, so byte 1 gives \x01.
void append_repr(std::string& out, std::string_view s) {
    const char quote = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
    out.push_back(quote);
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c == quote) {
                    out.push_back('\\');
                    out.push_back(c);
                } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
                    out += buf;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back(quote);
}

}  // namespace

// ---- levels ---------------------------------------------------------------------------

std::string_view getLevelName(int level) {
    // Fast path: lock-free lookup in the currently published table.
    const LevelTable* t = level_table().load(std::memory_order_acquire);
    auto it = t->names.find(level);
    if (it != t->names.end()) return it->second;
    // Unregistered numbers: kept for the process's life so the view stays valid.
    static std::mutex m;
    // Never freed, and the first string stored for a number is kept, so returned views stay valid
    // for the process's life.
    static auto* extra = new std::map<int, std::string>;
    std::lock_guard<std::mutex> g(m);
    // An unregistered level such as 25 is named "Level 25".
    auto [e, inserted] = extra->try_emplace(level, "Level " + std::to_string(level));
    return e->second;
}

std::optional<int> levelNumber(std::string_view name) {
    const LevelTable* t = level_table().load(std::memory_order_acquire);
    auto it = t->numbers.find(name);
    if (it == t->numbers.end()) return std::nullopt;
    return it->second;
}

void addLevelName(int level, std::string_view name) {
    ModuleGuard g;
    // Copy-on-write under the module lock, so two concurrent calls cannot both copy the same old
    // table and lose one name.
    const LevelTable* old = level_table().load();
    auto* t = new LevelTable(*old);
    t->names[level] = std::string(name);
    t->numbers[std::string(name)] = level;
    // The old table is left alive: readers may still hold views into it.
    level_table().store(t, std::memory_order_release);
}

// ---- fields ---------------------------------------------------------------------------

int field_id(std::string_view name) {
    // Returns the existing id for a known name, or assigns the next free one. Ids are never
    // removed or reused, and a repeated name yields the same id.
    auto& r = fields();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.ids.find(std::string(name));
    if (it != r.ids.end()) return it->second;
    const int id = static_cast<int>(r.names.size());
    r.names.emplace_back(name);
    r.ids.emplace(std::string(name), id);
    return id;
}

std::string_view field_name(int id) {
    auto& r = fields();
    std::lock_guard<std::mutex> g(r.mutex);
    // Out-of-range or negative ids give an empty view rather than throwing.
    if (id < 0 || static_cast<std::size_t>(id) >= r.names.size()) return {};
    return r.names[static_cast<std::size_t>(id)];
}

// Maps each Value alternative to a FieldView; any alternative other than none, bool, int64 or
// double is treated as text.
FieldView FieldView::of(const Value& v) {
    return std::visit(
        [](const auto& x) -> FieldView {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) return FieldView::none();
            else if constexpr (std::is_same_v<T, bool>) return FieldView::boolean(x);
            else if constexpr (std::is_same_v<T, std::int64_t>) return FieldView::integer(x);
            else if constexpr (std::is_same_v<T, double>) return FieldView::real(x);
            else return FieldView::text(x);
        },
        v);
}

// Missing and None both print as None. Integers go through to_chars into a 24-byte buffer, enough
// for any signed 64-bit value.
void append_field_text(std::string& out, const FieldView& v) {
    switch (v.kind) {
        case FieldView::Kind::Missing:
        case FieldView::Kind::None: out += "None"; break;
        case FieldView::Kind::Bool: out += text::str(v.b); break;
        case FieldView::Kind::Int: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.i);
            out.append(buf, r.ptr);
            break;
        }
        case FieldView::Kind::Float: out += text::float_repr(v.f); break;
        case FieldView::Kind::Text: out += v.s; break;
        case FieldView::Kind::Object: v.object->write_text(out); break;
    }
}

// Rethrows the stored exception to inspect it. A std::exception yields its demangled type plus ":
// what()" when what is non-empty, so std::runtime_error("boom") gives "std::runtime_error: boom".
// Any other thrown type yields its type name only.
std::string describe_exception(const std::exception_ptr& ep) {
    if (!ep) return "None";
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        std::string out = demangle(typeid(e).name());
        const std::string_view what = e.what();
        if (!what.empty()) {
            out += ": ";
            out += what;
        }
        return out;
    } catch (...) {
        const std::type_info* t = abi::__cxa_current_exception_type();
        return t ? demangle(t->name()) : std::string("unknown exception");
    }
}

// ---- records --------------------------------------------------------------------------

LogRecord::LogRecord(const RecordArgs& a)
    : name(a.name),
      msg(a.msg),
      levelno(a.level),
      levelname(getLevelName(a.level)),
      pathname(a.pathname),
      lineno(a.lineno),
      funcName(a.func),
      created(now_seconds()),
      thread(proc::thread_id()),
      threadName(proc::thread_name()),
      process(proc::pid()),
      processName(proc::process_name()),
      exc_info(a.exc_info) {
    // Whole milliseconds of the fractional second: created 12.3456 gives (0.3456 * 1000) floored
    // to 345.
    msecs = std::floor((created - std::floor(created)) * 1000.0);
    // Milliseconds since g_start_time.
    relativeCreated = (created - g_start_time) * 1000.0;
    if (a.stack_info) stack_info = *a.stack_info;
}

LogRecord::~LogRecord() = default;

// Standard ids are served from members, with placeholders for an empty path or function. Path
// example: src/app/main.cpp gives filename main.cpp and module main. An empty pathname yields
// "(unknown file)" for all three, since it has no slash or dot.
FieldView LogRecord::field(int id) const {
    switch (id) {
        case field::name: return FieldView::text(name);
        case field::msg: return FieldView::text(msg);
        case field::levelname: return FieldView::text(levelname);
        case field::levelno: return FieldView::integer(levelno);
        case field::pathname: return FieldView::text(pathname.empty() ? std::string_view("(unknown file)") : pathname);
        case field::filename: {
            std::string_view p = pathname.empty() ? std::string_view("(unknown file)") : std::string_view(pathname);
            auto slash = p.rfind('/');
            return FieldView::text(slash == std::string_view::npos ? p : p.substr(slash + 1));
        }
        case field::module: {
            std::string_view p = pathname.empty() ? std::string_view("(unknown file)") : std::string_view(pathname);
            auto slash = p.rfind('/');
            if (slash != std::string_view::npos) p = p.substr(slash + 1);
            auto dot = p.rfind('.');
            return FieldView::text(dot == std::string_view::npos ? p : p.substr(0, dot));
        }
        case field::exc_info: return exc_info ? FieldView::text("<exception>") : FieldView::none();
        case field::exc_text: return exc_text ? FieldView::text(*exc_text) : FieldView::none();
        case field::stack_info: return stack_info ? FieldView::text(*stack_info) : FieldView::none();
        case field::lineno: return FieldView::integer(lineno);
        case field::funcName: return FieldView::text(funcName.empty() ? std::string_view("(unknown function)") : funcName);
        case field::created: return FieldView::real(created);
        case field::msecs: return FieldView::real(msecs);
        case field::relativeCreated: return FieldView::real(relativeCreated);
        case field::thread: return FieldView::integer(thread);
        case field::threadName: return FieldView::text(threadName);
        case field::processName: return FieldView::text(processName);
        case field::process: return FieldView::integer(process);
        case field::message: return message ? FieldView::text(*message) : FieldView::missing();
        case field::asctime: return asctime ? FieldView::text(*asctime) : FieldView::missing();
        default: break;
    }
    // Ids outside the standard set are searched linearly among fields added with set.
    for (const auto& [k, v] : extra_)
        if (k == id) return FieldView::of(v);
    return FieldView::missing();
}

// Looks only at added fields; every standard field returns nullptr here.
const Value* LogRecord::get(int id) const {
    for (const auto& [k, v] : extra_)
        if (k == id) return &v;
    return nullptr;
}

// Replaces the value of an existing id in place, otherwise appends, so each id appears at most
// once and first-insertion order is kept.
void LogRecord::set(int id, Value value) {
    for (auto& [k, v] : extra_)
        if (k == id) {
            v = std::move(value);
            return;
        }
    extra_.emplace_back(id, std::move(value));
}

void setLogRecordFactory(RecordFactory factory) {
    // Passing null restores the default factory instead of storing a null pointer.
    g_factory.store(factory ? factory : &default_factory, std::memory_order_release);
}

RecordFactory getLogRecordFactory() { return g_factory.load(std::memory_order_acquire); }

std::unique_ptr<LogRecord> makeLogRecord(const RecordArgs& args) {
    return getLogRecordFactory()(args);
}

// ---- formatter ------------------------------------------------------------------------

struct Formatter::Segment {
    std::string literal;  // text before the field (or the whole segment when id < 0)
    // -1 marks a literal-only segment, used for text after the last field.
    int id = -1;
    std::string key;
    bool left = false, zero = false, plus = false, space = false, alt = false;
    // -1 means not given; the parser sets 0 as soon as a width digit or a '.' is seen.
    int width = -1, precision = -1;
    char conv = 's';
};

namespace {

// Applies width. A width of -1 or one not exceeding the body leaves it unchanged. Left alignment
// wins over zero fill. Zero fill applies only to numeric conversions and goes after a leading
// sign, so "-42" with width 6 becomes "-00042".
void pad_into(std::string& out, std::string_view body, const auto& seg, bool numeric) {
    const int len = static_cast<int>(body.size());
    if (seg.width <= len) {
        out += body;
        return;
    }
    const std::size_t fill = static_cast<std::size_t>(seg.width - len);
    if (seg.left) {
        out += body;
        out.append(fill, ' ');
    } else if (seg.zero && numeric) {
        std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
        out += body.substr(0, sign);
        out.append(fill, '0');
        out += body.substr(sign);
    } else {
        out.append(fill, ' ');
        out += body;
    }
}

}  // namespace

Formatter::Formatter(std::optional<std::string> fmt, std::optional<std::string> datefmt, char style,
                     bool validate) {
    init(std::move(fmt), std::move(datefmt), style, validate);
}

// Floors first so pre-epoch times round down, then uses the reentrant localtime_r.
std::tm Formatter::local_time(double t) {
    std::tm tm{};
    const std::time_t s = static_cast<std::time_t>(std::floor(t));
    localtime_r(&s, &tm);
    return tm;
}

// Only '%' style is accepted. Recompiling replaces the segments and gives the formatter a fresh
// time cache of its own.
void Formatter::init(std::optional<std::string> fmt, std::optional<std::string> datefmt, char style, bool validate) {
    if (style != '%') throw ValueError(std::string("Style must be one of: %"));
    time_cache_ = std::make_shared<TimeCache>();
    fmt_ = fmt ? std::move(*fmt) : std::string("%(message)s");
    datefmt_ = std::move(datefmt);
    segments_.clear();
    uses_time_ = false;
    // Compile: literal text, then "%(key)[flags][width][.precision]conv".
    std::string literal;
    const std::string& f = fmt_;
    std::size_t i = 0;
    bool any_field = false;
    auto bad = [&](const std::string& why) {
        throw ValueError("Invalid format '" + f + "' for '%' style: " + why);
    };
    // Compiles the pattern into segments. Example: "%(levelname)-8s:%(message)s" gives a segment
    // with empty literal, key levelname, left flag, width 8 and conv s, then one with literal ":",
    // key message and conv s.
    while (i < f.size()) {
        char c = f[i];
        if (c != '%') {
            literal.push_back(c);
            ++i;
            continue;
        }
        // A doubled %% becomes a literal percent sign.
        if (i + 1 < f.size() && f[i + 1] == '%') {
            literal.push_back('%');
            i += 2;
            continue;
        }
        // Any other % must open a named field; positional forms like %s are rejected.
        if (i + 1 >= f.size() || f[i + 1] != '(') bad("a '%' must start a named field \"%(name)s\" or be doubled");
        std::size_t close = f.find(')', i + 2);
        if (close == std::string::npos) bad("incomplete format key");
        Segment seg;
        seg.literal = std::move(literal);
        literal.clear();
        // The key runs to the first ')', so a key cannot contain ')'.
        seg.key = f.substr(i + 2, close - i - 2);
        // Unknown keys are registered rather than rejected, so an absent field fails at format
        // time with KeyError, not here.
        seg.id = field_id(seg.key);
        i = close + 1;
        // Flags may come in any order and repeat.
        for (; i < f.size(); ++i) {
            char fl = f[i];
            if (fl == '-') seg.left = true;
            else if (fl == '0') seg.zero = true;
            else if (fl == '+') seg.plus = true;
            else if (fl == ' ') seg.space = true;
            else if (fl == '#') seg.alt = true;
            else break;
        }
        if (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
            seg.width = 0;
            while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) seg.width = seg.width * 10 + (f[i++] - '0');
        }
        // A bare '.' with no digits means precision 0.
        if (i < f.size() && f[i] == '.') {
            ++i;
            seg.precision = 0;
            while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) seg.precision = seg.precision * 10 + (f[i++] - '0');
        }
        if (i >= f.size()) bad("incomplete format");
        seg.conv = f[i++];
        if (std::string_view("srdifeEgG").find(seg.conv) == std::string_view::npos)
            bad(std::string("unsupported format character '") + seg.conv + "'");
        // Only an asctime field makes format compute the time string.
        if (seg.id == field::asctime) uses_time_ = true;
        any_field = true;
        segments_.push_back(std::move(seg));
    }
    // Trailing text after the last field becomes a literal-only segment.
    if (!literal.empty()) {
        Segment seg;
        seg.literal = std::move(literal);
        segments_.push_back(std::move(seg));
    }
    // With validate set, a pattern made of literal text only is rejected.
    if (validate && !any_field) throw ValueError("Invalid format '" + f + "' for '%' style");
}

Formatter::~Formatter() = default;

bool Formatter::usesTime() const { return uses_time_; }

std::string Formatter::format(LogRecord& record) {
    std::string out;
    format(record, out);
    return out;
}

// Order matters: message and asctime must be stored on the record before formatMessage reads them.
// Exception and stack text are appended after, each on a new line unless the output added so far
// already ends with one.
void Formatter::format(LogRecord& record, std::string& out) {
    record.message = record.getMessage();
    if (usesTime()) record.asctime = formatTime(record, datefmt_);
    const std::size_t start = out.size();
    formatMessage(record, out);
    // The exception text is stored on the record, so later handlers reuse it instead of describing
    // the exception again.
    if (record.exc_info && (!record.exc_text || record.exc_text->empty()))
        record.exc_text = formatException(record.exc_info);
    if (record.exc_text && !record.exc_text->empty()) {
        if (out.size() == start || out.back() != '\n') out.push_back('\n');
        out += *record.exc_text;
    }
    if (record.stack_info && !record.stack_info->empty()) {
        if (out.size() == start || out.back() != '\n') out.push_back('\n');
        out += formatStack(*record.stack_info);
    }
}

std::string Formatter::formatMessage(LogRecord& record) {
    std::string out;
    formatMessage(record, out);
    return out;
}

void Formatter::formatMessage(LogRecord& record, std::string& out) {
    for (const Segment& seg : segments_) {
        out += seg.literal;
        if (seg.id < 0) continue;
        const FieldView v = record.field(seg.id);
        // A field that is neither standard nor added to this record raises KeyError.
        if (v.kind == FieldView::Kind::Missing)
            throw KeyError("Formatting field not found in record: '" + seg.key + "'");
        // Fast path for a bare %(key)s with no width, precision or sign flags.
        const bool plain = seg.width < 0 && seg.precision < 0 && !seg.plus && !seg.space;
        if ((seg.conv == 's') && plain) {
            append_field_text(out, v);
            continue;
        }
        std::string body;
        switch (seg.conv) {
            case 's':
                append_field_text(body, v);
                // Precision truncates strings: %(name).3s of "network" gives "net".
                if (seg.precision >= 0 && body.size() > static_cast<std::size_t>(seg.precision))
                    body.resize(static_cast<std::size_t>(seg.precision));
                pad_into(out, body, seg, false);
                break;
            case 'r':
                // Only text is quoted; numbers and None print as with %s.
                if (v.kind == FieldView::Kind::Text) append_repr(body, v.s);
                else append_field_text(body, v);
                if (seg.precision >= 0 && body.size() > static_cast<std::size_t>(seg.precision))
                    body.resize(static_cast<std::size_t>(seg.precision));
                pad_into(out, body, seg, false);
                break;
            // Floats are truncated toward zero, so -3.9 gives -3, and a bool gives 0 or 1. NaN,
            // infinity, text and None raise TypeError. Precision is ignored here.
            case 'd': case 'i': {
                std::int64_t n;
                if (v.kind == FieldView::Kind::Int) n = v.i;
                else if (v.kind == FieldView::Kind::Bool) n = v.b;
                else if (v.kind == FieldView::Kind::Float && std::isfinite(v.f)) n = static_cast<std::int64_t>(v.f);
                else throw TypeError("%" + std::string(1, seg.conv) + " format: a real number is required for field '" + seg.key + "'");
                if (n >= 0 && seg.plus) body.push_back('+');
                else if (n >= 0 && seg.space) body.push_back(' ');
                body += std::to_string(n);
                pad_into(out, body, seg, true);
                break;
            }
            // Builds a printf format with sign, alt flag and precision (default 6), but applies
            // width through pad_into. Example: "%(relativeCreated)08.3f" with 1.5 prints "1.500"
            // via "%.3f", then pads to "0001.500".
            default: {  // f e E g G
                double d;
                if (v.kind == FieldView::Kind::Float) d = v.f;
                else if (v.kind == FieldView::Kind::Int) d = static_cast<double>(v.i);
                else if (v.kind == FieldView::Kind::Bool) d = v.b;
                else throw TypeError("%" + std::string(1, seg.conv) + " format: a real number is required for field '" + seg.key + "'");
                std::string printf_format = "%";
                if (seg.plus) printf_format += '+';
                if (seg.space) printf_format += ' ';
                if (seg.alt) printf_format += '#';
                printf_format += '.';
                printf_format += std::to_string(seg.precision < 0 ? 6 : seg.precision);
                printf_format += seg.conv;
                char buf[512];
                std::snprintf(buf, sizeof buf, printf_format.c_str(), d);
                pad_into(out, buf, seg, true);
                break;
            }
        }
    }
}

// Remembers the last broken-down time, pattern and result, so records within the same second reuse
// the formatted string.
struct Formatter::TimeCache {
    RLock lock;  // only tried: a busy (or, in a forked child, orphaned) cache is bypassed
    std::tm tm{};
    std::string pattern;
    std::string text;
    bool valid = false;
};

// The cache is used only if try_lock succeeds; otherwise the time is formatted without it. A hit
// requires the same pattern and every compared tm field to match.
std::string Formatter::formatTime(const LogRecord& record, const std::optional<std::string>& datefmt) const {
    const std::tm tm = converter(record.created);
    const std::string_view fmt = datefmt ? std::string_view(*datefmt) : default_time_format;
    TimeCache* cache = time_cache_.get();
    const bool cached = cache && cache->lock.try_lock();
    std::string text;
    if (cached && cache->valid && cache->pattern == fmt && cache->tm.tm_sec == tm.tm_sec &&
        cache->tm.tm_min == tm.tm_min && cache->tm.tm_hour == tm.tm_hour && cache->tm.tm_mday == tm.tm_mday &&
        cache->tm.tm_mon == tm.tm_mon && cache->tm.tm_year == tm.tm_year && cache->tm.tm_isdst == tm.tm_isdst &&
        cache->tm.tm_wday == tm.tm_wday && cache->tm.tm_yday == tm.tm_yday) {
        text = cache->text;
    } else {
        const std::string pat(fmt);
        // strftime returns 0 when the buffer is too small, so the buffer grows 64, 256, 1024,
        // 4096, 16384. After the 16384 attempt an empty result is accepted, which is also what a
        // pattern that produces no text ends up with.
        std::size_t size = 64;
        for (;;) {
            std::string buf(size, '\0');
            const std::size_t n = pat.empty() ? 0 : std::strftime(buf.data(), buf.size(), pat.c_str(), &tm);
            if (n > 0 || pat.empty() || size > 4096) {
                buf.resize(n);
                text = std::move(buf);
                break;
            }
            size *= 4;
        }
        if (cached) {
            cache->tm = tm;
            cache->pattern = pat;
            cache->text = text;
            cache->valid = true;
        }
    }
    if (cached) cache->lock.unlock();
    // Without an explicit datefmt, milliseconds are appended as ",mmm": msecs 7 gives ",007".
    if (!datefmt) {
        char ms[8];
        std::snprintf(ms, sizeof ms, ",%03d", static_cast<int>(record.msecs));
        text += ms;
    }
    return text;
}

std::string Formatter::formatException(const std::exception_ptr& exc_info) const {
    return describe_exception(exc_info);
}

std::string Formatter::formatStack(const std::string& stack_info) const { return stack_info; }

// ---- lock -----------------------------------------------------------------------------

RLock::RLock() { at_fork_reinit(); }
// RLock wraps a recursive pthread mutex, so one thread may lock it repeatedly as long as it
// unlocks as often.
RLock::~RLock() { pthread_mutex_destroy(&mutex_); }
void RLock::lock() { pthread_mutex_lock(&mutex_); }
void RLock::unlock() { pthread_mutex_unlock(&mutex_); }
bool RLock::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
// Initialises the mutex in place without destroying the old state. This is what lets the fork
// child replace a mutex another parent thread held.
void RLock::at_fork_reinit() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &a);
    pthread_mutexattr_destroy(&a);
}

// ---- handlers -------------------------------------------------------------------------

Handler::Handler(int level) : level_(level) {
    // Registration makes the fork hook reach this handler's locks.
    ModuleGuard g;
    handler_registry().push_back(this);
}

Handler::~Handler() {
    ModuleGuard g;
    auto& r = handler_registry();
    r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

void Handler::setFormatter(std::shared_ptr<Formatter> formatter) {
    // Uses formatter_lock_, not lock_, so replacing the formatter does not wait for an emit in
    // progress, which holds lock_.
    std::lock_guard<RLock> g(formatter_lock_);
    formatter_ = std::move(formatter);
}

// Returns a shared_ptr copy, so the formatter stays alive for the whole format call even if
// replaced meanwhile.
std::shared_ptr<Formatter> Handler::formatter() const {
    std::lock_guard<RLock> g(formatter_lock_);
    return formatter_;
}

void Handler::addFilter(std::shared_ptr<Filter> filter) {
    std::lock_guard<RLock> g(lock_);
    // Adding the same filter pointer twice has no effect.
    if (std::find(filters_.begin(), filters_.end(), filter) == filters_.end()) filters_.push_back(std::move(filter));
}

void Handler::removeFilter(const std::shared_ptr<Filter>& filter) {
    std::lock_guard<RLock> g(lock_);
    filters_.erase(std::remove(filters_.begin(), filters_.end(), filter), filters_.end());
}

// Every filter must accept; the first rejection stops evaluation.
bool Handler::filter(LogRecord& record) {
    std::lock_guard<RLock> g(lock_);
    for (auto& f : filters_)
        if (!f->filter(record)) return false;
    return true;
}

// Filters and emit run under lock_, so each handler emits one record at a time; the lock is
// recursive, so an emit that logs through this same handler does not deadlock. The handler's level
// is checked by Logger::handle, not here.
bool Handler::handle(LogRecord& record) {
    std::lock_guard<RLock> g(lock_);
    for (auto& f : filters_)
        if (!f->filter(record)) return false;
    emit(record);
    return true;
}

void Handler::close() {}

// Reports a failed emit on the current standard error with the exception, logger, level, handler
// name and quoted message. Any failure while reporting is swallowed.
void Handler::handleError(LogRecord& record, std::exception_ptr error) {
    try {
        std::string text = "--- Logging error ---\n";
        text += describe_exception(error);
        text += "\nLogger: ";
        text += record.name;
        text += ", level ";
        text += record.levelname;
        text += ", handler '";
        text += name();
        text += "'\nMessage: ";
        append_repr(text, record.msg);
        text += "\n";
        auto err = io::current_stderr();
        err->write(text);
        err->flush();
    } catch (...) {
        // Nowhere left to report to.
    }
}

std::string Handler::format(LogRecord& record) {
    std::string out;
    format(record, out);
    return out;
}

void Handler::format(LogRecord& record, std::string& out) {
    std::shared_ptr<Formatter> f = formatter();
    if (f) {
        f->format(record, out);
        return;
    }
    // Handlers without a formatter share one formatter built from default arguments, which is
    // never deleted.
    static Formatter* plain = new Formatter();
    plain->format(record, out);
}

// Called in a forked child to replace both mutexes.
void Handler::_at_fork_reinit() {
    lock_.at_fork_reinit();
    formatter_lock_.at_fork_reinit();
}

// A null stream means the standard error current at construction time.
StreamHandler::StreamHandler(std::shared_ptr<io::Stream> stream)
    : stream_(stream ? std::move(stream) : io::current_stderr()) {}

std::shared_ptr<io::Stream> StreamHandler::stream() const { return stream_; }

void StreamHandler::set_stream(std::shared_ptr<io::Stream> stream) {
    std::lock_guard<RLock> g(const_cast<StreamHandler*>(this)->lock());
    stream_ = std::move(stream);
}

void StreamHandler::emit(LogRecord& record) {
    try {
        // The reused buffer is taken out while in use, so a nested emit gets its own.
        std::string text = std::move(buffer_);
        text.clear();
        format(record, text);
        text.append(terminator);
        std::shared_ptr<io::Stream> s = stream();
        // A stream that is null, for example after FileHandler::close, is reported through
        // handleError instead of crashing; the buffer is put back first.
        if (!s) {
            buffer_ = std::move(text);
            throw ValueError("the handler is closed: it has no stream to write to");
        }
        s->write(text);
        // The buffer is returned before flushing, so it keeps its capacity even if flush throws.
        buffer_ = std::move(text);
        s->flush();
    } catch (...) {
        handleError(record, std::current_exception());
    }
}

// Held under the handler lock, so a flush cannot interleave with an emit's write.
void StreamHandler::flush() {
    std::lock_guard<RLock> g(lock());
    std::shared_ptr<io::Stream> s = stream();
    if (s) s->flush();
}

void StreamHandler::_at_fork_reinit() {
    Handler::_at_fork_reinit();
    if (stream_) stream_->discard_pending();
}

// The file is opened when the handler is constructed.
FileHandler::FileHandler(const std::string& filename, std::string_view mode,
                         const std::optional<std::string>& encoding)
    : StreamHandler(io::FileStream::open(filename, mode, encoding)), filename_(filename) {}

// Moving the stream out leaves stream_ null, so later emits report an error instead of writing to
// a closed stream.
void FileHandler::close() {
    std::lock_guard<RLock> g(lock());
    if (stream_) {
        auto s = std::move(stream_);
        stream_.reset();
        s->flush();
        s->close();
    }
    StreamHandler::close();
}

// ---- loggers --------------------------------------------------------------------------

struct Manager {
    // Owns the logger pointers, which are never deleted, so references from getLogger stay valid.
    // The root logger is not in this map.
    std::unordered_map<std::string, Logger*> loggers;
    Logger* root;
    // Root starts at WARNING, while named loggers start at NOTSET and inherit through
    // getEffectiveLevel.
    Manager() : root(new Logger("root", WARNING)) {}

    static Manager& get() {
        static auto* m = new Manager;
        return *m;
    }

    Logger& logger(std::string_view name) {
        // The empty name and "root" both return root, without taking the lock.
        if (name.empty() || name == "root") return *root;
        ModuleGuard g;
        auto it = loggers.find(std::string(name));
        if (it != loggers.end()) return *it->second;
        auto* lg = new Logger(std::string(name), NOTSET);
        loggers.emplace(lg->name_, lg);
        // Parent: the nearest existing ancestor.
        Logger* parent = root;
        // Tries ever shorter prefixes: for a.b.c it looks up a.b, then a. A leading dot ends the
        // search, falling back to root.
        for (std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0;
             dot = name.rfind('.', dot - 1)) {
            auto p = loggers.find(std::string(name.substr(0, dot)));
            if (p != loggers.end()) {
                parent = p->second;
                break;
            }
        }
        lg->parent_.store(parent, std::memory_order_release);
        // Descendants that hung above this logger now hang below it.
        const std::string prefix = lg->name_ + ".";
        for (auto& [n, other] : loggers) {
            if (other == lg || n.compare(0, prefix.size(), prefix) != 0) continue;
            Logger* p = other->parent();
            if (p == root || p->name_.size() < lg->name_.size()) other->parent_.store(lg, std::memory_order_release);
        }
        return *lg;
    }
};

Logger::Logger(std::string name, int level)
    : name_(std::move(name)), level_(level), handlers_(std::make_shared<const HandlerList>()) {}

void Logger::setLevel(int level) { level_.store(level, std::memory_order_relaxed); }

// Walks up to the first level that is not NOTSET; only a chain that is entirely NOTSET returns
// NOTSET.
int Logger::getEffectiveLevel() const {
    for (const Logger* l = this; l; l = l->parent()) {
        const int lv = l->level();
        if (lv != NOTSET) return lv;
    }
    return NOTSET;
}

// A disabled logger drops everything before any level lookup.
bool Logger::isEnabledFor(int level) const {
    if (disabled) return false;
    return level >= getEffectiveLevel();
}

void Logger::log(int level, std::string_view msg) {
    if (!isEnabledFor(level)) return;
    emit_record(level, msg, nullptr, nullptr);
}

void Logger::log(int level, std::string_view msg, const Extra& extra) {
    if (!isEnabledFor(level)) return;
    emit_record(level, msg, &extra, nullptr);
}

void Logger::exception(int level, std::string_view msg, std::exception_ptr ep) {
    if (!isEnabledFor(level)) return;
    emit_record(level, msg, nullptr, std::move(ep));
}

// Keys in the caller's extra fields may not name a standard field or one the factory already set;
// that raises KeyError in the caller rather than going to handleError.
void Logger::emit_record(int level, std::string_view msg, const Extra* extra, std::exception_ptr ep) {
    RecordArgs args;
    args.name = name_;
    args.level = level;
    args.msg = msg;
    args.exc_info = std::move(ep);
    std::unique_ptr<LogRecord> record = makeLogRecord(args);
    if (extra) {
        for (const auto& [key, value] : *extra) {
            const int id = field_id(key);
            if (id < field::STANDARD_COUNT || record->field(id).kind != FieldView::Kind::Missing)
                throw KeyError("Attempt to overwrite '" + key + "' in LogRecord");
            record->set(id, value);
        }
    }
    handle(*record);
}

// Each handler on the path is checked against its own level. propagate false stops after the
// current logger. found counts handlers seen, not ones that accepted, so lastResort is used only
// when the path has no handlers at all; a record below every handler's level is simply dropped.
void Logger::handle(LogRecord& record) {
    if (disabled) return;
    std::size_t found = 0;
    for (Logger* c = this; c; c = c->parent()) {
        // Handler lists are immutable once published, so this snapshot can be iterated while other
        // threads add or remove handlers.
        std::shared_ptr<const HandlerList> list = c->handlers_.load(std::memory_order_acquire);
        for (const auto& h : *list) {
            ++found;
            if (record.levelno >= h->level()) h->handle(record);
        }
        if (!c->propagate) break;
    }
    if (found == 0) {
        Handler& last = lastResort();
        if (record.levelno >= last.level()) last.handle(record);
    }
}

// Copy-on-write under the module lock; a handler already present is not added twice.
void Logger::addHandler(std::shared_ptr<Handler> handler) {
    ModuleGuard g;
    auto cur = handlers_.load();
    if (std::find(cur->begin(), cur->end(), handler) != cur->end()) return;
    auto next = std::make_shared<HandlerList>(*cur);
    next->push_back(std::move(handler));
    handlers_.store(std::move(next));
}

void Logger::removeHandler(const std::shared_ptr<Handler>& handler) {
    ModuleGuard g;
    auto cur = handlers_.load();
    if (std::find(cur->begin(), cur->end(), handler) == cur->end()) return;
    auto next = std::make_shared<HandlerList>(*cur);
    next->erase(std::remove(next->begin(), next->end(), handler), next->end());
    handlers_.store(std::move(next));
}

// Returns a copy of the current snapshot.
std::vector<std::shared_ptr<Handler>> Logger::handlers() const { return *handlers_.load(); }

// Uses the same upward walk and propagate cut-off as handle.
bool Logger::hasHandlers() const {
    for (const Logger* c = this; c; c = c->parent()) {
        if (!c->handlers_.load()->empty()) return true;
        if (!c->propagate) break;
    }
    return false;
}

Logger& getLogger(std::string_view name) { return Manager::get().logger(name); }

namespace {
// Writes to whatever standard error is at the moment.
class StderrHandler final : public StreamHandler {
public:
    // Level WARNING; the stream given to the base is never used, because stream() is overridden.
    StderrHandler() : StreamHandler(NoStream{}) { setLevel(WARNING); }
    // Looks up standard error on each call, so redirecting it later takes effect.
    std::shared_ptr<io::Stream> stream() const override { return io::current_stderr(); }
};
}  // namespace

// Created on first use and never deleted.
Handler& lastResort() {
    static auto* h = new StderrHandler;
    return *h;
}

// Exposed for the configuration code in config.cpp.
std::vector<Logger*> all_loggers_sorted() {
    // Root is not included. Sorting by name puts each ancestor before its descendants, because a
    // prefix compares less.
    ModuleGuard g;
    std::vector<Logger*> out;
    for (auto& [n, l] : Manager::get().loggers) out.push_back(l);
    std::sort(out.begin(), out.end(), [](Logger* a, Logger* b) { return a->name() < b->name(); });
    return out;
}

}  // namespace platform::logging
