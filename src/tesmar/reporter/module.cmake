tesmar_library(tesmar_reporter
  SOURCES reporter.cpp
  DEPS platform_errors platform_logging Boost::headers nlohmann_json::nlohmann_json fmt::fmt)
