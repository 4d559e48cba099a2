tesmar_library(tesmar_log_commands_server
  SOURCES server.cpp search.cpp
  DEPS tesmar_log_commands_archive_catalog tesmar_log_commands_archive tesmar_log_commands_settings platform_web platform_json platform_fs platform_text_slice platform_async
       platform_logging platform_errors Boost::headers fmt::fmt)
# The pages of a source-tree build, found when nothing is installed beside the program.
target_compile_definitions(tesmar_log_commands_server PRIVATE TESMAR_SOURCE_WEB_DIR="${CMAKE_SOURCE_DIR}/web/dist")
