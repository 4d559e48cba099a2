tesmar_bench(bench_archive_slice
  SOURCES slice_bench.cpp
  DEPS tesmar_log_commands_archive platform_text_slice benchmark::benchmark)
# The generated logs (1 MiB and 1 GiB) go below the build directory and are removed afterwards.
target_compile_definitions(bench_archive_slice PRIVATE TESMAR_BENCH_WORK_DIR="${CMAKE_BINARY_DIR}/bench-archive-work")
