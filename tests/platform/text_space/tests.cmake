tesmar_test(platform_text_space_test
  SOURCES space_test.cpp
  DEPS platform_text_space)
