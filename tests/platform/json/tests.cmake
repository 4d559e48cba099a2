tesmar_test(test_platform_json
  SOURCES json_test.cpp
  DEPS platform_json platform_fs)
