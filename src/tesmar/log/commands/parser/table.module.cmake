tesmar_library(tesmar_log_commands_parser_table
  SOURCES table.cpp
  DEPS tesmar_log_commands_parser_reader_base_core tesmar_log_commands_parser_yaml_reader
       tesmar_log_commands_parser_xml_reader)
