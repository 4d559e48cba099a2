find_path(TESMAR_RAPIDJSON_INCLUDE rapidjson/reader.h REQUIRED)

tesmar_bench(bench_yaml_reader
  SOURCES yaml_reader_bench.cpp
  DEPS tesmar_log_commands_parser_yaml_reader tesmar_log_commands_archive tesmar_log_commands_parser_table
       tesmar_testsupport_jobgen PkgConfig::YAML)
target_include_directories(bench_yaml_reader PRIVATE ${TESMAR_RAPIDJSON_INCLUDE})
