include(${CMAKE_CURRENT_LIST_DIR}/jobgen.cmake)
