# The reader reads the archive through parser::ArchiveAccess (its working directory and zip path).
tesmar_library(tesmar_log_commands_parser_xml_reader
  SOURCES xml_reader.cpp
  DEPS tesmar_log_commands_parser_reader_base_core platform_async platform_errors platform_text_numbers platform_text
       platform_xml PkgConfig::UUID fmt::fmt)
