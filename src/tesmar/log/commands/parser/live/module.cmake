tesmar_library(tesmar_log_commands_parser_live
  SOURCES live.cpp
  DEPS tesmar_reporter platform_errors nlohmann_json::nlohmann_json)
