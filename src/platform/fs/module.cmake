tesmar_library(platform_fs
  SOURCES fs.cpp pure_path.cpp
  DEPS platform_errors)
