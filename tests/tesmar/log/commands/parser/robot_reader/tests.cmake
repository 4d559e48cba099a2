
tesmar_test(tesmar_log_commands_parser_robot_reader_test
  SOURCES robot_reader_test.cpp
  DEPS tesmar_log_commands_parser_robot_reader tesmar_log_commands_parser_table tesmar_log_commands_archive
       tesmar_testsupport_jobgen)
target_compile_definitions(tesmar_log_commands_parser_robot_reader_test PRIVATE
  ROBOT_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
