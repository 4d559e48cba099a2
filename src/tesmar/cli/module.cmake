tesmar_library(tesmar_cli
  SOURCES cli.cpp
  DEPS platform_errors platform_text nlohmann_json::nlohmann_json)
