tesmar_test(tesmar_log_commands_settings_test
  SOURCES settings_test.cpp
  DEPS tesmar_log_commands_settings)
