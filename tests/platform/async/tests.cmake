tesmar_test(platform_async_test
  SOURCES async_test.cpp
  DEPS platform_async platform_errors platform_logging)
