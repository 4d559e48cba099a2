tesmar_library(tesmar_log_commands_logs
  SOURCES logs.cpp
  DEPS tesmar_log_commands_view_server tesmar_log_commands_archive_catalog tesmar_log_commands_archive
       tesmar_log_commands_settings tesmar_cli tesmar_configuration platform_web platform_logging platform_errors platform_text
       CURL::libcurl fmt::fmt Threads::Threads)
