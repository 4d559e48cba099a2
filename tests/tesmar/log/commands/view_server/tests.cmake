
tesmar_test(tesmar_log_commands_view_server_test
  SOURCES view_server_test.cpp
  DEPS tesmar_log_commands_view_server tesmar_configuration platform_async platform_web
       tesmar_testsupport_jobgen CURL::libcurl)
