/*
 * Gives each log record a per-process sequence number, tags and norvane fields, and writes records
 * to the screen and to task-log files. The record factory that NorvaneLogFormatter installs makes
 * records NorvaneLogRecords, whose app name, severity and message name come from the logger name
 * and level. The formatter splits a multi-line message into parts and formats one line per part.
 * TaskLogHandler writes to a file it can switch; once enabled, a forked child moves to its own
 * file, appended to the parent's at exit when consolidating.
 */
#include "tesmar/log/norvane/norvane.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cxxabi.h>
#include <typeinfo>

#include "platform/errors/errors.hpp"
#include "platform/text/text.hpp"
#include "tesmar/utils/utils.hpp"

namespace tesmar::log::norvane {

namespace io = platform::io;
namespace proc = platform::proc;

namespace {

// The field ids are looked up once, on the first call of ids(), and then shared by every field()
// call.
struct Ids {
    int seqnum = lg::field_id("seqnum");
    int hostname = lg::field_id("hostname");
    int tags = lg::field_id("tags");
    int norvane_appname = lg::field_id("norvane_appname");
    int norvane_sev = lg::field_id("norvane_sev");
    int norvane_msgname = lg::field_id("norvane_msgname");
};
const Ids& ids() {
    static const Ids i;
    return i;
}

std::string upper(std::string_view s) { return platform::text::upper(s); }

// Component `n` (0-based) of a dotted name; empty when there are fewer components.
std::string_view component(std::string_view name, int n) {
    // The loop skips n dots. For example, component("tesmar.log.tcl.run", 3) returns "run", while
    // n = 4 finds no fourth dot and returns empty.
    std::size_t start = 0;
    for (int i = 0; i < n; ++i) {
        const std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) return {};
        start = dot + 1;
    }
    const std::size_t dot = name.find('.', start);
    return name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string os_error(const std::string& path) {
    // errno is copied before any other call, so the message reports the failure of the call just
    // made.
    const int err = errno;
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

// ---- paths (POSIX rules) ----

std::string normpath(std::string_view path) {
    // Normalises the path by text alone, without touching the file system. For example,
    // "a/./b/../c" becomes "a/c", "a/.." becomes "." and "" becomes ".".
    if (path.empty()) return ".";
    // initial counts the leading slashes kept: three or more collapse to one.
    int initial = 0;
    if (path[0] == '/') {
        initial = 1;
        // Exactly two leading slashes stay two, as POSIX allows.
        if (path.size() > 1 && path[1] == '/' && (path.size() == 2 || path[2] != '/')) initial = 2;
    }
    std::vector<std::string_view> comps;
    std::size_t i = 0;
    // The bound is <= so the component after the last slash is read. When no slash is left, j =
    // size and i becomes size + 1, which ends the loop.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view comp = path.substr(i, j - i);
        i = j + 1;
        if (comp.empty() || comp == ".") continue;
        // In a relative path, ".." is kept when there is nothing to remove or the last kept
        // component is also "..", so "../../a" stays as it is. In an absolute path, ".." at the
        // root is dropped, so "/../a" becomes "/a".
        if (comp != ".." || (!initial && comps.empty()) || (!comps.empty() && comps.back() == ".."))
            comps.push_back(comp);
        else if (!comps.empty())
            comps.pop_back();
    }
    std::string out(static_cast<std::size_t>(initial), '/');
    for (std::size_t k = 0; k < comps.size(); ++k) {
        if (k) out.push_back('/');
        out.append(comps[k]);
    }
    return out.empty() ? std::string(".") : out;
}

// "~" and "~/x" use HOME, or the password entry of the current user when HOME is unset. "~name/x"
// uses that user's home directory. An unknown user, or no home at all, returns the path unchanged.
std::string expanduser(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    std::size_t slash = path.find('/');
    if (slash == std::string::npos) slash = path.size();
    std::string home;
    if (slash == 1) {
        const char* h = std::getenv("HOME");
        if (h) {
            home = h;
        } else if (passwd* pw = getpwuid(getuid())) {
            home = pw->pw_dir;
        } else {
            return path;
        }
    } else {
        passwd* pw = getpwnam(path.substr(1, slash - 1).c_str());
        if (!pw) return path;
        home = pw->pw_dir;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home + path.substr(slash);
}

std::string getcwd_text() {
    // The buffer starts at 4096 bytes and doubles each time getcwd fails with ERANGE. Any other
    // error throws OSError.
    std::string buf(4096, '\0');
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) throw platform::OSError("cannot read the working directory: " + std::string(std::strerror(errno)));
        buf.resize(buf.size() * 2);
    }
    // Copying through c_str cuts the text at the terminating NUL, dropping the unused buffer.
    return std::string(buf.c_str());
}

// A relative path is joined to the current working directory before it is normalised, so
// "x/../y.log" run from "/w" gives "/w/y.log".
std::string abspath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return normpath(path);
    return normpath(getcwd_text() + "/" + path);
}

