/*
 * Builds a made-up device-clean job in memory and zips it. make_device_clean_job walks a fixed
 * list of task, device and step specs and writes each line into a TaskLog. Every TaskLog advances
 * one shared microsecond clock, so the start and stop times in the YAML report follow the order of
 * the log lines. Each level takes a Mark before its lines and, once they are written, emits a
 * logfile mapping of byte and line offsets into its task's log, with the same text stored in
 * job.slices. write_device_clean_zip then packs the report and job.files into one zip.
 */
#include "device_clean.hpp"

#include <cstdint>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include "jobgen.hpp"

namespace tesmar::testsupport {
namespace {

constexpr std::int64_t USEC = 1'000'000;
constexpr std::string_view HOST = "harbor";

// A plain YAML timestamp (it loads as a date-time).
std::string yaml_time(std::int64_t us) {
    std::tm tm = utc_of_us(us);
    char buf[48];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::string out = buf;
    if (const auto frac = us % USEC; frac != 0) {
        char f[16];
        std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac));
        out += f;
    }
    return out;
}

// Two decimals of seconds, e.g. 1234567 µs gives "1.23".
std::string seconds(std::int64_t us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(us) / USEC);
    return buf;
}

// One task's log: task-log lines with the job's host, and device output without prefix.
class TaskLog {
public:
    // clock is held by reference, so the caller's loop and this log move one clock together; it
    // must outlive the TaskLog.
    TaskLog(std::string file, int pid, std::string pname, std::int64_t& clock)
        : file_(std::move(file)), pid_(pid), pname_(std::move(pname)), clock_(clock) {}

    // Writes "<seq>: <host>: <stamp>: %<app>-6-INFO: %[pid=..][pname=..]: <message>". seq starts
    // at 1 in each log. The stamp has whole seconds only and is taken before the clock moves on by
    // 211317 µs.
    void log(std::string_view message, std::string_view app = "CLEAN") {
        std::tm tm = utc_of_us(clock_);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
        text_ += std::to_string(seq_++) + ": " + std::string(HOST) + ": " + stamp + ": %" + std::string(app) +
                 "-6-INFO: %[pid=" + std::to_string(pid_) + "][pname=" + pname_ + "]: " + std::string(message) + "\n";
        ++lines_;
        clock_ += 211'317;
    }
    // Device output is counted as a line like the rest, so size_lines stays right; it moves the
    // clock on by only 9013 µs.
    void raw(std::string_view line) {
        text_ += line;
        text_ += '\n';
        ++lines_;
        clock_ += 9'013;
    }

    // Byte length and line count of the log at one point, the start of a slice.
    struct Mark {
        std::size_t begin, begin_lines;
    };
    Mark mark() const { return {text_.size(), lines_}; }

    // The log-file mapping of the slice since `m`, at the given indent.
    std::string logfile(const Mark& m, int indent) const {
        // Measures from the mark to the current end, so it must run before further lines are
        // written. A mark at 120 bytes and 2 lines, with the text now 300 bytes and 5 lines, gives
        // begin 120, size 180, begin_lines 2, size_lines 3.
        const std::string pad(static_cast<std::size_t>(indent), ' ');
        return pad + "logfile:\n" + pad + "  name: " + file_ + "\n" + pad + "  begin: " + std::to_string(m.begin) +
               "\n" + pad + "  size: " + std::to_string(text_.size() - m.begin) + "\n" + pad +
               "  begin_lines: " + std::to_string(m.begin_lines) + "\n" + pad +
               "  size_lines: " + std::to_string(lines_ - m.begin_lines) + "\n";
    }
    // The same bytes that logfile() describes for this mark.
    std::string since(const Mark& m) const { return text_.substr(m.begin); }

    const std::string& file() const { return file_; }
    const std::string& text() const { return text_; }

private:
    std::string file_;
    int pid_;
    std::string pname_;
    std::int64_t& clock_;
    std::string text_;
    std::size_t lines_ = 0;
    std::uint64_t seq_ = 1;
};

struct StepSpec {
    std::string name;
    std::string command;
    std::vector<std::string> output;
    bool passed = true;
};

struct DeviceSpec {
    std::string id;
    std::vector<StepSpec> steps;
};

struct TaskSpec {
    std::string id;
    int pid;
    std::vector<DeviceSpec> devices;
};

// runtime is derived from the two times: start 0 and stop 1500000 µs give "1.50".
std::string times(std::int64_t start, std::int64_t stop, int indent) {
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    return pad + "starttime: " + yaml_time(start) + "\n" + pad + "stoptime: " + yaml_time(stop) + "\n" + pad +
           "runtime: " + seconds(stop - start) + "\n";
}

}  // namespace

