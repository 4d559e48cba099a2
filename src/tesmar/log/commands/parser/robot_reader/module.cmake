# The reader reads the archive through parser::ArchiveAccess (its working directory and zip path).
tesmar_library(tesmar_log_commands_parser_robot_reader
  SOURCES robot_reader.cpp
  DEPS tesmar_log_commands_parser_reader_base_core platform_async platform_errors platform_text platform_xml fmt::fmt)
