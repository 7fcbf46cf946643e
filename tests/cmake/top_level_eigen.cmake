# SPDX-License-Identifier: MIT
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -P top_level_eigen.cmake
# The project's own configure against Eigen 3.3.0, 3.5.0, 6.0.0 and 3.2.10:
# the first is taken, the others stop the configure with the supported range
# and the version and place found.
cmake_minimum_required(VERSION 3.21)
include(${CMAKE_CURRENT_LIST_DIR}/fake_eigen.cmake)

set(only_the_library -DNONLINEAR_ITERATIONS_BUILD_PROGRAMS=OFF -DNONLINEAR_ITERATIONS_BUILD_TESTS=OFF
    -DNONLINEAR_ITERATIONS_INSTALL=OFF -DNONLINEAR_ITERATIONS_PACKAGE=OFF)
foreach(version 3.3.0 3.5.0 6.0.0 3.2.10)
  set(eigen "${WORK_DIR}/eigen-${version}")
  fake_eigen("${eigen}" ${version})
  file(REMOVE_RECURSE "${WORK_DIR}/build-${version}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build-${version}"
            -DEigen3_DIR=${eigen} ${only_the_library}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(version STREQUAL 3.3.0)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "Eigen 3.3.0 was refused:\n${output}")
    endif()
  else()
    if(status EQUAL 0)
      message(FATAL_ERROR "Eigen ${version} was taken")
    endif()
    string(REGEX REPLACE "[ \n]+" " " output "${output}")  # CMake wraps its messages
    expect_output("${output}" "nonlinear_iterations needs Eigen 3.3 to 3.4, or 5; found Eigen ${version} in ${eigen}"
                  "Eigen ${version}")
  endif()
endforeach()
