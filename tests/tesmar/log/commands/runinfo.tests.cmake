tesmar_test(tesmar_log_commands_runinfo_test
  SOURCES runinfo_test.cpp
  DEPS tesmar_log_commands_archive platform_json platform_fs PkgConfig::LIBZIP)
