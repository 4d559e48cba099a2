# Browser tests: headless Chromium driven by playwright-core, once against a mock server
# (hostile data the example archive lacks) and once against `tesmar logs view`.
set(E2E_DIR ${CMAKE_SOURCE_DIR}/tests/e2e)
set(E2E_STAMP ${CMAKE_BINARY_DIR}/e2e-npm-ci.stamp)
add_custom_command(OUTPUT ${E2E_STAMP}
  COMMAND ${NPM_PROGRAM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${E2E_STAMP}
  WORKING_DIRECTORY ${E2E_DIR}
  DEPENDS ${E2E_DIR}/package.json ${E2E_DIR}/package-lock.json
  COMMENT "Installing the browser tests' npm packages")
add_custom_target(e2e_packages ALL DEPENDS ${E2E_STAMP})

find_program(NODE_PROGRAM node REQUIRED)
add_test(NAME e2e.pages_mock
  COMMAND ${CMAKE_COMMAND} -E env E2E_ARTIFACTS_DIR=${CMAKE_BINARY_DIR}/e2e-artifacts/mock
          ${NODE_PROGRAM} --test viewer.test.js
  WORKING_DIRECTORY ${E2E_DIR})
add_test(NAME e2e.pages_viewer
  COMMAND bash ${E2E_DIR}/run-viewer.sh ${CMAKE_BINARY_DIR}
  WORKING_DIRECTORY ${E2E_DIR})
# The way to a failure (failures panel, search, error jumps, line links, keyboard...), with
# screenshots of the path to a failing section.
add_test(NAME e2e.pages_failure
  COMMAND ${CMAKE_COMMAND} -E env E2E_ARTIFACTS_DIR=${CMAKE_BINARY_DIR}/e2e-artifacts/failure
          ${NODE_PROGRAM} --test failure.test.js
  WORKING_DIRECTORY ${E2E_DIR})
# How the pages read (colours in logs, keyboard, times, words, counts, search marks, file order),
# the job simulator's finished result, and the README's screenshot (to docs/ with E2E_DOCS_DIR).
add_test(NAME e2e.pages_reading
  COMMAND ${CMAKE_COMMAND} -E env E2E_BUILD_DIR=${CMAKE_BINARY_DIR}
          E2E_ARTIFACTS_DIR=${CMAKE_BINARY_DIR}/e2e-artifacts/reading
          ${NODE_PROGRAM} --test reading.test.js
  WORKING_DIRECTORY ${E2E_DIR})
set_tests_properties(e2e.pages_reading PROPERTIES RESOURCE_LOCK chromium TIMEOUT 300)
# Jumps land in the window, both colour schemes and phone width stay readable, unreadable
# archives and too large files say so.
add_test(NAME e2e.pages_reach
  COMMAND ${CMAKE_COMMAND} -E env E2E_ARTIFACTS_DIR=${CMAKE_BINARY_DIR}/e2e-artifacts/reach
          ${NODE_PROGRAM} --test pages-reach.test.js
  WORKING_DIRECTORY ${E2E_DIR})
# Chromium is heavy: one browser test at a time.
set_tests_properties(e2e.pages_mock e2e.pages_viewer e2e.pages_failure e2e.pages_reach PROPERTIES RESOURCE_LOCK chromium TIMEOUT 300)

# Live mode as processes: the job simulator, `tesmar logs view --liveview` and Socket.IO clients.
add_test(NAME e2e.live_channel
  COMMAND ${CMAKE_COMMAND} -E env E2E_BUILD_DIR=${CMAKE_BINARY_DIR}
          ${NODE_PROGRAM} --test live.test.js
  WORKING_DIRECTORY ${E2E_DIR})
set_tests_properties(e2e.live_channel PROPERTIES TIMEOUT 240)
add_test(NAME e2e.live_page
  COMMAND ${CMAKE_COMMAND} -E env E2E_BUILD_DIR=${CMAKE_BINARY_DIR}
          E2E_ARTIFACTS_DIR=${CMAKE_BINARY_DIR}/e2e-artifacts/live
          ${NODE_PROGRAM} --test live-page.test.js
  WORKING_DIRECTORY ${E2E_DIR})
set_tests_properties(e2e.live_page PROPERTIES RESOURCE_LOCK chromium TIMEOUT 300)
# A result file that cannot be read, with the raw reader standing in: list verdict and page.
add_test(NAME e2e.pages_unread
  COMMAND ${CMAKE_COMMAND} -E env E2E_BUILD_DIR=${CMAKE_BINARY_DIR}
          ${NODE_PROGRAM} --test unread.test.js
  WORKING_DIRECTORY ${E2E_DIR})
set_tests_properties(e2e.pages_unread PROPERTIES RESOURCE_LOCK chromium TIMEOUT 300)
# The live page around the job's end and the viewer's stop.
add_test(NAME e2e.live_end
  COMMAND ${CMAKE_COMMAND} -E env E2E_BUILD_DIR=${CMAKE_BINARY_DIR}
          E2E_ARTIFACTS_DIR=${CMAKE_BINARY_DIR}/e2e-artifacts/live
          ${NODE_PROGRAM} --test live-end.test.js
  WORKING_DIRECTORY ${E2E_DIR})
set_tests_properties(e2e.live_end PROPERTIES RESOURCE_LOCK chromium TIMEOUT 300)
# The mock server answers as `tesmar logs view` on the example set, so it cannot drift.
add_test(NAME e2e.mock_parity
  COMMAND ${CMAKE_COMMAND} -E env E2E_BUILD_DIR=${CMAKE_BINARY_DIR}
          ${NODE_PROGRAM} --test mock-parity.test.js
  WORKING_DIRECTORY ${E2E_DIR})
set_tests_properties(e2e.mock_parity PROPERTIES TIMEOUT 180)
