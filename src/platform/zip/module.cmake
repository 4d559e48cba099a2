if(NOT TARGET PkgConfig::TESMAR_LIBZIP)
  pkg_check_modules(TESMAR_LIBZIP REQUIRED IMPORTED_TARGET libzip)
endif()

tesmar_library(platform_zip
  SOURCES zip.cpp
  DEPS platform_errors platform_fs PkgConfig::TESMAR_LIBZIP)
