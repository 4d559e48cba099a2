# tesmar_library(<target> SOURCES <files...> [DEPS <targets...>])
# Sources are relative to the calling .cmake file. Headers are included as
# "platform/..." or "tesmar/..." from src/.
function(tesmar_library target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  set(srcs)
  foreach(s IN LISTS A_SOURCES)
    list(APPEND srcs ${CMAKE_CURRENT_LIST_DIR}/${s})
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${A_DEPS})
endfunction()

# tesmar_test(<name> SOURCES <files...> [DEPS <targets...>])
# One GoogleTest program per test group, each test registered with CTest.
function(tesmar_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  set(srcs)
  foreach(s IN LISTS A_SOURCES)
    list(APPEND srcs ${CMAKE_CURRENT_LIST_DIR}/${s})
  endforeach()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Run through `cmake -E env` so every test sees where the sources and the build are
  # (the ENVIRONMENT property of discovered tests keeps only one variable).
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_COMMAND};-E;env;TESMAR_SOURCE_DIR=${CMAKE_SOURCE_DIR};TESMAR_BINARY_DIR=${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# tesmar_bench(<name> SOURCES <files...> [DEPS <targets...>])
function(tesmar_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  set(srcs)
  foreach(s IN LISTS A_SOURCES)
    list(APPEND srcs ${CMAKE_CURRENT_LIST_DIR}/${s})
  endforeach()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()
