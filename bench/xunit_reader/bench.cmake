tesmar_bench(bench_xunit_reader
  SOURCES xunit_reader_bench.cpp
  DEPS tesmar_log_commands_parser_xunit_reader tesmar_log_commands_archive tesmar_log_commands_parser_table
       tesmar_testsupport_jobgen)
