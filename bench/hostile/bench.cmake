tesmar_bench(bench_hostile
  SOURCES hostile_bench.cpp
  DEPS tesmar_log_commands_archive tesmar_configuration platform_async platform_zip PkgConfig::LIBZIP)
# The generated slice (1 GiB) and bomb go below the build directory and are removed afterwards.
target_compile_definitions(bench_hostile PRIVATE TESMAR_BENCH_WORK_DIR="${CMAKE_BINARY_DIR}/bench-hostile-work")
