tesmar_library(tesmar_log_commands_settings
  SOURCES settings.cpp
  DEPS nlohmann_json::nlohmann_json)
