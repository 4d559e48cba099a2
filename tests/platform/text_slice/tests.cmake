tesmar_test(platform_text_slice_test
  SOURCES slice_test.cpp
  DEPS platform_text_slice)
