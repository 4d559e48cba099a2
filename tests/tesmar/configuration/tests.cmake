tesmar_test(tesmar_configuration_test
  SOURCES configuration_test.cpp
  DEPS tesmar_configuration)
