tesmar_test(platform_web_test
  SOURCES web_test.cpp
  DEPS platform_web platform_async platform_logging CURL::libcurl)
