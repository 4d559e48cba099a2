tesmar_test(test_platform_fs
  SOURCES fs_test.cpp
  DEPS platform_fs Threads::Threads)