// Keeps everything up to the last slash and trims trailing slashes unless the head is all slashes.
// So "/a/b" gives "/a", "/a" gives "/" and "a" gives "".
std::string dirname(std::string_view p) {
    const std::size_t i = p.rfind('/');
    std::string head(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos)
        while (!head.empty() && head.back() == '/') head.pop_back();
    return head;
}

std::string join(const std::string& a, const std::string& b) {
    // An absolute second part replaces the first, as in POSIX path joining: join("/logs", "x.log")
    // gives "/logs/x.log", while join("/logs", "/t/x.log") gives "/t/x.log".
    if (!b.empty() && b[0] == '/') return b;
    if (a.empty() || a.back() == '/') return a + b;
    return a + "/" + b;
}

// Appends every byte of the file `from` to the file `to` (opened for appending).
void append_file_bytes(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw platform::OSError(os_error(from));
    const int out = ::open(to.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (out < 0) {
        // The message is built before the input is closed, because close could change errno.
        const std::string msg = os_error(to);
        ::close(in);
        throw platform::OSError(msg);
    }
    // The copy uses 1 MiB chunks. Reads and writes interrupted by a signal are retried. The inner
    // loop repeats a write until the whole chunk is out, because write may accept fewer bytes than
    // asked.
    std::string buf(1 << 20, '\0');
    try {
        for (;;) {
            ssize_t n = ::read(in, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw platform::OSError(os_error(from));
            if (n == 0) break;
            std::size_t done = 0;
            while (done < static_cast<std::size_t>(n)) {
                ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n) - done);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) throw platform::OSError(os_error(to));
                done += static_cast<std::size_t>(w);
            }
        }
    } catch (...) {
        ::close(in);
        ::close(out);
        throw;
    }
    ::close(in);
    // A failed close of the output is reported, since a write that was accepted may fail only at
    // close. The input's close is not checked.
    if (::close(out) != 0) throw platform::OSError(os_error(to));
}

void remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) throw platform::OSError(os_error(path));
}

// Demangles the dynamic type name, falls back to the raw name when demangling fails, and keeps the
// part after the last "::", so a::b::ScreenHandler gives "ScreenHandler". The buffer that
// demangling returns is released with free.
std::string class_name_of(const std::type_info& t) {
    int status = 0;
    char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string full = (status == 0 && d) ? d : t.name();
    std::free(d);
    const std::size_t colon = full.rfind("::");
    return colon == std::string::npos ? full : full.substr(colon + 2);
}

}  // namespace

// ---- sequence counter -----------------------------------------------------------------

std::int64_t LogSequenceCounter::draw(std::int64_t pid) {
    // last_ caches the entry used last, so repeated draws for the same pid skip the mutex. A
    // forked child has a new pid, so it misses the cache and gets its own entry, numbered apart
    // from the parent's.
    Entry* e = last_.load(std::memory_order_acquire);
    if (!e || e->pid != pid) {
        pthread_mutex_lock(&mutex_);
        e = nullptr;
        for (Entry* x : entries_)
            if (x->pid == pid) e = x;
        if (!e) {
            e = new Entry;
            e->pid = pid;
            entries_.push_back(e);
        }
        pthread_mutex_unlock(&mutex_);
        last_.store(e, std::memory_order_release);
    }
    // fetch_add returns the value before the increment, so each call for a pid gets a distinct
    // number. Relaxed order is enough because only uniqueness matters.
    return e->next.fetch_add(1, std::memory_order_relaxed);
}

