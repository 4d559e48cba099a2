tesmar_test(tesmar_log_norvane_test
  SOURCES record_test.cpp format_test.cpp screen_handler_test.cpp tasklog_handler_test.cpp forked_test.cpp
          managed_test.cpp
  DEPS tesmar_log_norvane)
