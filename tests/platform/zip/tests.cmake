tesmar_test(test_platform_zip
  SOURCES zip_test.cpp
  DEPS platform_zip platform_fs)
