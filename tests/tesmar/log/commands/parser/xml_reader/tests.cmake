tesmar_test(tesmar_log_commands_parser_xml_reader_test
  SOURCES xml_reader_test.cpp
  DEPS tesmar_log_commands_parser_xml_reader tesmar_log_commands_archive)
target_compile_definitions(tesmar_log_commands_parser_xml_reader_test
  PRIVATE TESMAR_XML_REPORT_DIR="${CMAKE_CURRENT_LIST_DIR}/report")

# Archives read through the reader table and the cache, and served by the `tesmar` program.
tesmar_test(tesmar_log_commands_parser_xml_reader_e2e_test
  SOURCES archive_e2e_test.cpp
  DEPS tesmar_log_commands_parser_xml_reader tesmar_log_commands_archive tesmar_log_commands_parser_table
       tesmar_log_commands_settings tesmar_configuration platform_json platform_web tesmar_testsupport_jobgen
       CURL::libcurl)
target_compile_definitions(tesmar_log_commands_parser_xml_reader_e2e_test PRIVATE
  TESMAR_XML_REPORT_DIR="${CMAKE_CURRENT_LIST_DIR}/report" TESMAR_PROGRAM="$<TARGET_FILE:tesmar>")
add_dependencies(tesmar_log_commands_parser_xml_reader_e2e_test tesmar)
