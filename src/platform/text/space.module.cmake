tesmar_library(platform_text_space SOURCES space.cpp)
