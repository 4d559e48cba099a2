tesmar_library(tesmar_log_commands_liveview_core
  SOURCES liveview_core.cpp
  DEPS tesmar_log_commands_archive tesmar_log_commands_parser_live tesmar_reporter platform_socketio platform_web
       platform_async platform_logging platform_text platform_fs platform_errors Boost::headers fmt::fmt)
