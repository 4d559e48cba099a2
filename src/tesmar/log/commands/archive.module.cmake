# The archive sits above the reader table: it builds readers from it and hands them itself as
# their parser::ArchiveAccess.
tesmar_library(tesmar_log_commands_archive
  SOURCES archive.cpp runinfo.cpp
  DEPS platform_async platform_errors platform_fs platform_json platform_logging platform_text platform_text_slice platform_zip
       tesmar_log_commands_parser_reader_base_core tesmar_log_commands_parser_table tesmar_log_commands_settings tesmar_configuration)
