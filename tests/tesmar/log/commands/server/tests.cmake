
tesmar_test(tesmar_log_commands_server_test
  SOURCES server_test.cpp
  DEPS tesmar_log_commands_server tesmar_log_commands_parser_table tesmar_configuration platform_async platform_text platform_web
       tesmar_testsupport_jobgen CURL::libcurl)

tesmar_test(tesmar_log_commands_server_search_test
  SOURCES search_test.cpp
  DEPS tesmar_log_commands_server platform_errors)