DeviceCleanJob make_device_clean_job() {
    // edge2's reload step fails, so edge2 is not clean and clean-edge fails. That makes the job's
    // summary pass 2, fail 1, total 3, counted in devices.
    const std::vector<TaskSpec> tasks = {
        {"clean-edge",
         5120,
         {{"edge1",
           {{"connect", "show version", {"EdgeOS 4.2.1 (build 1187)", "uptime: 12 days, 3:04"}},
            {"erase", "erase startup-config", {"Erasing startup configuration... [OK]"}},
            {"reload", "reload", {"Proceed with reload? [confirm]", "Reloading..."}}}},
          {"edge2",
           {{"connect", "show version", {"EdgeOS 4.2.1 (build 1187)"}},
            {"erase", "erase startup-config", {"Erasing startup configuration... [OK]"}},
            {"reload", "reload", {"% Reload refused: image verification failed"}, false}}}}},
        {"clean-core",
         5188,
         {{"core1",
           {{"connect", "show version", {"CoreOS 9.0.3", "chassis: CR-8"}},
            {"erase", "write erase", {"Erase of nvram: complete"}}}}}},
    };

    DeviceCleanJob job;
    std::int64_t clock = 1709633700LL * USEC + 250'000;  // 2024-03-05 10:15:00.25 UTC
    const std::int64_t job_start = clock;
    std::string task_yaml;
    int job_pass = 0, job_fail = 0;

    for (const auto& task : tasks) {
        // Each task has its own log, so seq, byte offsets and line counts start at zero for it.
        TaskLog log("TaskLog." + task.id, task.pid, task.id, clock);
        const std::int64_t task_start = clock;
        const auto task_mark = log.mark();
        log.log("Starting device clean task " + task.id, "TASK");
        std::string devices_yaml;
        int pass = 0, fail = 0;
        for (const auto& device : task.devices) {
            const std::int64_t device_start = clock;
            const auto device_mark = log.mark();
            log.log("Cleaning device " + device.id);
            std::string steps_yaml;
            bool device_passed = true;
            // Step keys are numbered from 1 within each device.
            int key = 1;
            for (const auto& step : device.steps) {
                const std::int64_t step_start = clock;
                const auto step_mark = log.mark();
                log.log("Step " + step.name + " on " + device.id);
                log.log("+++ " + device.id + ": executing command '" + step.command + "' +++", "CONN");
                for (const auto& line : step.output) log.raw(line);
                log.log("Step " + step.name + " " + (step.passed ? "passed" : "failed"));
                // Stored under "device/step", after the step's result line and before any
                // device-level line.
                job.slices[device.id + "/" + step.name] = log.since(step_mark);
                steps_yaml += "          " + std::to_string(key++) + ":\n            name: " + step.name + "\n" +
                              times(step_start, clock, 12) + "            result: " + (step.passed ? "passed" : "failed") +
                              "\n" + log.logfile(step_mark, 12);
                // A failed step marks the device as failed, but its remaining steps still run and
                // are logged.
                device_passed = device_passed && step.passed;
            }
            log.log("Device " + device.id + " is " + (device_passed ? "clean" : "not clean"));
            job.slices[device.id] = log.since(device_mark);
            (device_passed ? pass : fail) += 1;
            // The device's steps are nested under its mapping, at indent 10 below the device's 6.
            devices_yaml += "      " + device.id + ":\n" + times(device_start, clock, 8) + "        result: " +
                            (device_passed ? "passed" : "failed") + "\n" + log.logfile(device_mark, 8) +
                            "        steps:\n" + steps_yaml;
        }
        log.log("Task " + task.id + " finished", "TASK");
        job.slices[task.id] = log.since(task_mark);
        // A task fails when any of its devices failed.
        task_yaml += "  " + task.id + ":\n" + times(task_start, clock, 4) + "    result: " +
                     (fail == 0 ? "passed" : "failed") + "\n" + log.logfile(task_mark, 4) + "    devices:\n" +
                     devices_yaml + "    summary:\n      pass: " + std::to_string(pass) +
                     "\n      fail: " + std::to_string(fail) + "\n      total: " + std::to_string(pass + fail) + "\n";
        job_pass += pass;
        job_fail += fail;
        // Stored only after the task's last line, so the file holds every slice taken from it.
        job.files[log.file()] = log.text();
        // One-second gap between tasks; the gap after the last task falls inside the job's stop
        // time.
        clock += USEC;
    }

    job.report = "---\ninitinfo:\n  resultid: CLEAN-20240305-0042\n  submitter: jdoe\n  user: jdoe\n"
                 "  cli: tesmar clean --testbed lab-tb1 --devices edge1 edge2 core1\n"
                 "  testbed_name: lab-tb1\n  host: " +
                 std::string(HOST) + "\n" + times(job_start, clock, 0) + "summary:\n  pass: " +
                 std::to_string(job_pass) + "\n  fail: " + std::to_string(job_fail) +
                 "\n  total: " + std::to_string(job_pass + job_fail) + "\ntasks:\n" + task_yaml;
    job.files[std::string(DEFAULT_HEALTH_FILE)] =
        "{\n  \"version\": 1,\n  \"status\": \"healthy\",\n  \"checks\": [{\"name\": \"testbed_reachable\", \"result\": \"ok\"}]\n}";
    return job;
}

// The report goes in first as CleanResultsDetails.yaml, followed by each entry of job.files in its
// iteration order.
void write_device_clean_zip(const DeviceCleanJob& job, const std::filesystem::path& zip_path) {
    std::vector<std::pair<std::string, std::string>> members;
    members.emplace_back("CleanResultsDetails.yaml", job.report);
    for (const auto& [name, bytes] : job.files) members.emplace_back(name, bytes);
    write_zip_members(zip_path, members);
}

}  // namespace tesmar::testsupport
