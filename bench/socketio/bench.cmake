# Fan-out of one event to 100 and 1,000 WebSocket clients: the layer (tesmar_sioserver) and,
# in the same run, the npm socket.io server under Node as the reference.
#   node bench/socketio/fanout.js <build dir>/tesmar_sioserver   (or <build dir>/bench_socketio)
include(${CMAKE_SOURCE_DIR}/tests/support/sioserver/sioserver.cmake)
set(SIO_BENCH_DIR ${CMAKE_CURRENT_LIST_DIR})
set(SIO_BENCH_STAMP ${CMAKE_BINARY_DIR}/bench-socketio-npm-ci.stamp)
add_custom_command(OUTPUT ${SIO_BENCH_STAMP}
  COMMAND ${NPM_PROGRAM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${SIO_BENCH_STAMP}
  WORKING_DIRECTORY ${SIO_BENCH_DIR}
  DEPENDS ${SIO_BENCH_DIR}/package.json ${SIO_BENCH_DIR}/package-lock.json
  COMMENT "Installing the Socket.IO benchmark's npm packages")
add_custom_target(bench_socketio_packages ALL DEPENDS ${SIO_BENCH_STAMP} tesmar_sioserver)
# `make bench` runs every build/bench_* program: this one runs the script.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bench_socketio
  CONTENT "#!/bin/sh\nexec node \"${SIO_BENCH_DIR}/fanout.js\" \"$<TARGET_FILE:tesmar_sioserver>\" \"$@\"\n"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