bool LogSequenceCounter::contains(std::int64_t pid) const {
    pthread_mutex_lock(&mutex_);
    bool found = std::any_of(entries_.begin(), entries_.end(), [&](Entry* e) { return e->pid == pid; });
    pthread_mutex_unlock(&mutex_);
    return found;
}

// The mutex is initialised afresh rather than unlocked: if another thread held it at the fork, the
// child's copy would otherwise stay locked forever.
void LogSequenceCounter::_at_fork_reinit() { pthread_mutex_init(&mutex_, nullptr); }

LogSequenceCounter& LOG_SEQUENCE_COUNTER() {
    // The counter is created once and never deleted, so records made while the process exits can
    // still draw numbers.
    static auto* counter = [] {
        auto* c = new LogSequenceCounter;
        proc::register_at_fork({}, {}, [c] { c->_at_fork_reinit(); });
        return c;
    }();
    return *counter;
}

// ---- tags -----------------------------------------------------------------------------

void NorvaneLogTags::set(std::string_view key, Value value) {
    // Setting a key that exists replaces its value in place and keeps its position. A new key is
    // appended.
    for (auto& [k, v] : entries_)
        if (k == key) {
            v = std::move(value);
            return;
        }
    entries_.emplace_back(std::string(key), std::move(value));
}

const NorvaneLogTags::Value* NorvaneLogTags::get(std::string_view key) const {
    for (auto& [k, v] : entries_)
        if (k == key) return &v;
    return nullptr;
}

bool NorvaneLogTags::erase(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](auto& e) { return e.first == key; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

// With no tags, nothing is written. Otherwise the entries are insertion-sorted by key through
// pointers, held in a stack array for up to 16 entries and in a heap vector beyond that, and
// written as "%[key=value][key=value]: ".
void NorvaneLogTags::write_text(std::string& out) const {
    if (entries_.empty()) return;
    // Entries sorted by key (byte order is code-point order in UTF-8); usually 2 to 5 of them.
    const std::pair<std::string, Value>* order[16];
    std::vector<const std::pair<std::string, Value>*> big;
    const std::pair<std::string, Value>** sorted = order;
    if (entries_.size() > 16) {
        big.resize(entries_.size());
        sorted = big.data();
    }
    const std::size_t n = entries_.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto* e = &entries_[i];
        std::size_t j = i;
        while (j > 0 && e->first < sorted[j - 1]->first) {
            sorted[j] = sorted[j - 1];
            --j;
        }
        sorted[j] = e;
    }
    out.push_back('%');
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back('[');
        out.append(sorted[i]->first);
        out.push_back('=');
        lg::append_field_text(out, lg::FieldView::of(sorted[i]->second));
        out.push_back(']');
    }
    out.append(": ");
}

std::string NorvaneLogTags::str() const {
    std::string out;
    write_text(out);
    return out;
}

// ---- records --------------------------------------------------------------------------

bool NorvaneFields::field(int id, lg::FieldView& out) const {
    // Returns false for an id that is not one of the six norvane fields, so the record falls back
    // to the base record's fields.
    const Ids& i = ids();
    if (id == i.seqnum) out = lg::FieldView::integer(seqnum);
    else if (id == i.hostname) out = lg::FieldView::text(hostname);
    else if (id == i.tags) out = lg::FieldView::of(&tags);
    else if (id == i.norvane_appname) out = lg::FieldView::text(norvane_appname);
    else if (id == i.norvane_sev) out = lg::FieldView::integer(norvane_sev);
    else if (id == i.norvane_msgname) out = lg::FieldView::text(norvane_msgname);
    else return false;
    return true;
}

std::string norvane_appname_for(std::string_view name) {
    // The tcl and test-script prefixes are checked before the generic "tesmar." prefix, which
    // would otherwise give "LOG" and "QELVO". For example, "tesmar.qelvo.x" gives "QELVO", and
    // "foo.bar" gives "FOO".
    if (name == "__main__") return "SCRIPT";
    if (starts_with(name, "tesmar.log.tcl.")) return "TCL";
    if (starts_with(name, "tesmar.qelvo.testscript.")) return "SCRIPT";
    for (std::string_view prefix : {"tesmar.", "norvane_shared.", "regression.", "pelk_shared."})
        if (starts_with(name, prefix)) return upper(component(name, 1));
    return upper(component(name, 0));
}

