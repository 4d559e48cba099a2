tesmar_library(platform_logging SOURCES logging.cpp stream.cpp config.cpp
  DEPS platform_errors platform_proc platform_text nlohmann_json::nlohmann_json Threads::Threads)
