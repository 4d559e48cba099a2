# The section views read their logs through the ArchiveAccess they were built with (the
# archive implements it above this library).
tesmar_library(tesmar_log_commands_parser_reader_base_core
  SOURCES reader_base_core.cpp executions/section_reads.cpp
  DEPS platform_errors platform_async platform_text tesmar_log_commands_parser_executions
       platform_xml platform_fs Boost::headers nlohmann_json::nlohmann_json fmt::fmt)
