# wrk against the running viewer on the example archive, with nginx as the ceiling.

tesmar_bench(bench_server
  SOURCES server_bench.cpp
  DEPS CURL::libcurl nlohmann_json::nlohmann_json)
target_compile_definitions(bench_server PRIVATE
  TESMAR_PROGRAM="$<TARGET_FILE:tesmar>"
  TESMAR_EXAMPLE_ARCHIVE="${CMAKE_BINARY_DIR}/examples/example-job.zip")
add_dependencies(bench_server tesmar example_archive)
