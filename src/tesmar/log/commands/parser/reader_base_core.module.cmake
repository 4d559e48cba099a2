if(NOT TARGET Boost::headers)
  find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS system)
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  find_package(nlohmann_json REQUIRED)
endif()
if(NOT TARGET fmt::fmt)
  find_package(fmt REQUIRED)
endif()

# The section views use the Archive they were built with through its header only (its data
# members and its virtual file operations); the archive library links this one.
tesmar_library(tesmar_log_commands_parser_reader_base_core
  SOURCES reader_base_core.cpp
  DEPS platform_errors platform_async Boost::headers nlohmann_json::nlohmann_json fmt::fmt)
