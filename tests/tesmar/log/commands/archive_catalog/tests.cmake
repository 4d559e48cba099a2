
tesmar_test(tesmar_log_commands_archive_catalog_test
  SOURCES archive_catalog_test.cpp
  DEPS tesmar_log_commands_archive_catalog tesmar_configuration platform_async platform_logging
       tesmar_testsupport_jobgen CURL::libcurl platform_web)
