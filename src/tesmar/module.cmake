add_executable(tesmar ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_include_directories(tesmar PRIVATE ${CMAKE_SOURCE_DIR}/src)
