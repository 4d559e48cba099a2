# wrk against the running viewer on the example archive, with nginx as the ceiling.

tesmar_bench(bench_server
  SOURCES server_bench.cpp
  DEPS CURL::libcurl nlohmann_json::nlohmann_json)
target_include_directories(bench_server PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(bench_server PRIVATE
  TESMAR_PROGRAM="$<TARGET_FILE:tesmar>"
  TESMAR_EXAMPLE_ARCHIVE="${CMAKE_BINARY_DIR}/examples/example-job.zip")
add_dependencies(bench_server tesmar example_archive)

# The result list of ten large archives against ten tiny ones.
set(TESMAR_PROGRAM "$<TARGET_FILE:tesmar>")
set(TESMAR_JOBGEN "$<TARGET_FILE:tesmar_jobgen>")
configure_file(${CMAKE_SOURCE_DIR}/bench/catalog/list_bench.sh.in ${CMAKE_BINARY_DIR}/bench_catalog_list.in @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bench_catalog_list INPUT ${CMAKE_BINARY_DIR}/bench_catalog_list.in
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# /api/info's latency while a heavy answer is built for another client.
if(TARGET GTest::gtest)
tesmar_bench(bench_server_heavy_answer
  SOURCES heavy_answer_bench.cpp
  DEPS tesmar_log_commands_server tesmar_configuration platform_web tesmar_testsupport_jobgen CURL::libcurl GTest::gtest)
target_include_directories(bench_server_heavy_answer PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/tesmar/log/commands/server)
endif()
