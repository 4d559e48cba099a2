# The scan for device command executions, free of the archive and the reader base.
tesmar_library(tesmar_log_commands_parser_executions SOURCES executions.cpp
  DEPS platform_errors platform_text_slice Boost::headers nlohmann_json::nlohmann_json PkgConfig::UUID)
