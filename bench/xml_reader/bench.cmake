tesmar_bench(bench_xml_reader
  SOURCES xml_reader_bench.cpp
  DEPS tesmar_log_commands_parser_xml_reader tesmar_log_commands_archive tesmar_log_commands_parser_table
       tesmar_testsupport_jobgen)
# The generated report goes below the build directory and is removed afterwards.
target_compile_definitions(bench_xml_reader PRIVATE TESMAR_BENCH_DIR="${CMAKE_BINARY_DIR}")
