tesmar_library(tesmar_log_commands_archive_catalog
  SOURCES archive_catalog.cpp
  DEPS tesmar_log_commands_archive tesmar_log_commands_settings tesmar_configuration
       platform_async platform_errors platform_logging platform_proc Boost::headers fmt::fmt)
