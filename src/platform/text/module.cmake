tesmar_library(platform_text SOURCES text.cpp)