std::string norvane_msgname_for(std::string_view name, std::string_view levelname) {
    // Tcl loggers take their message name from the fourth component: "tesmar.log.tcl.exec" gives
    // "EXEC". Other loggers use the level name.
    if (starts_with(name, "tesmar.log.tcl.")) return upper(component(name, 3));
    return std::string(levelname);
}

int norvane_sev_for(std::string_view levelname) {
    // A level missing from the map takes INFO's severity, and takes 6 when INFO is missing too.
    for (const auto& [n, sev] : NORVANE_MSG_SEV_MAP)
        if (n == levelname) return sev;
    for (const auto& [n, sev] : NORVANE_MSG_SEV_MAP)
        if (n == "INFO") return sev;
    return 6;
}

NorvaneLogRecord::NorvaneLogRecord(const lg::RecordArgs& args) : lg::LogRecord(args) {
    // The sequence number is drawn per pid, so numbers rise within each process.
    seqnum = LOG_SEQUENCE_COUNTER().draw(process);
    hostname = proc::hostname();
    tags.set("pid", lg::Value(std::int64_t{process}));
    tags.set("pname", lg::Value(processName));
    // Thread tags are added only while the process runs more than one thread.
    if (proc::thread_count() > 1) {
        tags.set("tid", lg::Value(std::int64_t{thread}));
        tags.set("tname", lg::Value(threadName));
    }
    norvane_appname = norvane_appname_for(name);
    norvane_sev = norvane_sev_for(levelname);
    norvane_msgname = norvane_msgname_for(name, levelname);
}

NorvaneLogRecord::~NorvaneLogRecord() = default;

lg::FieldView NorvaneLogRecord::field(int id) const {
    lg::FieldView v;
    if (NorvaneFields::field(id, v)) return v;
    return lg::LogRecord::field(id);
}

NorvaneLogRecord::iterator NorvaneLogRecord::begin() {
    // Iteration needs the formatted message: format sets it before looping.
    if (!message) throw platform::KeyError("the record has no field 'message' (it was never formatted)");
    // A single-line message iterates the record itself, once. A multi-line message is split into
    // parts, which are built on the first begin and reused afterwards.
    whole_ = !platform::text::is_multiline(*message);
    if (!whole_ && !parts) {
        std::vector<std::string_view> lines = platform::text::splitlines(*message);
        std::vector<std::unique_ptr<NorvaneLogRecordPart>> built;
        built.reserve(lines.size());
        const int total = static_cast<int>(lines.size());
        for (int i = 0; i < total; ++i)
            built.push_back(std::make_unique<NorvaneLogRecordPart>(*this, lines[static_cast<std::size_t>(i)], i + 1, total));
        parts = std::move(built);
    }
    return iterator(this, whole_, 0);
}

NorvaneLogRecord::iterator NorvaneLogRecord::end() {
    // end relies on begin having set whole_ and parts, so begin must be called first, as a
    // range-for does.
    return iterator(this, whole_, whole_ ? 1 : parts->size());
}

lg::LogRecord& NorvaneLogRecord::iterator::operator*() const {
    if (whole_) return *record_;
    return *(*record_->parts)[index_];
}

NorvaneLogRecordPart::NorvaneLogRecordPart(const NorvaneLogRecord& record, std::string_view line, int index, int total)
    : lg::LogRecord(record), NorvaneFields(record) {
    // The first part keeps the record's sequence number, and later parts draw new ones. For
    // example, a 3-line record numbered 41 yields parts tagged "41.1/3", "41.2/3" and "41.3/3",
    // and the second and third parts get fresh numbers.
    if (index > 1) seqnum = LOG_SEQUENCE_COUNTER().draw(process);
    tags.set("part", lg::Value(std::to_string(record.seqnum) + "." + std::to_string(index) + "/" + std::to_string(total)));
    message = std::string(line);
}

lg::FieldView NorvaneLogRecordPart::field(int id) const {
    lg::FieldView v;
    if (NorvaneFields::field(id, v)) return v;
    return lg::LogRecord::field(id);
}

