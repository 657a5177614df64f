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
  set(zub_browser_args --fake-agent ${CMAKE_BINARY_DIR}/fakes/fake_agent --fake-platform ${CMAKE_BINARY_DIR}/fakes/fake_open_platform
                       --chromium ${CHROMIUM_PROGRAM})
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    add_test(NAME web_browser
             COMMAND ${NODE_PROGRAM} browser-tests/run.mjs --zub $<TARGET_FILE:zub> --screens ${CMAKE_BINARY_DIR}/ui-screens ${zub_browser_args}
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
    # the longest test by far: started first (a high cost puts it at the head of ctest's order);
    # the browser and the server take two of ctest's slots (see below)
    set_tests_properties(web_browser PROPERTIES TIMEOUT 1800 COST 100000 PROCESSORS 2)
  else()
    # The tests that print a speed goal's figure run against the optimised server: the Release
    # zub of build-release/ (where `make run` builds it too) is brought up to date first, as a
    # test of its own. The rest of the suite runs against this tree's zub meanwhile, so the
    # optimised build and the longest test run beside each other and beside the rest of ctest.
    #
    # The heavy tests (this build, the browser tests, the lock check of source_checks.cmake) say
    # how many of ctest's slots (-j) they take: ctest gives a test no more slots than -j, so where
    # -j is 2 (make test on two cores) each of them runs with nothing beside it, and on a larger
    # machine they run beside each other and a few small tests.
    set(zub_release_dir ${CMAKE_SOURCE_DIR}/build-release)
    add_test(NAME web_release_zub
             COMMAND sh -c "${CMAKE_COMMAND} -S '${CMAKE_SOURCE_DIR}' -B '${zub_release_dir}' -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUB_WERROR=${ZUB_WERROR} > /dev/null && ${CMAKE_COMMAND} --build '${zub_release_dir}' --target zub")
    set_tests_properties(web_release_zub PROPERTIES FIXTURES_SETUP zub_release TIMEOUT 3600 COST 200000 PROCESSORS 4)
    add_test(NAME web_browser
             COMMAND ${NODE_PROGRAM} browser-tests/run.mjs --part rest --zub $<TARGET_FILE:zub> --screens ${CMAKE_BINARY_DIR}/ui-screens ${zub_browser_args}
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
    # never two browsers at once: the goals' figures are taken without the rest of the suite beside
    set_tests_properties(web_browser PROPERTIES TIMEOUT 1800 COST 100000 RESOURCE_LOCK browser PROCESSORS 2)
    add_test(NAME web_browser_goals
             COMMAND ${NODE_PROGRAM} browser-tests/run.mjs --part goals --zub ${zub_release_dir}/zub --screens ${CMAKE_BINARY_DIR}/ui-screens/goals ${zub_browser_args}
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
    set_tests_properties(web_browser_goals PROPERTIES TIMEOUT 1800 COST 150000 FIXTURES_REQUIRED zub_release RESOURCE_LOCK browser PROCESSORS 2)
  endif()
else()
  message(WARNING "chromium or node not found: the browser tests of the web UI are left out (run scripts/setup)")
endif()
