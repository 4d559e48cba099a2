# The reader reads the archive through parser::ArchiveAccess (its working directory and zip path).
tesmar_library(tesmar_log_commands_parser_xunit_reader
  SOURCES xunit_reader.cpp
  DEPS tesmar_log_commands_parser_reader_base_core platform_async platform_errors platform_text platform_text_space platform_xml
       fmt::fmt)