std::unique_ptr<lg::LogRecord> make_norvane_record(const lg::RecordArgs& args) {
    return std::make_unique<NorvaneLogRecord>(args);
}

// ---- formatters -----------------------------------------------------------------------

std::tm NorvaneLogFormatter::convert_time(double seconds) { return utils::get_time(seconds).timetuple(); }

// Each construction installs make_norvane_record as the process's record factory. format depends
// on this, because it accepts only NorvaneLogRecords.
NorvaneLogFormatter::NorvaneLogFormatter(std::optional<std::string> fmt, std::optional<std::string> datefmt, char style,
                                         bool validate) {
    init(std::move(fmt), std::move(datefmt), style, validate);
    converter = &convert_time;
    lg::setLogRecordFactory(&make_norvane_record);
}

NorvaneLogFormatter::NorvaneLogFormatter() {
    converter = &convert_time;
    lg::setLogRecordFactory(&make_norvane_record);
}

void NorvaneLogFormatter::format(lg::LogRecord& record, std::string& out) {
    // The text is getMessage(), followed by the exception text and then the stack. Each is placed
    // on a new line unless the text already ends with one.
    std::string text = record.getMessage();
    if (usesTime()) record.asctime = formatTime(record, datefmt());
    // The exception text is computed once and cached on the record, and is redone only when it is
    // missing or empty.
    if (record.exc_info && (!record.exc_text || record.exc_text->empty()))
        record.exc_text = formatException(record.exc_info);
    if (record.exc_text && !record.exc_text->empty()) {
        if (text.empty() || text.back() != '\n') text.push_back('\n');
        text += *record.exc_text;
    }
    if (record.stack_info && !record.stack_info->empty()) {
        if (text.empty() || text.back() != '\n') text.push_back('\n');
        text += formatStack(*record.stack_info);
    }
    record.message = std::move(text);
    auto* nr = dynamic_cast<NorvaneLogRecord*>(&record);
    if (!nr) throw platform::TypeError("the record was not made by NorvaneLogRecord and cannot be split into lines");
    // Each line or part is formatted separately, and the results are joined with newlines. On any
    // failure, out is cut back to its starting length, so no half-written record stays.
    const std::size_t start = out.size();
    try {
        bool first = true;
        for (lg::LogRecord& line : *nr) {
            if (!first) out.push_back('\n');
            first = false;
            formatMessage(line, out);
        }
    } catch (...) {
        out.resize(start);
        throw;
    }
}

// Each class lays out its own MESSAGE_FORMAT; the most derived constructor runs last, so a
// class's format replaces the one its base set.
ScreenFormatter::ScreenFormatter() { init(std::string(MESSAGE_FORMAT), std::string(TIMESTAMP_FORMAT)); }

ColouredScreenFormatter::ColouredScreenFormatter() : ScreenFormatter(AsBase{}) {
    init(std::string(MESSAGE_FORMAT), std::string(TIMESTAMP_FORMAT));
}

TaskLogFormatter::TaskLogFormatter() : ScreenFormatter(AsBase{}) {
    init(std::string(MESSAGE_FORMAT), std::string(TIMESTAMP_FORMAT));
}

ColouredTaskLogFormatter::ColouredTaskLogFormatter() : TaskLogFormatter(AsBase{}) {
    init(std::string(MESSAGE_FORMAT), std::string(TIMESTAMP_FORMAT));
}

bool truthy(const lg::Value& value) {
    // Absent values are false, text is true when not empty, and numbers are true when not zero. So
    // lg::Value(0) gives a plain formatter, and any non-empty text, even "no", gives a coloured
    // one.
    return std::visit(
        [](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) return false;
            else if constexpr (std::is_same_v<T, std::string>) return !x.empty();
            else return x != 0;
        },
        value);
}

// ---- screen handler -------------------------------------------------------------------

ScreenHandler::ScreenHandler(std::shared_ptr<io::Stream> stream, lg::Value coloured) : StreamHandler(NoStream{}) {
    set_stream(std::move(stream));
    set_coloured(std::move(coloured));
}

