tesmar_bench(bench_json_yaml
  SOURCES json_yaml_bench.cpp
  DEPS platform_json platform_yaml benchmark::benchmark)
target_include_directories(bench_json_yaml PRIVATE ${TESMAR_RAPIDJSON_INCLUDE})
