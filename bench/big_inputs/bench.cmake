# Big and hostile inputs against the running viewer: parse times with the loop's answers
# meanwhile, and the viewer's peak memory under concurrent requests on a 200 MB line.
tesmar_bench(bench_big_inputs
  SOURCES big_inputs_bench.cpp
  DEPS CURL::libcurl nlohmann_json::nlohmann_json PkgConfig::LIBZIP Threads::Threads)
target_include_directories(bench_big_inputs PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(bench_big_inputs PRIVATE TESMAR_PROGRAM="$<TARGET_FILE:tesmar>")
add_dependencies(bench_big_inputs tesmar)
