
tesmar_test(tesmar_log_commands_logs_test
  SOURCES logs_test.cpp
  DEPS tesmar_log_commands_logs tesmar_configuration platform_web platform_logging
       tesmar_testsupport_jobgen CURL::libcurl)

# Runs the `tesmar` program itself.
tesmar_test(tesmar_log_commands_logs_view_e2e_test
  SOURCES view_e2e_test.cpp
  DEPS platform_web tesmar_testsupport_jobgen CURL::libcurl tesmar_configuration)
target_compile_definitions(tesmar_log_commands_logs_view_e2e_test PRIVATE TESMAR_PROGRAM="$<TARGET_FILE:tesmar>")
add_dependencies(tesmar_log_commands_logs_view_e2e_test tesmar)
