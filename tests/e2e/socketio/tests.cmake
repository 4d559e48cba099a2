# The Socket.IO layer against real clients: the protocols' own compliance suites, the npm
# socket.io-client under Node, and the bundled client in headless Chromium. Each test starts
# its own tesmar_sioserver on a port of the system's choosing.
include(${CMAKE_SOURCE_DIR}/tests/support/sioserver/sioserver.cmake)
find_program(NODE_PROGRAM node REQUIRED)
set(SIO_E2E_DIR ${CMAKE_CURRENT_LIST_DIR})

# The suites are kept beside the repository (../shared/conformance), read-only: each is copied
# into the build tree and gets its npm packages there.
set(TESMAR_CONFORMANCE_DIR ${CMAKE_SOURCE_DIR}/../shared/conformance CACHE PATH
    "The Socket.IO protocols' compliance suites (engine.io-protocol/ and socket.io-protocol/)")
get_filename_component(SIO_CONFORMANCE_DIR ${TESMAR_CONFORMANCE_DIR} ABSOLUTE)
if(NOT EXISTS ${SIO_CONFORMANCE_DIR}/engine.io-protocol/test-suite/test-suite.js OR
   NOT EXISTS ${SIO_CONFORMANCE_DIR}/socket.io-protocol/test-suite/test-suite.js)
  set(SIO_CONFORMANCE_DIR "")
endif()
if(SIO_CONFORMANCE_DIR)
  foreach(suite engine.io-protocol socket.io-protocol)
    set(copy ${CMAKE_BINARY_DIR}/conformance/${suite})
    set(stamp ${CMAKE_BINARY_DIR}/conformance/${suite}.stamp)
    add_custom_command(OUTPUT ${stamp}
      COMMAND bash ${SIO_E2E_DIR}/copy-suite.sh ${SIO_CONFORMANCE_DIR}/${suite}/test-suite ${copy}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${SIO_CONFORMANCE_DIR}/${suite}/test-suite/test-suite.js
              ${SIO_CONFORMANCE_DIR}/${suite}/test-suite/package-lock.json ${SIO_E2E_DIR}/copy-suite.sh
      COMMENT "Copying the ${suite} compliance suite and installing its npm packages")
    list(APPEND SIO_SUITE_STAMPS ${stamp})
    add_test(NAME e2e.socketio.conformance.${suite}
      COMMAND bash ${SIO_E2E_DIR}/run-suite.sh $<TARGET_FILE:tesmar_sioserver> ${copy})
    # The suites fix a 200 ms ping timeout, and some cases never answer a ping: their whole
    # exchange must fit in that window. On a busy machine a browser or live test beside them
    # starves the suite's client past it now and then, so they run with nothing else.
    set_tests_properties(e2e.socketio.conformance.${suite} PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE)
  endforeach()
  add_custom_target(sio_conformance_suites ALL DEPENDS ${SIO_SUITE_STAMPS})
else()
  # A missing folder must never pass silently: the test that stands for the suites fails.
  set(SIO_MISSING "the protocol compliance suites are missing: they must be in ${TESMAR_CONFORMANCE_DIR}")
  message(WARNING "${SIO_MISSING}")
  add_test(NAME e2e.socketio.conformance COMMAND bash -c "echo '${SIO_MISSING}' >&2; exit 1")
endif()

# socket.io-client (and esbuild for the browser page), pinned by the package lock.
set(SIO_CLIENT_STAMP ${CMAKE_BINARY_DIR}/e2e-socketio-npm-ci.stamp)
add_custom_command(OUTPUT ${SIO_CLIENT_STAMP}
  COMMAND ${NPM_PROGRAM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${SIO_CLIENT_STAMP}
  WORKING_DIRECTORY ${SIO_E2E_DIR}
  DEPENDS ${SIO_E2E_DIR}/package.json ${SIO_E2E_DIR}/package-lock.json
  COMMENT "Installing the Socket.IO client tests' npm packages")
add_custom_target(sio_client_packages ALL DEPENDS ${SIO_CLIENT_STAMP})

add_test(NAME e2e.socketio.client
  COMMAND ${CMAKE_COMMAND} -E env SIOSERVER=$<TARGET_FILE:tesmar_sioserver>
          ${NODE_PROGRAM} --test client.test.js
  WORKING_DIRECTORY ${SIO_E2E_DIR})
add_test(NAME e2e.socketio.browser
  COMMAND ${CMAKE_COMMAND} -E env SIOSERVER=$<TARGET_FILE:tesmar_sioserver>
          SIO_PAGE_DIR=${CMAKE_BINARY_DIR}/e2e-socketio-page
          ${NODE_PROGRAM} --test browser.test.js
  WORKING_DIRECTORY ${SIO_E2E_DIR})
# Its short-ping cases give the client 200 ms to answer or to finish an exchange: it runs alone
# too, for the reason the compliance suites do.
set_tests_properties(e2e.socketio.client PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE)
set_tests_properties(e2e.socketio.browser PROPERTIES RESOURCE_LOCK chromium TIMEOUT 120)
