# SPDX-License-Identifier: MIT
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -P build_testing.cmake
# CTest's BUILD_TESTING decides whether the tests are built by default: OFF
# leaves them out (and no tests/ folder is configured), ON or unset builds
# them, and NONLINEAR_ITERATIONS_BUILD_TESTS overrides it either way.
cmake_minimum_required(VERSION 3.21)
include(${CMAKE_CURRENT_LIST_DIR}/fake_eigen.cmake)

set(eigen "${WORK_DIR}/eigen")
fake_eigen("${eigen}" 3.4.0)
set(cases
  "-DBUILD_TESTING=OFF|OFF"
  "-DBUILD_TESTING=ON|ON"
  "|ON"
  "-DBUILD_TESTING=OFF -DNONLINEAR_ITERATIONS_BUILD_TESTS=ON|ON"
  "-DBUILD_TESTING=ON -DNONLINEAR_ITERATIONS_BUILD_TESTS=OFF|OFF")
set(index 0)
foreach(case IN LISTS cases)
  string(REGEX REPLACE "\\|.*" "" options "${case}")
  string(REGEX REPLACE ".*\\|" "" expected "${case}")
  separate_arguments(parts UNIX_COMMAND "${options}")
  set(build "${WORK_DIR}/build-${index}")
  math(EXPR index "${index} + 1")
  file(REMOVE_RECURSE "${build}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${build}" -DEigen3_DIR=${eigen}
            -DNONLINEAR_ITERATIONS_PACKAGE=OFF ${parts}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configure with '${parts}' failed:\n${output}")
  endif()
  file(STRINGS "${build}/CMakeCache.txt" line REGEX "^NONLINEAR_ITERATIONS_BUILD_TESTS:BOOL=")
  if(NOT line STREQUAL "NONLINEAR_ITERATIONS_BUILD_TESTS:BOOL=${expected}")
    message(FATAL_ERROR "with '${parts}': ${line}, expected ${expected}")
  endif()
  if(expected STREQUAL OFF AND EXISTS "${build}/tests")
    message(FATAL_ERROR "with '${parts}' the tests are configured all the same")
  endif()
  if(expected STREQUAL ON AND NOT EXISTS "${build}/tests/CTestTestfile.cmake")
    message(FATAL_ERROR "with '${parts}' no tests are configured")
  endif()
endforeach()
