add_library(platform_errors INTERFACE)
target_include_directories(platform_errors INTERFACE ${CMAKE_SOURCE_DIR}/src)
