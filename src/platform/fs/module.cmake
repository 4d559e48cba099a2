tesmar_library(platform_fs
  SOURCES fs.cpp
  DEPS platform_errors)
