# Fuzz targets. With TESMAR_FUZZ (a clang build, see `make fuzz`) each becomes a libFuzzer
# program; otherwise each is linked with a small driver that replays its seed corpus as a test.
set(FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TESMAR_FUZZ_TARGETS
  "zip_name|platform_zip"
  "json|platform_json"
  "yaml|platform_yaml"
  "xml|platform_xml"
  "tasklog_scan|tesmar_log_commands_parser_executions")
if(TESMAR_FUZZ)
  add_custom_target(fuzz_targets)
endif()
foreach(entry IN LISTS TESMAR_FUZZ_TARGETS)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 fuzz_name)
  list(GET parts 1 fuzz_deps)
  if(TESMAR_FUZZ)
    add_executable(fuzz_${fuzz_name} ${FUZZ_DIR}/${fuzz_name}_fuzz.cpp)
    target_link_options(fuzz_${fuzz_name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets fuzz_${fuzz_name})
    set(fuzz_program fuzz_${fuzz_name})
    set(fuzz_replay_args -runs=0)
  else()
    add_executable(fuzz_replay_${fuzz_name} ${FUZZ_DIR}/${fuzz_name}_fuzz.cpp ${FUZZ_DIR}/replay_main.cpp)
    set(fuzz_program fuzz_replay_${fuzz_name})
    set(fuzz_replay_args)
  endif()
  target_include_directories(${fuzz_program} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${fuzz_program} PRIVATE ${fuzz_deps})
  add_test(NAME fuzz_replay.${fuzz_name} COMMAND ${fuzz_program} ${fuzz_replay_args} ${FUZZ_DIR}/corpus/${fuzz_name})
endforeach()
