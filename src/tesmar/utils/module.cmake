tesmar_library(tesmar_utils SOURCES utils.cpp)
