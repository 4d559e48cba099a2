# The pages are bundled by esbuild from web/src into web/dist, which the viewer serves.
find_program(NPM_PROGRAM npm REQUIRED)
set(WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(WEB_STAMP ${CMAKE_BINARY_DIR}/web-npm-ci.stamp)
add_custom_command(OUTPUT ${WEB_STAMP}
  COMMAND ${NPM_PROGRAM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${WEB_STAMP}
  WORKING_DIRECTORY ${WEB_DIR}
  DEPENDS ${WEB_DIR}/package.json ${WEB_DIR}/package-lock.json
  COMMENT "Installing the pages' npm packages")
file(GLOB_RECURSE WEB_SOURCES CONFIGURE_DEPENDS ${WEB_DIR}/src/*)
add_custom_command(OUTPUT ${WEB_DIR}/dist/index.html ${WEB_DIR}/dist/app.js ${WEB_DIR}/dist/app.css
  COMMAND ${NPM_PROGRAM} run --silent build
  WORKING_DIRECTORY ${WEB_DIR}
  DEPENDS ${WEB_STAMP} ${WEB_SOURCES} ${WEB_DIR}/build.mjs
  COMMENT "Bundling the viewer's pages")
add_custom_target(web_dist ALL DEPENDS ${WEB_DIR}/dist/index.html)

if(TESMAR_BUILD_TESTS)
  add_test(NAME web.units COMMAND ${NPM_PROGRAM} test --silent WORKING_DIRECTORY ${WEB_DIR})
endif()
