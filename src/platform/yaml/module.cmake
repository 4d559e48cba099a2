tesmar_library(platform_yaml
  SOURCES yaml.cpp
  DEPS platform_errors platform_fs PkgConfig::YAML)
