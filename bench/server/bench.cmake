# wrk against the running viewer on the example archive, with nginx as the ceiling.
include(${CMAKE_SOURCE_DIR}/tests/support/jobgen/jobgen.cmake)
if(NOT TARGET CURL::libcurl)
  find_package(CURL REQUIRED)
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  find_package(nlohmann_json REQUIRED)
endif()

tesmar_bench(bench_server
  SOURCES server_bench.cpp
  DEPS CURL::libcurl nlohmann_json::nlohmann_json)
target_compile_definitions(bench_server PRIVATE
  TESMAR_PROGRAM="$<TARGET_FILE:tesmar>"
  TESMAR_EXAMPLE_ARCHIVE="${CMAKE_BINARY_DIR}/examples/example-job.zip")
add_dependencies(bench_server tesmar example_archive)
