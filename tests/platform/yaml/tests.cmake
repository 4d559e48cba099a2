tesmar_test(test_platform_yaml
  SOURCES yaml_test.cpp sink_test.cpp
  DEPS platform_yaml platform_json platform_fs)
