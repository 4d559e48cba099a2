tesmar_test(tesmar_cli_test
  SOURCES cli_test.cpp
  DEPS tesmar_cli)
