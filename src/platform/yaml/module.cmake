if(NOT TARGET PkgConfig::TESMAR_YAML)
  pkg_check_modules(TESMAR_YAML REQUIRED IMPORTED_TARGET yaml-0.1)
endif()

tesmar_library(platform_yaml
  SOURCES yaml.cpp
  DEPS platform_errors platform_fs PkgConfig::TESMAR_YAML)
