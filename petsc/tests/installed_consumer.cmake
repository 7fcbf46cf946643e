# SPDX-License-Identifier: MIT
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DMPIEXEC=... -P installed_consumer.cmake
# A project of its own takes the installed component in with
# find_package(nonlinear_iterations CONFIG REQUIRED COMPONENTS petsc), links
# nonlinear_iterations::petsc, and its program solves under mpirun on two
# ranks.
cmake_minimum_required(VERSION 3.21)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed:\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
foreach(component dev petsc)
  run("the install of ${component}" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
      --component ${component})
endforeach()
run("configuring the example against the install"
    ${CMAKE_COMMAND} -S "${SOURCE_DIR}/examples/petsc" -B "${WORK_DIR}/example"
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Wpedantic -Werror")
run("building the example" ${CMAKE_COMMAND} --build "${WORK_DIR}/example")
run("the example under mpirun" ${MPIEXEC} -np 2 --oversubscribe "${WORK_DIR}/example/heat_3d" 8)
if(NOT output MATCHES "on 2 ranks: (rtol|atol) after [0-9]+ steps")
  message(FATAL_ERROR "the example did not converge on two ranks:\n${output}")
endif()
message(STATUS "${output}")
