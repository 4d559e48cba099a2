// Parse cost of a large generated results file: the bare floors (RapidJSON's SAX reader with
// a handler that keeps nothing, libyaml's event loop) against platform::json::parse and
// platform::yaml::load on the same text.
#include <string>

#include <benchmark/benchmark.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <yaml.h>

#include "platform/json/json.hpp"
#include "platform/yaml/yaml.hpp"

namespace {

// With 400 tasks of 60 sections each, both generated documents hold 24,000 section objects of the
// same shape, so the JSON and YAML benchmarks parse the same content.
constexpr int kTasks = 400;
constexpr int kSections = 60;

// A job report shaped like the runner's: tasks, each with nested sections and their logs.
const std::string& results_json() {
    // The string is built once, on the first call, by a lambda that initialises a function-local
    // static. Later calls and every benchmark iteration reuse it, so generating the text stays
    // outside the timed loops.
    static const std::string text = [] {
        std::string s = R"({"report": {"name": "nightly", "starttime": "2024-03-05 10:20:30.500000", )"
                        R"("summary": {"passed": 10, "failed": 2, "errored": 0, "skipped": 1}, "tasks": [)";
        for (int t = 0; t < kTasks; ++t) {
            // The comma goes before every task but the first (t == 0), which keeps the array valid
            // JSON.
            if (t) s += ", ";
            s += R"({"id": "Task-)" + std::to_string(t) + R"(", "name": "script_)" + std::to_string(t) +
                 R"(.py", "result": "passed", "runtime": 12.25, "sections": [)";
            for (int k = 0; k < kSections; ++k) {
                if (k) s += ", ";
                // "runtime": NaN is not standard JSON, which is why the RapidJSON floor passes
                // kParseNanAndInfFlag. For k = 3 the logfile gets begin 3000 and begin_lines 60,
                // so each section's 1000-byte, 20-line slice follows the previous one.
                s += R"({"id": "section_)" + std::to_string(k) + R"(", "result": "passed", "runtime": NaN, )"
                     R"("starttime": "2024-03-05 10:20:30", "logfile": {"name": "TaskLog.Task-)" +
                     std::to_string(t) + R"(", "begin": )" + std::to_string(k * 1000) +
                     R"(, "size": 1000, "begin_lines": )" + std::to_string(k * 20) +
                     R"(, "size_lines": 20}, "processors": {"pre": [], "post": []}})";
            }
            // This closes the task's sections array and the task object.
            s += "]}";
        }
        // This closes the tasks array, the report object and the outer object.
        s += "]}}";
        return s;
    }();
    return text;
}

// The YAML holds the same content as results_json in block style, nested by two-space indentation
// from report through tasks and sections to logfile. .nan takes the place of NaN, and summary and
// processors stay in flow style.
const std::string& results_yaml() {
    static const std::string text = [] {
        std::string s =
            "report:\n  name: nightly\n  starttime: 2024-03-05 10:20:30.500000\n"
            "  summary: {passed: 10, failed: 2, errored: 0, skipped: 1}\n  tasks:\n";
        for (int t = 0; t < kTasks; ++t) {
            s += "  - id: Task-" + std::to_string(t) + "\n    name: script_" + std::to_string(t) +
                 ".py\n    result: passed\n    runtime: 12.25\n    sections:\n";
            for (int k = 0; k < kSections; ++k) {
                s += "    - id: section_" + std::to_string(k) +
                     "\n      result: passed\n      runtime: .nan\n      starttime: 2024-03-05 10:20:30\n"
                     "      logfile:\n        name: TaskLog.Task-" +
                     std::to_string(t) + "\n        begin: " + std::to_string(k * 1000) +
                     "\n        size: 1000\n        begin_lines: " + std::to_string(k * 20) +
                     "\n        size_lines: 20\n      processors: {pre: [], post: []}\n";
            }
        }
        return s;
    }();
    return text;
}

// BaseReaderHandler sends every SAX event to Default(). Returning true lets parsing continue while
// nothing is stored, so this measures tokenising alone.
struct NullHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NullHandler> {
    bool Default() { return true; }
};

void BM_RapidJsonSaxFloor(benchmark::State& state) {
    const std::string& text = results_json();
    for (auto _ : state) {
        rapidjson::MemoryStream ms(text.data(), text.size());
        rapidjson::Reader reader;
        NullHandler h;
        // The flags select iterative parsing without recursion, accept NaN, hand numbers to the
        // handler as strings so no numeric conversion happens, and validate UTF-8.
        auto ok = reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag |
                               rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag>(ms, h);
        benchmark::DoNotOptimize(ok);
    }
    // Bytes processed are iterations times input size, so the reported throughput compares across
    // the parse benchmarks that read the same text.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RapidJsonSaxFloor)->Unit(benchmark::kMillisecond);

void BM_JsonParse(benchmark::State& state) {
    const std::string& text = results_json();
    for (auto _ : state) {
        auto v = platform::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

void BM_JsonDumpCache(benchmark::State& state) {
    // The tree is parsed once before the loop, so only dump_cache is timed.
    auto v = platform::json::parse(results_json());
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto s = platform::json::dump_cache(v);
        bytes = s.size();
        benchmark::DoNotOptimize(s);
    }
    // Throughput counts the output size, taken from the last iteration's dump.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonDumpCache)->Unit(benchmark::kMillisecond);

void BM_LibyamlEventFloor(benchmark::State& state) {
    const std::string& text = results_yaml();
    for (auto _ : state) {
        // A fresh parser is made and deleted in each iteration, so its setup and teardown are
        // inside the timing.
        yaml_parser_t p;
        yaml_parser_initialize(&p);
        yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        yaml_event_t e;
        std::size_t n = 0;
        for (;;) {
            // The loop ends on a parse error or after the stream-end event. The type is read
            // before yaml_event_delete frees the event, and n gives the loop a result the
            // optimiser must keep.
            if (!yaml_parser_parse(&p, &e)) break;
            bool end = e.type == YAML_STREAM_END_EVENT;
            yaml_event_delete(&e);
            ++n;
            if (end) break;
        }
        yaml_parser_delete(&p);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibyamlEventFloor)->Unit(benchmark::kMillisecond);

void BM_YamlLoad(benchmark::State& state) {
    const std::string& text = results_yaml();
    for (auto _ : state) {
        auto n = platform::yaml::load(text);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_YamlLoad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
