# SPDX-License-Identifier: MIT
# cmake -DSOURCE_DIR=... -P eigen_versions.cmake
# The supported Eigen versions at their ends: 3.3.0 is 3.3, 3.5 and 4 are
# out, every 5.x is in, 6 is out.
cmake_minimum_required(VERSION 3.21)
include(${SOURCE_DIR}/cmake/Eigen3Versions.cmake)

set(supported 3.3 3.3.0 3.3.9 3.4 3.4.0 3.4.1 3.4.90 5 5.0 5.0.0 5.0.1 5.9.99)
set(unsupported 3.2 3.2.10 3.2.99 3.5 3.5.0 3.5.1 4 4.0 4.9 6 6.0 6.0.0 7.1)

set(failures "")
foreach(version ${supported})
  nonlinear_iterations_eigen3_supported(${version} ok)
  if(NOT ok)
    string(APPEND failures " ${version} (refused)")
  endif()
endforeach()
foreach(version ${unsupported})
  nonlinear_iterations_eigen3_supported(${version} ok)
  if(ok)
    string(APPEND failures " ${version} (accepted)")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "wrong answers for Eigen${failures}")
endif()
if(NOT nonlinear_iterations_eigen3_versions STREQUAL "3.3 to 3.4, or 5")
  message(FATAL_ERROR "the range reads '${nonlinear_iterations_eigen3_versions}'")
endif()
