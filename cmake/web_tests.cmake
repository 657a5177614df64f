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
  # The figures the browser suite gives for its goals are taken against the optimised server:
  # outside a Release build, the Release zub of build-release/ (where `make run` builds it too)
  # is brought up to date first, as a test of its own that the suite waits for.
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    set(zub_browser_server $<TARGET_FILE:zub>)
  else()
    set(zub_release_dir ${CMAKE_SOURCE_DIR}/build-release)
    add_test(NAME web_release_zub
             COMMAND sh -c "${CMAKE_COMMAND} -S '${CMAKE_SOURCE_DIR}' -B '${zub_release_dir}' -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUB_WERROR=${ZUB_WERROR} > /dev/null && ${CMAKE_COMMAND} --build '${zub_release_dir}' --target zub")
    # started first: the browser suite, the longest test, waits for it
    set_tests_properties(web_release_zub PROPERTIES FIXTURES_SETUP zub_release TIMEOUT 1800 COST 200000)
    set(zub_browser_server ${zub_release_dir}/zub)
  endif()
  add_test(NAME web_browser
           COMMAND ${NODE_PROGRAM} browser-tests/run.mjs --zub ${zub_browser_server}
                   --fake-agent ${CMAKE_BINARY_DIR}/fakes/fake_agent --fake-platform ${CMAKE_BINARY_DIR}/fakes/fake_open_platform --screens ${CMAKE_BINARY_DIR}/ui-screens
                   --chromium ${CHROMIUM_PROGRAM}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
  # The longest test by far: started first (a high cost puts it at the head of ctest's order), so
  # the rest of the suite runs beside it instead of after it.
  set_tests_properties(web_browser PROPERTIES TIMEOUT 900 COST 100000)
  if(TARGET zub AND NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    set_tests_properties(web_browser PROPERTIES FIXTURES_REQUIRED zub_release)
  endif()
else()
  message(WARNING "chromium or node not found: the browser tests of the web UI are left out (run scripts/setup)")
endif()
