include(${CMAKE_SOURCE_DIR}/tests/support/jobgen/jobgen.cmake)
if(NOT TARGET CURL::libcurl)
  find_package(CURL REQUIRED)
endif()

tesmar_test(tesmar_log_commands_view_server_test
  SOURCES view_server_test.cpp
  DEPS tesmar_log_commands_view_server tesmar_configuration platform_async platform_web
       tesmar_testsupport_jobgen CURL::libcurl)
