# The job simulator of live mode: a running job with a reporter socket, for the live tests,
# the live benchmark and for trying `tesmar logs view --liveview` by hand.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/../jobgen/jobgen.cmake)

add_executable(tesmar_jobsim ${CMAKE_CURRENT_LIST_DIR}/jobsim_main.cpp)
target_include_directories(tesmar_jobsim PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tesmar_jobsim PRIVATE tesmar_testsupport_jobgen tesmar_log_norvane platform_logging Threads::Threads)
