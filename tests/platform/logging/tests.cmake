tesmar_test(platform_logging_test SOURCES logging_test.cpp stream_test.cpp config_test.cpp fork_lock_test.cpp
  DEPS platform_logging nlohmann_json::nlohmann_json)
