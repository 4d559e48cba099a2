add_executable(tesmar ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_include_directories(tesmar PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tesmar PRIVATE tesmar_log_commands_logs tesmar_cli)
