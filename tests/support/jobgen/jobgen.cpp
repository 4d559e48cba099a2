/*
 * Generates job-result fixtures: a report document tree, the plugin and task log files it points
 * into, and side files such as the health record. Gen owns a simulated clock, the log writers and
 * the running testcase counts. Body, plugin and task run nested callbacks that write log lines
 * through one LogWriter, read the clock before and after, record each level's byte slice in the
 * fixture, and append a report element to their parent. Every log line advances the clock, so all
 * times and offsets follow from what was written and in what order. count_records walks the
 * finished document to count its records, and to_yaml serialises it with its own key and scalar
 * quoting.
 */
#include "jobgen.hpp"

// Designated initializers below name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <functional>
#include <regex>
#include <stdexcept>

namespace tesmar::testsupport {

// Sub-second microseconds are dropped by integer division; gmtime_r fills the result as UTC,
// independent of the local time zone.
std::tm utc_of_us(std::int64_t us) {
    const std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return tm;
}

namespace {

// ---------------------------------------------------------------------------------------
// Clock and time texts

constexpr std::int64_t USEC = 1'000'000;

class Clock {
public:
    // Simulated time in microseconds. It moves only through advance, which LogWriter calls after
    // each record or raw line and the job builders call once before taking the job stop time.
    explicit Clock(std::int64_t start_us) : now_(start_us) {}
    std::int64_t now() const { return now_; }
    void advance(std::int64_t us) { now_ += us; }

private:
    std::int64_t now_;
};

// Stamp of a task-log line: seconds only.
std::string log_stamp(std::int64_t us) {
    std::tm tm = utc_of_us(us);
    char buf[32];
    // Whole seconds only. A 250 000 µs fraction is simply cut off, so several consecutive records
    // can share one stamp.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// A time as the job runner's report holds it (str() of a date-time: blank separator, the
// fraction only when it is not zero).
std::string report_time(std::int64_t us, bool with_offset = false) {
    std::tm tm = utc_of_us(us);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::string out = buf;
    // The fraction is zero-padded to six digits: a time ending in 250 000 µs gets ".250000", and a
    // whole second gets nothing. with_offset appends a UTC offset and is used only for the job
    // start and stop.
    if (auto frac = us % USEC; frac != 0) {
        char f[16];
        std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac));
        out += f;
    }
    if (with_offset) out += "+00:00";
    return out;
}

double runtime_of(std::int64_t start_us, std::int64_t stop_us) {
    // Rounds to hundredths of a second, since 10 000 µs is one hundredth. Example: 1 734 110 µs
    // gives 173.411, which rounds to 173, which becomes 1.73.
    return std::round(static_cast<double>(stop_us - start_us) / 10'000.0) / 100.0;
}

// A fixed instant built with timegm, so the result does not depend on the local time zone. The
// extra quarter second makes every report time carry a fraction.
std::int64_t job_epoch() {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 10;
    tm.tm_min = 15;
    tm.tm_sec = 0;
    return static_cast<std::int64_t>(timegm(&tm)) * USEC + 250'000;
}

std::string lower(std::string s) {
    // The cast through unsigned char keeps tolower defined for bytes above 127; in the default C
    // locale such bytes, including UTF-8, come back unchanged.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// ---------------------------------------------------------------------------------------
// Task-log writer

class LogWriter {
public:
    // Accumulates one log file in memory. seq_ numbers every output line, not every record.
    // offset() is the byte length so far; callers read it before and after a level to form that
    // level's slice.
    LogWriter(std::string file, std::string host, int pid, std::string pname, std::uint64_t first_seq,
              Clock& clock)
        : file_(std::move(file)), host_(std::move(host)), pid_(pid), pname_(std::move(pname)),
          seq_(first_seq), clock_(clock) {}

    const std::string& file() const { return file_; }
    const std::string& text() const { return text_; }
    std::size_t offset() const { return text_.size(); }

    // One record: every line of the message becomes a line of its own with the full prefix;
    // a multi-line message carries a part tag on each line.
    void log(std::string_view message, std::string_view app = "SCRIPT", int sev = 6,
             std::string_view msgname = "INFO") {
        std::vector<std::string_view> lines;
        std::size_t pos = 0;
        while (true) {
            auto nl = message.find('\n', pos);
            // A trailing newline yields a final empty line, and an empty message yields one empty
            // line; both still get the full prefix.
            lines.push_back(message.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
            if (nl == std::string_view::npos) break;
            pos = nl + 1;
        }
        // first is the sequence number of the record's first line and appears in every part tag.
        // Example: a two-line message starting at sequence 7 tags its lines [part=7.1/2] and
        // [part=7.2/2].
        const std::uint64_t first = seq_;
        // All lines of one record share one stamp, taken before this record moves the clock.
        const std::string stamp = log_stamp(clock_.now());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            text_ += std::to_string(seq_++);
            text_ += ": ";
            text_ += host_;
            text_ += ": ";
            text_ += stamp;
            text_ += ": %";
            text_ += app;
            text_ += '-';
            text_ += std::to_string(sev);
            text_ += '-';
            text_ += msgname;
            text_ += ": %";
            if (lines.size() > 1) {
                text_ += "[part=" + std::to_string(first) + "." + std::to_string(i + 1) + "/" +
                         std::to_string(lines.size()) + "]";
            }
            text_ += "[pid=" + std::to_string(pid_) + "][pname=" + pname_ + "]: ";
            text_ += lines[i];
            text_ += '\n';
        }
        // Each record advances the clock by 173 411 µs after it is written, so the next stamp and
        // any stop time read afterwards come later.
        clock_.advance(173'411);
    }

    // Device output as it appears in the log: no prefix.
    void raw(std::string_view line, std::string_view eol = "\n") {
        // Raw lines carry no prefix and consume no sequence number. eol lets a caller end the line
        // with "\r\n" instead of "\n".
        text_ += line;
        text_ += eol;
        // Device lines use a smaller step than records, 12 007 µs each.
        clock_.advance(12'007);
    }

private:
    std::string file_;
    std::string host_;
    int pid_;
    std::string pname_;
    std::uint64_t seq_;
    Clock& clock_;
    std::string text_;
};

// ---------------------------------------------------------------------------------------
// Report builder

struct Counts {
    // Maps a result value to its number of testcases; add merges another tally into this one key
    // by key.
    std::map<std::string, int> by_result;
    void add(const Counts& o) {
        for (auto& [k, v] : o.by_result) by_result[k] += v;
    }
};

// Every fixed key is written, with 0 for results never counted. total sums all keys, including any
// outside the fixed list. success_rate is passed divided by (total minus skipped) as a percentage
// rounded to two decimals, and 0.0 when nothing applies. Example: 7 passed, 2 failed and 1 skipped
// give 7 × 10000 / 9 = 7777.8, rounded to 7778, which becomes 77.78.
Json summary_of(const Counts& c, bool with_total = true) {
    auto get = [&](const char* k) {
        auto it = c.by_result.find(k);
        return it == c.by_result.end() ? 0 : it->second;
    };
    Json s = Json::object();
    s["passed"] = get("passed");
    s["passx"] = get("passx");
    s["failed"] = get("failed");
    s["skipped"] = get("skipped");
    s["unknown"] = get("unknown");
    s["blocked"] = get("blocked");
    s["aborted"] = get("aborted");
    s["errored"] = get("errored");
    s["never_run"] = get("never_run");
    int total = 0;
    for (auto& [k, v] : c.by_result) total += v;
    const int applicable = total - get("skipped");
    s["success_rate"] = applicable == 0 ? 0.0 : std::round(get("passed") * 10000.0 / applicable) / 100.0;
    if (with_total) s["total"] = total;
    return s;
}

// Describes one report level for Body::section; empty strings and null data leave their keys out
// of the element. The id, or the name when the id is empty, forms this level's step of the derived
// fullid.
struct SectionSpec {
    std::string type;
    std::string name;
    std::string id;            // empty: the report has no id
    std::string fullid;        // empty: the report has no fullid (the reader derives it)
    std::string description;   // empty: no description
    std::string result = "passed";
    std::string reason;        // empty: no reason
    Json data;                 // null: no data
    std::string source_file;   // empty: no xref
    int source_line = 0;
    std::string testcase_type;
};

// With logs false, the processor's lines are still written to the log, but no slice and no logs
// entry are recorded.
struct ProcessorSpec {
    std::string type = "Processor";
    std::string name;
    std::string id;
    std::string result = "passed";
    bool logs = true;
    Json details;              // null: no details
};

class Gen;

// Collects the levels written inside one section, plugin or task.
class Body {
public:
    // Each Body writes into one LogWriter and carries its parent's fullid. A nested level gets a
    // new Body, so child elements collect in that Body's sections_ and processor lists, and the
    // enclosing call copies them into its own element afterwards.
    Body(Gen& gen, LogWriter& log, std::string parent_fullid) : gen_(gen), log_(log), parent_fullid_(std::move(parent_fullid)) {}

    LogWriter& log() { return log_; }
    void info(std::string_view message) { log_.log(message); }

    void execute(std::string_view device, std::string_view command, const std::vector<std::string>& output,
                 std::string_view action = "executing") {
        // Only this header is a prefixed record; the device output lines that follow are raw
        // lines.
        log_.log(std::string("+++ ") + std::string(device) + ": " + std::string(action) + " command '" +
                 std::string(command) + "' +++", "CONN");
        for (auto& l : output) emit_raw(l);
    }
    void config(std::string_view device, const std::vector<std::string>& lines) {
        log_.log(std::string("+++ ") + std::string(device) + " with alias 'cli': config +++", "CONN");
        for (auto& l : lines) emit_raw(l);
    }
    void ping(std::string_view device, std::string_view ip, const std::vector<std::string>& output) {
        log_.log(std::string("+++ ") + std::string(device) + ": ping +++", "CONN");
        // The target address is a raw line too, written before the ping output.
        log_.raw(std::string("Target IP address: ") + std::string(ip));
        for (auto& l : output) emit_raw(l);
    }

    void section(const SectionSpec& want, const std::function<void(Body&)>& fn = {});
    void pre_processor(const ProcessorSpec& want) { processor(want, pre_); }
    void post_processor(const ProcessorSpec& want) { processor(want, post_); }
    // A level that gives no record of its own (a plugin or standalone level inside a plugin).
    void container(const std::string& type, const std::string& name, const std::function<void(Body&)>& fn);

    Json sections() const { return sections_; }
    const Json& pre() const { return pre_; }
    const Json& post() const { return post_; }
    // A key appears only when its list is non-empty. A level without processors therefore yields
    // an empty object, which the callers test to leave the key out.
    Json processors() const {
        Json p = Json::object();
        if (!pre_.empty()) p["pre"] = pre_;
        if (!post_.empty()) p["post"] = post_;
        return p;
    }

private:
    void emit_raw(const std::string& line) {
        // Output lines ending in "\r" keep it before the line end, as a device sends them.
        if (!line.empty() && line.back() == '\r') {
            log_.raw(std::string_view(line).substr(0, line.size() - 1), "\r\n");
        } else {
            log_.raw(line);
        }
    }
    void processor(const ProcessorSpec& want, Json& list);

    Gen& gen_;
    LogWriter& log_;
    std::string parent_fullid_;
    Json sections_ = Json::array();
    Json pre_ = Json::array();
    Json post_ = Json::array();
};

class Gen {
public:
    // One Gen per fixture. It owns the clock started at job_epoch, every LogWriter and the running
    // testcase counts, and it writes slices and log files into the referenced JobFixture, which
    // must outlive it.
    explicit Gen(JobFixture& job) : job_(job), clock_(job_epoch()) {}

    Clock& clock() { return clock_; }
    JobFixture& job() { return job_; }
    Counts& counts() { return counts_; }
    const std::string& host() const { return host_; }

    // begin is the writer offset taken before the level started, so size covers everything written
    // since, nested levels included. A fullid recorded twice throws std::logic_error, so every
    // section, plugin step and logged processor needs a distinct fullid.
    void record_slice(const std::string& fullid, const LogWriter& log, std::size_t begin) {
        WrittenSlice s;
        s.log_file = log.file();
        s.begin = begin;
        s.size = log.offset() - begin;
        s.text = log.text().substr(begin, s.size);
        if (!job_.slices.emplace(fullid, std::move(s)).second) {
            throw std::logic_error("generator: duplicate fullid " + fullid);
        }
    }

    // Writers are held by unique_ptr, so the references handed out stay valid when the vector
    // grows.
    LogWriter& new_log(const std::string& file, int pid, const std::string& pname, std::uint64_t first_seq) {
        logs_.push_back(std::make_unique<LogWriter>(file, host_, pid, pname, first_seq, clock_));
        return *logs_.back();
    }

    // Must run after the last record is written: it copies each writer's text as it stands into
    // files, and lists every file as a task log in creation order, the job plugin log included.
    void finish_logs() {
        for (auto& l : logs_) {
            job_.files[l->file()] = l->text();
            job_.task_logs.push_back(l->file());
        }
    }

private:
    JobFixture& job_;
    Clock clock_;
    Counts counts_;
    std::string host_ = "harbor";
    std::vector<std::unique_ptr<LogWriter>> logs_;
};

// The fullid is the explicit fullid, or else the parent fullid, a dot, and the id or name.
// Example: parent Task-1 and id ClockTest give Task-1.ClockTest; a step named verify under the
// explicit Task-1.ClockTest.step-1 gives Task-1.ClockTest.step-1.verify.
void Body::section(const SectionSpec& want, const std::function<void(Body&)>& fn) {
    const std::string own_id = want.id.empty() ? want.name : want.id;
    const std::string fullid = want.fullid.empty() ? parent_fullid_ + "." + own_id : want.fullid;
    // Offset and clock are read before the banner, so the slice and the run time cover the banner,
    // all inner levels and the result line.
    const std::size_t begin = log_.offset();
    const std::int64_t start = gen_.clock().now();
    log_.log("+------------------------------------------------------------------------------+");
    log_.log("Starting " + lower(want.type) + " " + want.name);
    Body inner(gen_, log_, fullid);
    if (fn) fn(inner);
    log_.log("The result of " + lower(want.type) + " " + want.name + " is => " + upper(want.result));
    // The stop time is read after the result line, so it includes that record's clock advance.
    const std::int64_t stop = gen_.clock().now();
    gen_.record_slice(fullid, log_, begin);
    // Only levels whose type lowercases to testcase count toward the summaries; "TestCase" counts
    // too, while steps, subsections and setup levels never do.
    if (lower(want.type) == "testcase") gen_.counts().by_result[want.result] += 1;

    Json el = Json::object();
    el["type"] = want.type;
    if (!want.id.empty()) el["id"] = want.id;
    el["name"] = want.name;
    if (!want.fullid.empty()) el["fullid"] = want.fullid;
    el["starttime"] = report_time(start);
    el["stoptime"] = report_time(stop);
    el["runtime"] = runtime_of(start, stop);
    if (!want.description.empty()) el["description"] = want.description;
    Json result = {{"value", want.result}};
    if (!want.reason.empty()) result["reason"] = want.reason;
    if (!want.data.is_null()) result["data"] = want.data;
    el["result"] = result;
    // begin and size match the slice just recorded, because nothing is written between the two.
    el["logs"] = {{"file", log_.file()}, {"begin", begin}, {"size", log_.offset() - begin}};
    if (!want.source_file.empty()) {
        el["xref"] = {{"file", want.source_file}, {"line", want.source_line}};
    }
    if (!want.testcase_type.empty()) el["testcase_type"] = want.testcase_type;
    if (Json p = inner.processors(); !p.empty()) el["processors"] = p;
    if (Json s = inner.sections(); !s.empty()) el["sections"] = s;
    sections_.push_back(std::move(el));
}

void Body::processor(const ProcessorSpec& want, Json& list) {
    const std::string own_id = want.id.empty() ? want.name : want.id;
    // Unlike a section, a processor has no fullid override: it is always the parent fullid plus
    // its id or name.
    const std::string fullid = parent_fullid_ + "." + own_id;
    const std::size_t begin = log_.offset();
    const std::int64_t start = gen_.clock().now();
    log_.log("Running processor " + want.name, "PROC");
    log_.log("Processor " + want.name + " finished: " + want.result, "PROC");
    const std::int64_t stop = gen_.clock().now();

    Json el = Json::object();
    el["type"] = want.type;
    if (!want.id.empty()) el["id"] = want.id;
    el["name"] = want.name;
    el["starttime"] = report_time(start);
    el["stoptime"] = report_time(stop);
    el["runtime"] = runtime_of(start, stop);
    el["result"] = {{"value", want.result}};
    if (want.logs) {
        gen_.record_slice(fullid, log_, begin);
        el["logs"] = {{"file", log_.file()}, {"begin", begin}, {"size", log_.offset() - begin}};
    }
    if (!want.details.is_null()) el["details"] = want.details;
    list.push_back(std::move(el));
}

// Container levels write no log lines and get no times, result or slice. They reuse the parent
// fullid, so their sections are named as if they sat directly under the parent. The sections key
// is written even when empty.
void Body::container(const std::string& type, const std::string& name, const std::function<void(Body&)>& fn) {
    Body inner(gen_, log_, parent_fullid_);
    fn(inner);
    Json el = Json::object();
    el["type"] = type;
    el["name"] = name;
    if (Json p = inner.processors(); !p.empty()) el["processors"] = p;
    el["sections"] = inner.sections();
    sections_.push_back(std::move(el));
}

struct PluginSpec {
    std::string type;
    std::string name;
    std::string id;
    std::string description;
    std::string testscript;
    std::string fullid;    // empty: the report has none (the record takes its id)
};

// A plugin element. `log` is the file its level sections write to (and its `logfile`).
Json plugin(Gen& gen, LogWriter& log, const PluginSpec& want, const std::string& parent_fullid,
            const std::function<void(Body&)>& fn) {
    const std::string own_id = want.id.empty() ? want.name : want.id;
    (void)parent_fullid;  // a plugin record's fullid is its own, whatever its parent
    // The plugin's fullid is its explicit fullid, or else its id or name alone, never prefixed by
    // a parent; its steps nest under it.
    const std::string fullid = want.fullid.empty() ? own_id : want.fullid;
    const std::int64_t start = gen.clock().now();
    log.log("Running plugin " + want.name, "PLUGIN");
    Body body(gen, log, fullid);
    Counts before = gen.counts();
    if (fn) fn(body);
    log.log("Plugin " + want.name + " done", "PLUGIN");
    const std::int64_t stop = gen.clock().now();

    Json el = Json::object();
    el["type"] = want.type;
    if (!want.id.empty()) el["id"] = want.id;
    el["name"] = want.name;
    if (!want.fullid.empty()) el["fullid"] = want.fullid;
    el["starttime"] = report_time(start);
    el["stoptime"] = report_time(stop);
    el["runtime"] = runtime_of(start, stop);
    el["logfile"] = log.file();
    if (!want.description.empty()) el["description"] = want.description;
    if (!want.testscript.empty()) el["testscript"] = want.testscript;
    // The plugin result is always passed, whatever its steps report.
    el["result"] = {{"value", "passed"}};
    if (Json p = body.processors(); !p.empty()) el["processors"] = p;
    if (Json s = body.sections(); !s.empty()) el["sections"] = s;
    return el;
}

struct TaskSpec {
    std::string id;
    std::string name;
    std::string testscript;
    std::string description;
    std::string fullid;
    int pid = 0;
    std::uint64_t first_seq = 1;
};

struct TaskParts {
    // task runs the pre-plugins before the body and the post-plugins after it, each given the
    // task's own log, so their lines land in that task's file.
    std::vector<std::function<Json(Gen&, LogWriter&)>> pre_plugins;
    std::function<void(Body&)> body;
    std::vector<std::function<Json(Gen&, LogWriter&)>> post_plugins;
};

Json task(Gen& gen, const TaskSpec& want, const TaskParts& parts) {
    // Each task gets its own log named "TaskLog." plus the task id, with the task id as process
    // name and the spec's pid and first sequence number.
    LogWriter& log = gen.new_log("TaskLog." + want.id, want.pid, want.id, want.first_seq);
    const std::int64_t start = gen.clock().now();
    // The job tally is set aside so that gen.counts() holds only this task's testcases while it
    // runs; the two are merged back afterwards, and report_document later reads the merged tally.
    Counts job_counts = gen.counts();
    gen.counts() = Counts{};
    log.log("Starting task " + want.id + ": " + want.name, "TASK");
    Json pre = Json::array();
    for (auto& p : parts.pre_plugins) pre.push_back(p(gen, log));
    const std::string fullid = want.fullid.empty() ? want.id : want.fullid;
    Body body(gen, log, fullid);
    if (parts.body) parts.body(body);
    Json post = Json::array();
    for (auto& p : parts.post_plugins) post.push_back(p(gen, log));
    log.log("Task " + want.id + " finished", "TASK");
    const std::int64_t stop = gen.clock().now();
    Counts task_counts = gen.counts();
    job_counts.add(task_counts);
    gen.counts() = job_counts;

    Json el = Json::object();
    el["type"] = "Task";
    el["id"] = want.id;
    el["name"] = want.name;
    if (!want.fullid.empty()) el["fullid"] = want.fullid;
    el["testscript"] = want.testscript;
    // The text after the "sha1:" label is std::hash of the script path modulo 1 000 000 007;
    // std::hash values are implementation-defined, so this text can differ between standard
    // libraries.
    el["testscript_hash"] = "sha1:" + std::to_string(std::hash<std::string>{}(want.testscript) % 1000000007ULL);
    el["script_type"] = "aetest";
    el["logfile"] = log.file();
    el["starttime"] = report_time(start);
    el["stoptime"] = report_time(stop);
    el["runtime"] = runtime_of(start, stop);
    if (!want.description.empty()) el["description"] = want.description;
    el["params"] = {{"testbed", "lab-tb1"}, {"retries", 2}};
    el["extra"] = {{"pid", want.pid}};
    el["xref"] = {{"git", {{"repo", "scripts"}, {"commit", "4f9c2e1"}}}};
    Json plugins = Json::object();
    plugins["pre"] = pre;
    plugins["post"] = post;
    el["plugins"] = plugins;
    if (Json p = body.processors(); !p.empty()) el["processors"] = p;
    el["sections"] = body.sections();
    el["summary"] = summary_of(task_counts);
    // Plugin summaries are built from an empty tally, so every count and the success rate are
    // zero.
    el["pluginsummary"] = summary_of(Counts{});
    return el;
}

struct Report {
    std::string name = "sanity_job";
    std::string id = "JOB-20240305101500-7f3a";
    Json plugins_pre = Json::array();
    Json plugins_post = Json::array();
    Json tasks = Json::array();
};

// Wraps the report under version 3. totaltasks is the number of task elements. The summary reads
// gen.counts(), so this must be called only after every task has merged its counts back.
Json report_document(Gen& gen, const Report& r, std::int64_t start, std::int64_t stop) {
    Json rep = Json::object();
    rep["name"] = r.name;
    rep["suite_name"] = r.name + " suite";
    rep["id"] = r.id;
    rep["submitter"] = "jdoe";
    rep["user"] = "jdoe";
    rep["host"] = gen.host();
    rep["tesmarpath"] = "/opt/tesmar/env";
    rep["jobfile"] = "/home/jdoe/jobs/" + r.name + ".py";
    rep["jobfile_hash"] = "sha1:7d1e2b9";
    rep["job_type"] = "standard";
    rep["starttime"] = report_time(start, true);
    rep["stoptime"] = report_time(stop, true);
    rep["runtime"] = runtime_of(start, stop);
    rep["totaltasks"] = r.tasks.size();
    rep["extra"] = {{"testbed", "lab-tb1"}, {"component", "routing"}, {"branch", "main"},
                    {"image", "edge-os-24.1.0.bin"}, {"release", "24.1"}, {"label", "nightly"},
                    {"request_id", "REQ-4711"}, {"backend", "local"}};
    rep["xref"] = {{"git", {{"repo", "jobs"}, {"commit", "a1b2c3d"}, {"branch", "main"}}}};
    rep["summary"] = summary_of(gen.counts());
    rep["pluginsummary"] = summary_of(Counts{});
    rep["plugins"] = {{"pre", r.plugins_pre}, {"post", r.plugins_post}};
    rep["tasks"] = r.tasks;
    Json doc = Json::object();
    doc["version"] = 3;
    doc["report"] = rep;
    return doc;
}

constexpr unsigned char PNG_1X1[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4,
    0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00,
    0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D, 0xB4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE,
    0x42, 0x60, 0x82};

// sections is stored in the health record; both builders pass count_records of the finished
// document. The health record goes under job.health_file, next to fixed environment, testbed and
// image files.
void add_plain_files(JobFixture& job, std::size_t sections) {
    Json health = Json::object();
    health["version"] = 1;
    health["status"] = "healthy";
    health["checks"] = Json::array({{{"name", "disk"}, {"result", "ok"}, {"free_mb", 20480}},
                                    {{"name", "testbed_reachable"}, {"result", "ok"}}});
    health["sections"] = sections;
    job.files[job.health_file] = health.dump(2);
    job.files["env.txt"] = "TESMAR_VERSION=24.1\nPYTHON=3.11.4\nHOST=harbor\n";
    job.files["config/testbed.yaml"] =
        "testbed:\n  name: lab-tb1\ndevices:\n  edge1:\n    os: edgeos\n    connections:\n"
        "      cli: {protocol: ssh, ip: 10.0.0.1}\n";
    // The byte table is copied as-is with sizeof giving its full length, so zero bytes inside it
    // are kept, which a C-string constructor would stop at.
    job.files["screenshots/topology.png"] = std::string(reinterpret_cast<const char*>(PNG_1X1), sizeof PNG_1X1);
}

// ---------------------------------------------------------------------------------------
// Deterministic pseudo-random numbers (same sequence on every platform)

class Rng {
public:
    // xorshift on a 32-bit unsigned state. A zero seed is replaced by 1 because a zero state would
    // return zero forever. Fixed-width unsigned shifts give the same sequence on every platform.
    explicit Rng(std::uint32_t seed) : s_(seed ? seed : 1) {}
    std::uint32_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 17;
        s_ ^= s_ << 5;
        return s_;
    }
    // n must be positive. The result is a plain modulo, so when n does not divide 2^32 the low
    // values are very slightly more likely.
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }

private:
    std::uint32_t s_;
};

// The hour is 9 plus i mod 10, so it stays between 9 and 18; for example, i = 12 gives 11.
std::vector<std::string> clock_output(int i) {
    return {"show clock", std::to_string(9 + i % 10) + ":12:41.532 UTC Tue Mar 5 2024", "edge1#"};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Small fixture

JobFixture make_small_job() {
    // A fixed, hand-shaped job. The order of the plugin, task and post-plugin calls sets the
    // clock, and with it every time, offset and sequence number in the report.
    JobFixture job;
    Gen gen(job);
    const std::int64_t job_start = gen.clock().now();
    Report r;

    // The job plugins share one log created first, so it is the first entry of task_logs.
    LogWriter& plugin_log = gen.new_log("JobLog.plugins", 4100, "MainProcess", 1);

    // Pre job plugins: one with a section level, one without sections.
    r.plugins_pre.push_back(plugin(gen, plugin_log,
                                   {"PreJobPlugin", "DeviceCheck", "", "Checks that every device answers", ""}, "",
                                   [](Body& b) {
                                       b.section({.type = "PluginStep", .name = "connect_all", .id = "connect_all"},
                                                 [](Body& s) {
                                                     s.info("Connecting to edge1");
                                                     s.execute("edge1", "show version",
                                                               {"show version", "EdgeOS 24.1.0", "edge1#"});
                                                     s.info("All devices connected");
                                                 });
                                   }));
    {
        // Telemetry has no body. After the element is built, its logfile key is removed and a
        // summary without a total is added.
        Json telemetry = plugin(gen, plugin_log, {"PreJobPlugin", "Telemetry", "", "", ""}, "", {});
        telemetry.erase("logfile");
        telemetry["summary"] = summary_of(Counts{}, false);
        r.plugins_pre.push_back(telemetry);
    }

    // Task-1: a task plugin, task processors, common setup, a testcase with processors and
    // nested steps, common cleanup.
    TaskSpec t1{"Task-1", "clock_check", "/home/jdoe/scripts/clock_check.py", "Clock checks", "", 4242, 1201};
    // This task's log numbers its lines from 1201 and records pid 4242.
    TaskParts p1;
    p1.pre_plugins.push_back([](Gen& g, LogWriter& log) {
        return plugin(g, log, {"PreTaskPlugin", "Prepare", "prepare", "", "/opt/tesmar/plugins/prepare.py"},
                      "Task-1", [](Body& b) {
                          b.section({.type = "PluginStep", .name = "load testbed"},
                                    [](Body& s) { s.info("Loading testbed lab-tb1"); });
                      });
    });
    p1.body = [](Body& t) {
        t.pre_processor({.name = "setup_env", .details = Json{{"env", "lab"}}});
        t.section({.type = "CommonSetup", .name = "common_setup", .id = "common_setup",
                   .description = "Vérifie la connexion",
                   .source_file = "/home/jdoe/scripts/clock_check.py", .source_line = 12},
                  [](Body& s) {
                      s.section({.type = "Subsection", .name = "connect", .id = "connect"}, [](Body& c) {
                          c.info("Connecting to edge1");
                          c.execute("edge1", "show clock", clock_output(0));
                          c.info("Connected");
                      });
                      s.section({.type = "Subsection", .name = "configure", .id = "configure"}, [](Body& c) {
                          c.config("edge1", {"interface loop0", " description lab", "exit"});
                          c.info("Configuration applied\nwith 1 interface changed");
                      });
                  });
        t.section({.type = "Testcase", .name = "ClockTest", .id = "ClockTest", .result = "failed",
                   .reason = "clock drift above threshold", .data = Json{{"drift_ms", 1532}},
                   .source_file = "/home/jdoe/scripts/clock_check.py", .source_line = 40,
                   .testcase_type = "smoke"},
                  [](Body& tc) {
                      tc.pre_processor({.name = "check_clock_pre", .id = "pre-1"});
                      // An explicit fullid replaces the derived one and is written into the
                      // report; the nested verify step derives its fullid from it.
                      tc.section({.type = "Step", .name = "show clock", .fullid = "Task-1.ClockTest.step-1"},
                                 [](Body& st) {
                                     st.execute("edge1", "show clock", clock_output(1), "execute");
                                     st.section({.type = "Step", .name = "verify", .result = "failed"},
                                                [](Body& v) { v.info("Drift is 1532 ms"); });
                                 });
                      // With logs false, these lines stay inside the testcase's slice but get no
                      // slice or logs entry of their own.
                      tc.post_processor({.name = "collect_logs", .logs = false});
                  });
        t.section({.type = "CommonCleanup", .name = "common_cleanup", .id = "common_cleanup"},
                  [](Body& s) { s.execute("edge1", "clear logging", {"clear logging", "edge1#"}, "configure"); });
        t.post_processor({.name = "report_result"});
    };
    r.tasks.push_back(task(gen, t1, p1));

    // Task-2: one testcase with a ping, a CRLF output line and a non-ASCII line.
    TaskSpec t2{"Task-2", "ping_check.py", "ping_check.py", "", "", 4243, 1};
    TaskParts p2;
    p2.body = [](Body& t) {
        t.section({.type = "TestCase", .name = "PingTest", .id = "PingTest"}, [](Body& tc) {
            tc.section({.type = "Step", .name = "ping", .id = "ping"}, [](Body& st) {
                // Non-ASCII text is written to the log byte for byte, with no escaping.
                st.info("Probe location: Zürich lab, ambient 21 °C");
                // The second output line ends in "\r", so emit_raw writes it with a "\r\n" line
                // end.
                st.ping("edge1", "10.0.0.2",
                        {"Type escape sequence to abort.",
                         "Sending 5, 100-byte ICMP Echos to 10.0.0.2, timeout is 2 seconds:\r", "!!!!!",
                         "Success rate is 100 percent (5/5)"});
                st.info("Ping done");
            });
        });
    };
    r.tasks.push_back(task(gen, t2, p2));

    // Post job plugin: a standalone container holding a step, with a post processor.
    r.plugins_post.push_back(plugin(gen, plugin_log, {"PostJobPlugin", "ArchiveCollector", "", "", ""}, "",
                                    [](Body& b) {
                                        b.container("Standalone", "collect", [](Body& c) {
                                            c.section({.type = "PluginStep", .name = "gather", .id = "gather"},
                                                      [](Body& s) { s.info("Gathering 3 files"); });
                                            c.post_processor({.name = "upload"});
                                        });
                                    }));

    gen.finish_logs();
    // One extra second separates the last record from the job stop time.
    gen.clock().advance(USEC);
    job.document = report_document(gen, r, job_start, gen.clock().now());
    // Counting runs on the final document, so the health record reflects every level and plugin.
    add_plain_files(job, count_records(job.document));
    return job;
}

// ---------------------------------------------------------------------------------------
// Generated jobs

JobFixture make_generated_job(const GeneratedJobOptions& o) {
    // Same shape as the small job, scaled by the options. Rng seeded from o.seed picks testcase
    // results, devices and output kinds, so equal options give an identical job.
    JobFixture job;
    Gen gen(job);
    Rng rng(o.seed);
    const std::int64_t job_start = gen.clock().now();
    Report r;
    r.name = "regression_job";
    LogWriter& plugin_log = gen.new_log("JobLog.plugins", 4100, "MainProcess", 1);

    r.plugins_pre.push_back(plugin(gen, plugin_log, {"PreJobPlugin", "DeviceCheck", "", "Reachability", ""}, "",
                                   [&](Body& b) {
                                       for (int d = 1; d <= 3; ++d) {
                                           std::string dev = "edge" + std::to_string(d);
                                           b.section({.type = "PluginStep", .name = "connect " + dev},
                                                     [&](Body& s) {
                                                         s.execute(dev, "show version",
                                                                   {"show version", "EdgeOS 24.1.0", dev + "#"});
                                                     });
                                       }
                                   }));

    // Twelve entries, seven of them passed, so below(12) picks passed with probability 7/12.
    static const char* RESULTS[] = {"passed", "passed", "passed", "passed", "passed", "passed",
                                    "passed", "failed", "errored", "skipped", "passx", "blocked"};
    for (int ti = 1; ti <= o.tasks; ++ti) {
        const std::string tid = "Task-" + std::to_string(ti);
        TaskSpec ts{tid, "suite_" + std::to_string(ti), "/home/jdoe/scripts/suite_" + std::to_string(ti) + ".py",
                    "Regression suite " + std::to_string(ti), "", 5000 + ti, 1};
        TaskParts tp;
        tp.pre_plugins.push_back([tid](Gen& g, LogWriter& log) {
            // The explicit fullid tid.Prepare keeps each task's plugin step distinct; with the
            // bare name, every task would record Prepare.load testbed, and record_slice would
            // throw on the second task.
            return plugin(g, log, {"PreTaskPlugin", "Prepare", "", "", "", tid + ".Prepare"}, tid, [](Body& b) {
                b.section({.type = "PluginStep", .name = "load testbed"}, [](Body& s) { s.info("Loading testbed"); });
            });
        });
        // Captures ti, rng and o by reference. task() calls the body at once, before the loop
        // moves on, so those references are still valid when it runs.
        tp.body = [&](Body& t) {
            t.section({.type = "CommonSetup", .name = "common_setup"}, [&](Body& s) {
                s.section({.type = "Subsection", .name = "connect"}, [&](Body& c) {
                    c.execute("edge1", "show clock", clock_output(ti));
                });
            });
            for (int ci = 1; ci <= o.testcases_per_task; ++ci) {
                const std::string tc_name = "Testcase_" + std::to_string(ci);
                // Each testcase draws its result before its steps, and each step draws its kind
                // and then its device, so reordering any call shifts every later value.
                const std::string result = RESULTS[rng.below(12)];
                SectionSpec tc{.type = "Testcase", .name = tc_name, .result = result,
                               .source_file = "/home/jdoe/scripts/suite_" + std::to_string(ti) + ".py",
                               .source_line = 20 + ci};
                // Only failed and errored testcases carry a reason.
                if (result == "failed" || result == "errored") tc.reason = "step failed";
                t.section(tc, [&](Body& body) {
                    // Every fourth testcase, by 1-based index, gets one pre processor and one post
                    // processor.
                    const bool with_processors = ci % 4 == 0;
                    if (with_processors) body.pre_processor({.name = "health_pre"});
                    for (int si = 1; si <= o.steps_per_testcase; ++si) {
                        body.section({.type = "Step", .name = "step_" + std::to_string(si)}, [&](Body& st) {
                            // Kind 0 writes a config, kind 1 a ping, and kinds 2 to 7 a show
                            // interfaces. Kind and device are drawn even when device_output is
                            // off, so switching it does not change later draws.
                            const int kind = rng.below(8);
                            const std::string dev = "edge" + std::to_string(1 + rng.below(3));
                            if (!o.device_output) {
                                st.info("+++ " + dev + ": executing command 'show interfaces' +++");
                            } else if (kind == 0) {
                                st.config(dev, {"interface loop" + std::to_string(si), " description step", "exit"});
                            } else if (kind == 1) {
                                st.ping(dev, "10.0.0." + std::to_string(si + 1),
                                        {"Sending 5, 100-byte ICMP Echos, timeout is 2 seconds:\r", "!!!!!",
                                         "Success rate is 100 percent (5/5)"});
                            } else {
                                std::vector<std::string> out{"show interfaces brief"};
                                // Two to six interface lines, each with an address built from the
                                // step and line numbers.
                                const int n = 2 + rng.below(5);
                                for (int k = 0; k < n; ++k) {
                                    out.push_back("Gi0/" + std::to_string(k) + "   up    up    10.1." +
                                                  std::to_string(si) + "." + std::to_string(k));
                                }
                                out.push_back(dev + "#");
                                st.execute(dev, "show interfaces brief", out);
                            }
                            // Only even-numbered steps get a nested verify step.
                            if (o.nested_steps && si % 2 == 0) {
                                st.section({.type = "Step", .name = "verify"}, [&](Body& v) { v.info("Verified"); });
                            }
                        });
                    }
                    if (with_processors) body.post_processor({.name = "health_post"});
                });
            }
            t.section({.type = "CommonCleanup", .name = "common_cleanup"},
                      [](Body& s) { s.info("Disconnecting from all devices"); });
        };
        r.tasks.push_back(task(gen, ts, tp));
    }

    r.plugins_post.push_back(plugin(gen, plugin_log, {"PostJobPlugin", "ArchiveCollector", "", "", ""}, "",
                                    [](Body& b) {
                                        b.container("Standalone", "collect", [](Body& c) {
                                            c.section({.type = "PluginStep", .name = "gather"},
                                                      [](Body& s) { s.info("Gathering files"); });
                                            c.post_processor({.name = "upload"});
                                        });
                                    }));

    gen.finish_logs();
    gen.clock().advance(USEC);
    job.document = report_document(gen, r, job_start, gen.clock().now());
    add_plain_files(job, count_records(job.document));
    return job;
}

// Five tasks of 14 testcases with 3 steps each; all other options keep their defaults.
JobFixture make_example_job() {
    GeneratedJobOptions o;
    o.tasks = 5;
    o.testcases_per_task = 14;
    o.steps_per_testcase = 3;
    return make_generated_job(o);
}

// ---------------------------------------------------------------------------------------
// Record count (mirrors the reader's container rules)

namespace {

// Counts the entries of the pre and post lists when processors is an object; anything else counts
// 0.
std::size_t count_processors(const Json& level) {
    auto it = level.find("processors");
    if (it == level.end() || !it->is_object()) return 0;
    std::size_t n = 0;
    for (const char* k : {"pre", "post"}) {
        if (auto l = it->find(k); l != it->end() && l->is_array()) n += l->size();
    }
    return n;
}

// A Task, a job-plugin level or a standalone level adds no record of its own, only its processors
// and children; every other level counts one plus its processors. Task is matched with exact case,
// the others case-insensitively.
std::size_t count_task_level(const Json& el) {
    const std::string type = el.value("type", "");
    const std::string lt = lower(type);
    const bool container = type == "Task" || lt == "prejobplugin" || lt == "postjobplugin" || lt == "standalone";
    std::size_t n = (container ? 0 : 1) + count_processors(el);
    if (auto s = el.find("sections"); s != el.end() && s->is_array()) {
        for (auto& c : *s) n += count_task_level(c);
    }
    return n;
}

// A type ending in plugin, or standalone, is a container. A non-container counts itself, its pre
// processors and its post processors; a container counts only its post processors, and only when
// has_parent is true. Children are counted recursively.
std::size_t count_plugin_level(const Json& el, bool has_parent) {
    const std::string lt = lower(el.value("type", ""));
    const bool container = lt.ends_with("plugin") || lt == "standalone";
    std::size_t n = 0;
    if (!container) {
        n += 1;
        if (auto p = el.find("processors"); p != el.end() && p->is_object()) {
            if (auto l = p->find("pre"); l != p->end() && l->is_array()) n += l->size();
        }
    }
    if (auto s = el.find("sections"); s != el.end() && s->is_array()) {
        for (auto& c : *s) n += count_plugin_level(c, true);
    }
    if (!container || has_parent) {
        if (auto p = el.find("processors"); p != el.end() && p->is_object()) {
            if (auto l = p->find("post"); l != p->end() && l->is_array()) n += l->size();
        }
    }
    return n;
}

// A plugin with no non-empty sections list counts 1. Otherwise it counts 1 plus its levels, with
// the plugin itself treated as a container. Example: the small job's DeviceCheck counts 1 plus 1
// for connect_all, so 2.
std::size_t count_plugin(const Json& el) {
    auto s = el.find("sections");
    if (s == el.end() || !s->is_array() || s->empty()) return 1;
    return 1 + count_plugin_level(el, true);
}

}  // namespace

// Job plugins count only when they have a non-empty sections list; task plugins always count. Each
// task adds one script record and then its levels. Example: the small job's Telemetry plugin has
// no sections and adds nothing.
std::size_t count_records(const Json& document) {
    const Json& rep = document.at("report");
    std::size_t n = 0;
    if (auto p = rep.find("plugins"); p != rep.end()) {
        for (const char* k : {"pre", "post"}) {
            for (auto& pl : p->value(k, Json::array())) {
                if (auto s = pl.find("sections"); s != pl.end() && s->is_array() && !s->empty()) n += count_plugin(pl);
            }
        }
    }
    for (auto& t : rep.value("tasks", Json::array())) {
        n += 1;  // script section
        if (auto p = t.find("plugins"); p != t.end()) {
            for (const char* k : {"pre", "post"}) {
                for (auto& pl : p->value(k, Json::array())) n += count_plugin(pl);
            }
        }
        n += count_task_level(t);
    }
    return n;
}

// ---------------------------------------------------------------------------------------
// Serialisation

std::string JobFixture::results_json() const {
    return document.dump(4, ' ', true);
}

namespace {

// Strings that match a date-time stay unquoted so a YAML reader loads them as timestamps;
// report_time output matches with or without its fraction and offset.
bool is_plain_timestamp(const std::string& s) {
    static const std::regex re(
        R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?([+-][0-9]{2}:[0-9]{2}|Z)?$)");
    return std::regex_match(s, re);
}

// Keys that start with a letter or underscore and use only letters, digits, _ and - are written
// bare, unless they equal a YAML 1.1 boolean or null word in any case. Example: runtime is bare,
// while On or a key containing a space is quoted.
bool is_plain_key(const std::string& k) {
    if (k.empty() || !(std::isalpha(static_cast<unsigned char>(k[0])) || k[0] == '_')) return false;
    for (char c : k) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    }
    static const char* RESERVED[] = {"y", "n", "yes", "no", "on", "off", "true", "false", "null"};
    const std::string lk = lower(k);
    return std::none_of(std::begin(RESERVED), std::end(RESERVED), [&](const char* w) { return lk == w; });
}

// Double-quoted YAML. Other control bytes become \x escapes, and bytes from 0x80 up pass through
// unchanged, so UTF-8 stays as written.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// Empty objects and arrays become flow {} and []; emit never passes non-empty ones here.
std::string scalar(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return v.dump();
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            // .nan, .inf and -.inf are the YAML spellings of these values.
            if (std::isnan(d)) return ".nan";
            if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
            std::string s = v.dump();
            // YAML 1.1 reads a float only with a dot.
            if (s.find('.') == std::string::npos) {
                auto e = s.find_first_of("eE");
                if (e == std::string::npos) s += ".0";
                else s.insert(e, ".0");
            }
            return s;
        }
        case Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            // Every other string, including text that looks like a number or a boolean, is quoted
            // so it stays a string.
            return is_plain_timestamp(s) ? s : quoted(s);
        }
        case Json::value_t::object: return "{}";
        case Json::value_t::array: return "[]";
        default: return quoted(v.dump());
    }
}

bool is_block(const Json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void emit(const Json& v, int indent, std::string& out);

void emit_item_body(const Json& v, int indent, std::string& out) {
    // The first line of a nested block goes right after "- ".
    std::string inner;
    emit(v, indent + 2, inner);
    // The block is emitted at indent + 2, and that many leading spaces are cut from its first line
    // so it continues after the dash. Example: at indent 0, an item {a: 1, b: 2} becomes "- a: 1"
    // followed by "  b: 2".
    out += inner.substr(static_cast<std::size_t>(indent + 2));
}

// Object entries become key lines, and non-empty nested objects or arrays go on the following
// lines two spaces deeper, so array dashes sit two spaces past their key. Empty containers and
// scalars stay on the key's line.
void emit(const Json& v, int indent, std::string& out) {
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            out += pad;
            out += is_plain_key(it.key()) ? it.key() : quoted(it.key());
            out += ':';
            if (is_block(it.value())) {
                out += '\n';
                emit(it.value(), indent + 2, out);
            } else {
                out += ' ';
                out += scalar(it.value());
                out += '\n';
            }
        }
    } else if (v.is_array()) {
        for (auto& item : v) {
            out += pad;
            out += "- ";
            if (is_block(item)) {
                emit_item_body(item, indent, out);
            } else {
                out += scalar(item);
                out += '\n';
            }
        }
    } else {
        out += pad;
        out += scalar(v);
        out += '\n';
    }
}

}  // namespace

// &, < and > are always escaped; double quotes only when quote is true. Apostrophes and control
// bytes pass through unchanged.
void xml_escape_into(std::string& out, std::string_view text, bool quote) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"':
                if (quote) out += "&quot;";
                else out += c;
                break;
            default: out += c;
        }
    }
}

// The output starts with a document marker. A scalar or an empty container at the root is written
// as a single line.
std::string to_yaml(const Json& value) {
    std::string out = "---\n";
    if (is_block(value)) {
        emit(value, 0, out);
    } else {
        out += scalar(value);
        out += '\n';
    }
    return out;
}

std::string JobFixture::results_yaml() const { return to_yaml(document); }

}  // namespace tesmar::testsupport