void ScreenHandler::set_coloured(lg::Value value) {
    _coloured = std::move(value);
    // Each call replaces the formatter, so switching colour takes effect on the next record.
    if (truthy(_coloured))
        setFormatter(std::make_shared<ColouredScreenFormatter>());
    else
        setFormatter(std::make_shared<ScreenFormatter>());
}

std::shared_ptr<io::Stream> ScreenHandler::stream() const {
    std::shared_ptr<io::Stream> own = _stream.load();
    // Without a stream of its own, the handler resolves the current stdout at each call, so a
    // later redirection of stdout is followed.
    return own ? own : io::current_stdout();
}

void ScreenHandler::set_stream(std::shared_ptr<io::Stream> stream) { _stream.store(std::move(stream)); }

std::string ScreenHandler::repr() const {
    // Uses the dynamic class, so a subclass shows its own name, followed by the stream's name, as
    // "< ScreenHandler - name >".
    return "< " + class_name_of(typeid(*this)) + " - " + stream()->name() + " >";
}

// ---- task-log handler -----------------------------------------------------------------

TaskLogHandler::TaskLogHandler(std::optional<std::string> file, std::string mode_, std::optional<std::string> encoding_,
                               lg::Value coloured)
    : StreamHandler(NoStream{}) {
    // Without a file, logfile stays empty and records go to the null device. logdir is set to the
    // working directory, so later relative names passed to changeFile resolve there.
    if (!file || file->empty()) {
        logfile.clear();
        logdir = getcwd_text();
    } else {
        logfile = abspath(expanduser(*file));
        logdir = dirname(logfile);
    }
    // history records every file the handler was pointed at, including the empty name.
    history.emplace_back(logfile);
    mode = std::move(mode_);
    encoding = std::move(encoding_);
    stream_ = _open();
    set_name("TaskLog-" + logfile);
    set_coloured(std::move(coloured));
}

TaskLogHandler::~TaskLogHandler() {
    for (auto& [key, object] : proc::after_fork_registry())
        if (object == this) proc::remove_after_fork(key);
    proc::cancel_finalizers(this);
}

void TaskLogHandler::set_coloured(lg::Value value) {
    _coloured = std::move(value);
    if (truthy(_coloured))
        setFormatter(std::make_shared<ColouredTaskLogFormatter>());
    else
        setFormatter(std::make_shared<TaskLogFormatter>());
}

std::shared_ptr<io::Stream> TaskLogHandler::_open() const {
    return io::FileStream::open(logfile.empty() ? proc::null_device() : logfile, mode, encoding);
}

void TaskLogHandler::changeFile(const std::optional<std::string>& file) {
    // The switch runs under the handler's lock, so no record is written while the stream changes.
    // An absolute name moves logdir as well. A relative one joins the current logdir without
    // moving it: with logdir "/logs", "child.log" gives "/logs/child.log". An empty name switches
    // to the null device.
    std::lock_guard<lg::RLock> guard(lock());
    // A stream left closed by an earlier failed switch has nothing to flush.
    if (stream_ && !stream_->closed()) {
        flush();
        stream_->close();
    }
    if (!file || file->empty()) {
        logfile.clear();
    } else if ((*file)[0] == '/') {
        logfile = normpath(*file);
        logdir = dirname(*file);
    } else {
        logfile = join(logdir, *file);
    }
    // history keeps the name as it was passed in, not the resolved path.
    history.push_back(file);
    stream_ = _open();
    set_name("TaskLog-" + logfile);
}

