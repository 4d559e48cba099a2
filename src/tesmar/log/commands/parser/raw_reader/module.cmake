# The reader reads the archive through parser::ArchiveAccess (its zip path).
tesmar_library(tesmar_log_commands_parser_raw_reader
  SOURCES raw_reader.cpp
  DEPS tesmar_log_commands_parser_reader_base_core platform_proc)
