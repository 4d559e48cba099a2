# The job archive generator: a library for tests and benchmarks, a program, the example
# archive and the example set of `make run`.
include_guard(GLOBAL)

add_library(tesmar_testsupport_jobgen STATIC
  ${CMAKE_CURRENT_LIST_DIR}/jobgen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zipwrite.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_clean.cpp
  ${CMAKE_CURRENT_LIST_DIR}/examples.cpp
  ${CMAKE_CURRENT_LIST_DIR}/robot_job.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xunitgen.cpp)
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

# The example set lies in the archive root of a user whose archive directory is
# ${CMAKE_BINARY_DIR}/examples (TESMAR_USER_ARCHIVES_DIRECTORY), written afresh each time.
set(TESMAR_EXAMPLE_SET_DIR ${CMAKE_BINARY_DIR}/examples/archive)
set(TESMAR_EXAMPLE_SET_STAMP ${CMAKE_BINARY_DIR}/examples/example-set.stamp)
add_custom_command(
  OUTPUT ${TESMAR_EXAMPLE_SET_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TESMAR_EXAMPLE_SET_DIR}
  COMMAND tesmar_jobgen example-set ${TESMAR_EXAMPLE_SET_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${TESMAR_EXAMPLE_SET_STAMP}
  DEPENDS tesmar_jobgen
  COMMENT "Generating the example set"
  VERBATIM)
add_custom_target(example_set ALL DEPENDS ${TESMAR_EXAMPLE_SET_STAMP})