void TaskLogHandler::concatenateLog(const std::string& file, bool delete_) {
    std::lock_guard<lg::RLock> guard(lock());
    // The source is opened before the closed-handler check, so a missing file throws OSError
    // first.
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw platform::OSError(os_error(file));
    try {
        if (!stream_) throw platform::ValueError("the handler is closed: nothing to append '" + file + "' to");
        std::string buf(1 << 16, '\0');
        for (;;) {
            ssize_t n = ::read(in, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw platform::OSError(os_error(file));
            if (n == 0) break;
            // The bytes go over unchanged, whatever their encoding.
            stream_->write_bytes(std::string_view(buf.data(), static_cast<std::size_t>(n)));
            stream_->flush();
        }
        // Nothing may stay buffered: a child forked later would write it a second time.
        stream_->flush();
    } catch (...) {
        ::close(in);
        throw;
    }
    ::close(in);
    // The source is deleted only after every byte was copied and flushed.
    if (delete_) remove_file(file);
}

void TaskLogHandler::close() {
    std::lock_guard<lg::RLock> guard(lock());
    // The stream is flushed before closing and then dropped, so a later concatenateLog reports
    // that the handler is closed. The base close runs last.
    if (stream_) {
        if (!stream_->closed()) {
            stream_->flush();
            stream_->close();
        }
        stream_.reset();
    }
    StreamHandler::close();
}

// ---- forked child logs ----------------------------------------------------------------

lg::Logger& logger() {
    // The logger is fetched once and kept by reference for every later call.
    static lg::Logger& l = lg::getLogger("tesmar.log.norvane");
    return l;
}

// Fills braces in the style of a format string. "{{" and "}}" give literal braces, and "{key}" is
// replaced by its value. An unknown key throws KeyError, and a lone brace throws ValueError. For
// example, "{parent}.{pid}" with parent "/logs/a.log" and pid 42 gives "/logs/a.log.42".
std::string fill_pattern(std::string_view pattern, const std::vector<std::pair<std::string, std::string>>& values) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == '{') {
            out.push_back('{');
            ++i;
        } else if (c == '}' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
            out.push_back('}');
            ++i;
        } else if (c == '{') {
            const std::size_t close = pattern.find('}', i);
            if (close == std::string_view::npos) throw platform::ValueError("Single '{' encountered in format string");
            const std::string_view key = pattern.substr(i + 1, close - i - 1);
            auto it = std::find_if(values.begin(), values.end(), [&](auto& kv) { return kv.first == key; });
            if (it == values.end()) throw platform::KeyError("'" + std::string(key) + "'");
            out += it->second;
            i = close;
        } else if (c == '}') {
            throw platform::ValueError("Single '}' encountered in format string");
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void TaskLogHandler::enableForked(bool consolidate) {
    // A handler is registered at most once. The first hook moves a child to its own file. The
    // consolidate flag is updated on every call, registered or not.
    if (forkRegistered()) {
        logger().debug("Forked tasklog generation is already enabled");
    } else {
        proc::register_after_fork(
            this, [](void* o) { TaskLogHandler::forked(*static_cast<TaskLogHandler*>(o)); },
            [](void* o) {
                auto* h = static_cast<TaskLogHandler*>(o);
                // The child took the reserved name (its hook uses it only with a file).
                if (h->_on_fork_logfile.available() && !h->logfile.empty()) h->_on_fork_logfile.mark_taken();
            });
        logger().debug("Enabled forked tasklog generation");
    }
    _consolidate_forked_logs = consolidate;
}

void TaskLogHandler::disableForked() {
    // Removes the first registration of this handler it finds and stops there.
    for (auto& [key, object] : proc::after_fork_registry()) {
        if (object == this) {
            proc::remove_after_fork(key);
            logger().debug("Disabled forked tasklog generation");
            return;
        }
    }
    logger().debug("Forked tasklog generation was not enabled.");
}

bool TaskLogHandler::forkRegistered() const {
    for (auto& [key, object] : proc::after_fork_registry())
        if (object == this) return true;
    return false;
}

// A scope guard whose settings last until the block ends. It enables fork handling if needed and
// reserves the next child's log name.
ForkLogfileBlock::ForkLogfileBlock(TaskLogHandler& h, std::optional<std::string> file, std::optional<bool> consolidate)
    : handler_(h), saved_consolidate_(h._consolidate_forked_logs), uncaught_(std::uncaught_exceptions()) {
    // A block can only turn consolidation on. With a saved setting of true, passing false still
    // gives true, and nullopt keeps the saved setting.
    const bool block_consolidate = (consolidate && *consolidate) ? true : saved_consolidate_;
    was_registered_ = h.forkRegistered();
    if (!was_registered_) h.enableForked();
    h._on_fork_logfile = std::move(file);
    h._consolidate_forked_logs = block_consolidate;
}

ForkLogfileBlock::~ForkLogfileBlock() noexcept(false) {
    // Left by an exception: the block's settings stay in force.
    if (std::uncaught_exceptions() > uncaught_) return;
    // On a normal end, the unused reserved name is dropped, the saved flag is restored, and a
    // registration this block made is removed.
    handler_._on_fork_logfile.reset();
    handler_._consolidate_forked_logs = saved_consolidate_;
    if (!was_registered_) handler_.disableForked();
}

ForkLogfileBlock TaskLogHandler::next_fork_logfile(std::optional<std::string> file, std::optional<bool> consolidate) {
    // The block must be held in a variable. A temporary ends at once and restores the settings
    // straight away.
    return ForkLogfileBlock(*this, std::move(file), consolidate);
}

ForkLogfileBlock TaskLogHandler::consolidate_next_forked_logfile() {
    return ForkLogfileBlock(*this, std::nullopt, true);
}

void TaskLogHandler::forked(TaskLogHandler& h) {
    // A handler writing to the null device keeps doing so in the child. The reserved name, if any,
    // is taken for the child's file; otherwise forked_log_pattern is filled with the parent file
    // and the child's pid.
    if (h.logfile.empty()) return;
    const std::string parent = h.logfile;
    const std::string pid = std::to_string(proc::pid());
    std::string child;
    if (h._on_fork_logfile.available())
        child = *h._on_fork_logfile;
    else
        child = fill_pattern(h.forked_log_pattern, {{"parent", h.logfile}, {"pid", pid}});
    // This is logged before changeFile, so the start note goes into the parent's log.
    if (!h._consolidate_forked_logs) logger().info("Forked process " + pid + " started, log: " + child);
    h.changeFile(child);
    // The reserved name serves one fork only.
    h._on_fork_logfile.reset();
    if (h._consolidate_forked_logs) {
        logger().info(">>>> Begin child log " + child);
        TaskLogHandler* self = &h;
        // With consolidation, a begin marker opens the child's file, and the finalizer appends
        // that file to the parent's at exit.
        proc::register_finalizer(self, [self, parent] { self->forked_finalizer(parent); }, -9999);
    }
}

void TaskLogHandler::forked_finalizer(const std::string& parent_logfile, bool delete_) {
    // The end marker is written first so it lands in the child's file. close then flushes before
    // the bytes are copied to the parent's file.
    logger().info("<<<< End child log " + logfile);
    std::lock_guard<lg::RLock> guard(lock());
    close();
    // Bytes are copied unchanged, whatever the encoding of either file.
    append_file_bytes(logfile, parent_logfile);
    if (delete_) remove_file(logfile);
}

// ---- managed handlers -----------------------------------------------------------------

namespace {

struct Module {
    ManagedHandlers* handlers;
    // Created once, on first use of module(), and never destroyed, so the handlers outlive static
    // destruction and the exit hook can still reach them. The task log starts on the null device,
    // and the screen uses the current stdout.
    Module() {
        logger();
        LOG_SEQUENCE_COUNTER();
        auto tasklog = std::make_shared<TaskLogHandler>(std::nullopt);
        auto screen = std::make_shared<ScreenHandler>();
        handlers = new ManagedHandlers{{"tasklog", tasklog}, {"screen", screen}};
        // At exit, closeManagedHandlers closes the managed handlers.
        proc::register_exit_hook(&closeManagedHandlers);
    }
};

Module& module() {
    static Module* m = new Module;
    return *m;
}

// Loading the module sets the record type of the process.
const bool g_loaded = (module(), true);

}  // namespace

ManagedHandlers& managed_handlers() { return *module().handlers; }

void closeManagedHandlers() {
    // Handlers writing to the current stdout or stderr are skipped, so the standard streams stay
    // open for output written after this.
    const std::vector<std::shared_ptr<lg::Handler>> handlers = managed_handlers().values();
    for (const auto& h : handlers) {
        auto* sh = dynamic_cast<lg::StreamHandler*>(h.get());
        std::shared_ptr<io::Stream> s = sh ? sh->stream() : nullptr;
        if (s && s == io::current_stdout()) continue;
        if (s && s == io::current_stderr()) continue;
        try {
            h->close();
        } catch (const abi::__forced_unwind&) {
            throw;  // a thread being cancelled is no failure of close
        } catch (...) {
            // Every failure of close is ignored, whatever was thrown: the others still get closed.
        }
    }
}

}  // namespace tesmar::log::norvane
