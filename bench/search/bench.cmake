tesmar_bench(bench_search
  SOURCES search_bench.cpp
  DEPS tesmar_log_commands_server)
# The generated 1 GiB log goes below the build directory and is removed afterwards.
target_compile_definitions(bench_search PRIVATE TESMAR_BENCH_WORK_DIR="${CMAKE_BINARY_DIR}/bench-search-work")
