# SPDX-License-Identifier: MIT
# cmake -DBUILD_DIR=... -DWORK_DIR=... -P package_eigen.cmake
# The installed CMake package checks the Eigen it finds: a consumer's
# find_package(nonlinear_iterations) succeeds with Eigen 3.3.0 and 5.0.0 and
# fails with 3.5.0, 6.0.0 and 3.2.10, saying which range it needs and what
# it found where.
cmake_minimum_required(VERSION 3.21)
include(${CMAKE_CURRENT_LIST_DIR}/fake_eigen.cmake)

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${prefix}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}" --component dev
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the install failed:\n${output}")
endif()

set(consumer "${WORK_DIR}/consumer")
file(MAKE_DIRECTORY "${consumer}")
file(WRITE "${consumer}/CMakeLists.txt" [[
cmake_minimum_required(VERSION 3.21)
project(consumer NONE)
find_package(nonlinear_iterations CONFIG REQUIRED)
if(NOT TARGET nonlinear_iterations::solvers)
  message(FATAL_ERROR "found, but without nonlinear_iterations::solvers")
endif()
]])
foreach(version 3.3.0 5.0.0 3.5.0 6.0.0 3.2.10)
  set(eigen "${WORK_DIR}/eigen-${version}")
  fake_eigen("${eigen}" ${version})
  file(REMOVE_RECURSE "${WORK_DIR}/build-${version}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${consumer}" -B "${WORK_DIR}/build-${version}"
            -DCMAKE_PREFIX_PATH=${prefix} -DEigen3_DIR=${eigen}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(version VERSION_EQUAL 3.3.0 OR version VERSION_EQUAL 5.0.0)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "the package refused Eigen ${version}:\n${output}")
    endif()
  else()
    if(status EQUAL 0)
      message(FATAL_ERROR "the package took Eigen ${version}")
    endif()
    string(REGEX REPLACE "[ \n]+" " " output "${output}")
    expect_output("${output}" "needs Eigen 3.3 to 3.4, or 5; found Eigen ${version} in ${eigen}"
                  "Eigen ${version}")
  endif()
endforeach()
