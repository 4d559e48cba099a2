tesmar_library(platform_zip
  SOURCES zip.cpp
  DEPS platform_errors platform_fs PkgConfig::LIBZIP)
