tesmar_library(tesmar_cli
  SOURCES cli.cpp
  DEPS platform_errors nlohmann_json::nlohmann_json)
