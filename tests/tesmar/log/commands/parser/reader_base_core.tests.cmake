if(NOT TARGET PkgConfig::TESMAR_LIBZIP)
  pkg_check_modules(TESMAR_LIBZIP REQUIRED IMPORTED_TARGET libzip)
endif()

tesmar_test(tesmar_log_commands_parser_reader_base_core_test
  SOURCES reader_base_core_test.cpp
  DEPS tesmar_log_commands_archive tesmar_log_commands_parser_reader_base_core platform_json PkgConfig::TESMAR_LIBZIP)
