// Reading a 64 KiB section slice near the end of a task log: the cost must not grow with the
// size of the log (the read seeks to the slice, it never scans from the start). The same slice
// is read from a 1 MiB log and from a 1 GiB log, generated here and removed afterwards.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/async/async.hpp"
#include "platform/text/slice.hpp"
#include "tesmar/log/commands/archive.hpp"

namespace {

namespace fs = std::filesystem;
using tesmar::log::commands::CharPage;
using tesmar::log::commands::LinesPage;
using tesmar::log::commands::Slice;

constexpr std::int64_t SLICE = 64 * 1024;
constexpr std::int64_t MiB = 1024 * 1024;

fs::path work_dir() { return fs::path(TESMAR_BENCH_WORK_DIR); }

fs::path log_path(std::int64_t size) { return work_dir() / ("task-" + std::to_string(size / MiB) + "MiB.log"); }

// Task-log lines with a little multi-byte text, written in 1 MiB blocks.
void generate(const fs::path& path, std::int64_t size) {
    std::string block;
    for (int i = 0; block.size() < static_cast<std::size_t>(MiB); ++i) {
        block += std::to_string(100000 + i) +
                 ": host1: 2024-05-01T10:00:00: %EXEC-6-INFO: %[pid=4242][pname=Task-1]: r\xC3\xA9sultat ligne " +
                 std::to_string(i) + "\n";
    }
    block.resize(static_cast<std::size_t>(MiB));
    block.back() = '\n';
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::int64_t written = 0; written < size; written += MiB) out.write(block.data(), MiB);
}

// A slice start on a line boundary about 128 KiB before the end.
std::int64_t slice_start(const fs::path& path) {
    auto size = static_cast<std::int64_t>(fs::file_size(path));
    std::ifstream in(path, std::ios::binary);
    in.seekg(size - 2 * SLICE);
    std::string skip;
    std::getline(in, skip);
    return static_cast<std::int64_t>(in.tellg());
}

void BM_ReadCharsSlice(benchmark::State& state) {
    const fs::path path = log_path(state.range(0) * MiB);
    const std::int64_t start = slice_start(path);
    for (auto _ : state) {
        std::string text = platform::text::read_chars(path, start, SLICE);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(state.iterations() * SLICE);
}

void BM_FileHandlerReadBytes(benchmark::State& state) {
    const fs::path path = log_path(state.range(0) * MiB);
    const std::int64_t start = slice_start(path);
    tesmar::log::commands::archive::FileHandler handler(work_dir());
    for (auto _ : state) {
        auto chunk = platform::async::run_sync(handler.read_bytes(path.string(), Slice(start, SLICE)));
        benchmark::DoNotOptimize(chunk);
    }
    state.SetBytesProcessed(state.iterations() * SLICE);
}

void BM_FileHandlerReadLines(benchmark::State& state) {
    const fs::path path = log_path(state.range(0) * MiB);
    const std::int64_t start = slice_start(path);
    tesmar::log::commands::archive::FileHandler handler(work_dir());
    for (auto _ : state) {
        auto chunk = platform::async::run_sync(handler.read_lines(path.string(), Slice(start, SLICE), LinesPage(0, 20)));
        benchmark::DoNotOptimize(chunk);
    }
}

BENCHMARK(BM_ReadCharsSlice)->Arg(1)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileHandlerReadBytes)->Arg(1)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileHandlerReadLines)->Arg(1)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    fs::create_directories(work_dir());
    generate(log_path(MiB), MiB);
    generate(log_path(1024 * MiB), 1024 * MiB);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
    return 0;
}
