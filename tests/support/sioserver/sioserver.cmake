# A small server on the Socket.IO layer for the protocol suites, the client tests and the
# benchmark (it is no part of the product).
include_guard(GLOBAL)
add_executable(tesmar_sioserver ${CMAKE_CURRENT_LIST_DIR}/sioserver.cpp)
target_include_directories(tesmar_sioserver PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tesmar_sioserver PRIVATE platform_socketio platform_web platform_logging)
