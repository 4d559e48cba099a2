tesmar_bench(bench_logging SOURCES logging_bench.cpp
  DEPS tesmar_log_norvane spdlog::spdlog benchmark::benchmark)
