# The job archive generator: a library for tests and benchmarks, a program, and the example
# archive of `make run`.
include_guard(GLOBAL)

add_library(tesmar_testsupport_jobgen STATIC
  ${CMAKE_CURRENT_LIST_DIR}/jobgen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zipwrite.cpp)
target_include_directories(tesmar_testsupport_jobgen PUBLIC ${CMAKE_SOURCE_DIR}/tests/support/jobgen)
target_link_libraries(tesmar_testsupport_jobgen PUBLIC nlohmann_json::nlohmann_json PRIVATE PkgConfig::LIBZIP)
# The report XML variant of a job takes the report's namespace from the reader's header.
target_sources(tesmar_testsupport_jobgen PRIVATE ${CMAKE_CURRENT_LIST_DIR}/report_xml.cpp)
target_include_directories(tesmar_testsupport_jobgen PRIVATE ${CMAKE_SOURCE_DIR}/src)

add_executable(tesmar_jobgen ${CMAKE_CURRENT_LIST_DIR}/jobgen_main.cpp)
target_link_libraries(tesmar_jobgen PRIVATE tesmar_testsupport_jobgen)

set(TESMAR_EXAMPLE_ARCHIVE ${CMAKE_BINARY_DIR}/examples/example-job.zip)
add_custom_command(
  OUTPUT ${TESMAR_EXAMPLE_ARCHIVE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/examples
  COMMAND tesmar_jobgen example ${TESMAR_EXAMPLE_ARCHIVE}
  DEPENDS tesmar_jobgen
  COMMENT "Generating the example job archive"
  VERBATIM)
add_custom_target(example_archive ALL DEPENDS ${TESMAR_EXAMPLE_ARCHIVE})
