if(NOT TARGET nlohmann_json::nlohmann_json)
  find_package(nlohmann_json REQUIRED)
endif()
if(NOT TARGET Boost::headers)
  find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS system)
endif()
if(NOT TARGET PkgConfig::UUID)
  pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
endif()

# The scan for device command executions, free of the archive and the reader base.
tesmar_library(tesmar_log_commands_parser_executions SOURCES executions.cpp
  DEPS platform_errors platform_text_slice Boost::headers nlohmann_json::nlohmann_json PkgConfig::UUID)

# LogSection's reads and executions are members of the reader base's LogSection: their source
# joins the reader base's library, with the archive they read through, so whatever links the
# reader base has them. Deferred to the end of the configuration, since that library is
# declared in a module file read after this one.
cmake_language(EVAL CODE "
  cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL target_sources
    tesmar_log_commands_parser_reader_base_core PRIVATE [[${CMAKE_CURRENT_LIST_DIR}/section_reads.cpp]])
  cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL target_link_libraries
    tesmar_log_commands_parser_reader_base_core PUBLIC
    tesmar_log_commands_parser_executions tesmar_log_commands_archive platform_xml platform_fs)")
