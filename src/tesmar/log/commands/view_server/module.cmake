tesmar_library(tesmar_log_commands_view_server
  SOURCES view_server.cpp
  DEPS tesmar_log_commands_server platform_web platform_errors)
