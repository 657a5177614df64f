# Checks of the sources themselves, run by ctest beside the tests (and so by `make test` and CI):
# the layer order of src/ (scripts/check-layers) and its own tests, the formatting of the C++
# and web sources (scripts/check-format: clang-format and prettier), and clang's lock analysis
# of the program's units (scripts/check-locks: what `make tsa` finds, parsing only, two units at
# a time), and bench/README.md kept a reference of short rows (scripts/check-bench-readme) with its
# own tests.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME source_layers COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check-layers)
add_test(NAME source_layers_check_test COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check-layers-test)
add_test(NAME source_format COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-format)
add_test(NAME source_bench_readme COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check-bench-readme)
add_test(NAME source_bench_readme_check_test COMMAND ${Python3_EXECUTABLE}
         ${CMAKE_SOURCE_DIR}/scripts/check-bench-readme-test)
set_tests_properties(source_layers source_layers_check_test source_format source_bench_readme
                     source_bench_readme_check_test PROPERTIES TIMEOUT 120)
add_test(NAME source_locks COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check-locks ${CMAKE_BINARY_DIR}
         --jobs 2)
# About 150 s of CPU, two units at a time, in two of ctest's slots: where ctest has only two (make
# test on two cores) it runs with nothing beside it. The time-out only ends a hang: a machine
# loaded many times over its cores takes twenty minutes and more.
set_tests_properties(source_locks PROPERTIES TIMEOUT 2400 PROCESSORS 2)
