// Records per second written through a logger with a TaskLogHandler to a file, one-line and
// three-line messages, beside spdlog's basic file sink writing the same lines with an
// equivalent pattern as the reference. Both flush every record into the kernel (the
// task-log handler always does; spdlog is told to with flush_on), and spdlog is also
// measured with its default flushing for comparison.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/logging/logging.hpp"
#include "platform/proc/proc.hpp"
#include "tesmar/log/norvane/norvane.hpp"

namespace {

namespace lg = platform::logging;
using tesmar::log::norvane::TaskLogHandler;

std::string bench_file(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/tesmar-bench-" + std::to_string(::getpid()) + "-" + name;
}

constexpr const char* kLine = "Connecting to device router-1 on port 23 with timeout 30s";
constexpr const char* kThree =
    "Connecting to device router-1 on port 23 with timeout 30s\n"
    "Connected; sending the enable password and waiting for the prompt\n"
    "Prompt seen: router-1#";

void BM_TaskLog(benchmark::State& state, const char* msg, int lines) {
    const std::string path = bench_file("tasklog.log");
    auto handler = std::make_shared<TaskLogHandler>(path, "w");
    lg::Logger& log = lg::getLogger("tesmar.bench.tasklog");
    log.propagate = false;
    log.setLevel(lg::INFO);
    log.addHandler(handler);
    for (auto _ : state) log.info(msg);
    log.removeHandler(handler);
    handler->close();
    state.SetItemsProcessed(state.iterations() * lines);
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    std::remove(path.c_str());
}

void BM_Spdlog(benchmark::State& state, const char* msg, int lines, bool flush_each) {
    const std::string path = bench_file(flush_each ? "spdlog-flush.log" : "spdlog.log");
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    auto log = std::make_shared<spdlog::logger>("bench", sink);
    // The same layout as a task-log line: counter, host, time, application, severity,
    // message name, tags, text (spdlog has no sequence number: the thread id stands in).
    const std::string host = platform::proc::hostname();
    log->set_pattern("%t: " + host + ": %Y-%m-%dT%H:%M:%S: %%BENCH-6-%l: %%[pid=%P][pname=MainProcess]: %v");
    if (flush_each) log->flush_on(spdlog::level::trace);
    // spdlog does not split a message into lines: each line is a record of its own.
    std::string parts[3];
    int n = 0;
    {
        std::string m = msg;
        std::size_t start = 0;
        while (n < 3) {
            std::size_t nl = m.find('\n', start);
            parts[n++] = m.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    for (auto _ : state)
        for (int i = 0; i < n; ++i) log->info(parts[i]);
    log->flush();
    state.SetItemsProcessed(state.iterations() * lines);
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    std::remove(path.c_str());
}

BENCHMARK_CAPTURE(BM_TaskLog, one_line, kLine, 1);
BENCHMARK_CAPTURE(BM_Spdlog, one_line_flush_each, kLine, 1, true);
BENCHMARK_CAPTURE(BM_Spdlog, one_line_default_flush, kLine, 1, false);
BENCHMARK_CAPTURE(BM_TaskLog, three_lines, kThree, 3);
BENCHMARK_CAPTURE(BM_Spdlog, three_lines_flush_each, kThree, 3, true);
BENCHMARK_CAPTURE(BM_Spdlog, three_lines_default_flush, kThree, 3, false);

}  // namespace

BENCHMARK_MAIN();
