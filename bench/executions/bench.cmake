tesmar_bench(executions_bench SOURCES executions_bench.cpp DEPS tesmar_log_commands_parser_executions)
# The generated task log goes under the build directory and is deleted after the run.
target_compile_definitions(executions_bench PRIVATE TESMAR_BENCH_DIR="${CMAKE_BINARY_DIR}")
