# The web UI's tests as ctest tests: the Vitest unit tests, and the browser tests that drive
# Debian's chromium against the real server with the fake agent (screenshots in ui-screens/).
if(NOT zub_web_ui_built)
  return()
endif()
find_program(NODE_PROGRAM node)
add_test(NAME web_unit COMMAND ${NPM_PROGRAM} run --silent test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
set_tests_properties(web_unit PROPERTIES TIMEOUT 300)

find_program(CHROMIUM_PROGRAM chromium PATHS /usr/bin NO_DEFAULT_PATH)
if(NODE_PROGRAM AND CHROMIUM_PROGRAM)
  add_test(NAME web_browser
           COMMAND ${NODE_PROGRAM} browser-tests/run.mjs --zub $<TARGET_FILE:zub>
                   --fake-agent ${CMAKE_BINARY_DIR}/fakes/fake_agent --fake-platform ${CMAKE_BINARY_DIR}/fakes/fake_open_platform --screens ${CMAKE_BINARY_DIR}/ui-screens
                   --chromium ${CHROMIUM_PROGRAM}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
  # The longest test by far: started first (a high cost puts it at the head of ctest's order), so
  # the rest of the suite runs beside it instead of after it.
  set_tests_properties(web_browser PROPERTIES TIMEOUT 900 COST 100000)
else()
  message(WARNING "chromium or node not found: the browser tests of the web UI are left out (run scripts/setup)")
endif()
