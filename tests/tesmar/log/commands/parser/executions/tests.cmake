tesmar_test(tesmar_log_commands_parser_executions_test SOURCES patterns_test.cpp scan_test.cpp
  DEPS tesmar_log_commands_parser_executions)

if(NOT TARGET PkgConfig::LIBZIP)
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
endif()
tesmar_test(tesmar_log_commands_parser_section_reads_test SOURCES section_reads_test.cpp
  DEPS tesmar_log_commands_parser_reader_base_core tesmar_log_commands_archive platform_async PkgConfig::LIBZIP)
