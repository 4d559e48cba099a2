tesmar_library(tesmar_configuration
  SOURCES configuration.cpp
  DEPS platform_errors nlohmann_json::nlohmann_json)
