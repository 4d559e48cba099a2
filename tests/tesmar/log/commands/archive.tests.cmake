tesmar_test(tesmar_log_commands_archive_test
  SOURCES archive_test.cpp file_handler_test.cpp
  DEPS tesmar_log_commands_archive platform_json platform_fs PkgConfig::LIBZIP)
