# SPDX-License-Identifier: MIT
# Helpers shared by the directory build files: a module is every *.cc of a
# directory except its unit tests (and main.cc); each *_test.cc beside it
# becomes its own GoogleTest program registered with CTest.

function(marl_module name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cc)
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  list(FILTER sources EXCLUDE REGEX "/main\\.cc$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# marl_unit_tests(dir libs...): one test program per *_test.cc in dir.
function(marl_unit_tests dir)
  if(NOT MARL_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cc)
  foreach(test_source ${tests})
    get_filename_component(stem ${test_source} NAME_WE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    string(REPLACE "/" "_" prefix ${rel})
    set(target ${prefix}_${stem})
    # coverage_counts.cc keeps the coverage counts of children ending in _exit or abort;
    # unit_test_main.cc starts the tests in the C locale.
    add_executable(${target} ${test_source} ${PROJECT_SOURCE_DIR}/tests/support/coverage_counts.cc
                   ${PROJECT_SOURCE_DIR}/tests/support/unit_test_main.cc)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${MARL_TEST_BIN_DIR})
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gmock)
    target_compile_definitions(${target} PRIVATE
      MARL_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
      MARL_FAKES_DIR="${MARL_FAKES_DIR}"
      MARL_TEST_BIN_DIR="${MARL_TEST_BIN_DIR}"
      MARL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()

# marl_label_tests(label regex): gives label to every test registered so far
# in the calling directory whose name matches regex (so that a new test named
# alike gets it too; ctest -L label selects them).
function(marl_label_tests label regex)
  if(NOT MARL_TESTS)
    return()
  endif()
  get_directory_property(tests TESTS)
  foreach(test ${tests})
    if(test MATCHES "${regex}")
      set_property(TEST ${test} APPEND PROPERTY LABELS ${label})
    endif()
  endforeach()
endfunction()
