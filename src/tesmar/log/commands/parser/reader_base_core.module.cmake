# The section views read their logs through the Archive they were built with, and the archive
# keeps its parsed reader: the two libraries link each other.
tesmar_library(tesmar_log_commands_parser_reader_base_core
  SOURCES reader_base_core.cpp executions/section_reads.cpp
  DEPS platform_errors platform_async platform_text tesmar_log_commands_parser_executions tesmar_log_commands_archive
       platform_xml platform_fs Boost::headers nlohmann_json::nlohmann_json fmt::fmt)
