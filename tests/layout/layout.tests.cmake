# The layout of src/ itself: no two units include each other, directly or through others.
find_program(NODE_PROGRAM node REQUIRED)
add_test(NAME layout.include_cycles
         COMMAND ${NODE_PROGRAM} ${CMAKE_SOURCE_DIR}/tests/layout/include-cycles.js ${CMAKE_SOURCE_DIR}/src)
