# SPDX-License-Identifier: MIT
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -P make_without_root.cmake
# What make says when Debian packages are missing, with stub id, sudo,
# dpkg-query and apt-get on PATH and nothing installed: a user without sudo
# is told what is missing and then how to install it, and nothing is tried;
# a user whose sudo fails is told that the install is being tried, then the
# same two lines; root is told only of the attempt. make stops each time
# before it builds anything.
cmake_minimum_required(VERSION 3.21)
include(${CMAKE_CURRENT_LIST_DIR}/fake_eigen.cmake)

find_program(make_program NAMES make gmake REQUIRED)
find_program(grep_program grep REQUIRED)
find_program(sh_program sh REQUIRED)

# stub(DIR NAME BODY): an executable shell script DIR/NAME.
function(stub dir name body)
  file(WRITE "${dir}/${name}" "#!${sh_program}\n${body}\n")
  file(CHMOD "${dir}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()

set(packages "g++ cmake make libeigen3-dev")
set(missing "make: missing Debian packages: ${packages}")
set(how "make: install them as root with: apt-get install ${packages}")
set(trying "Installing Debian packages: ${packages}")

# case: uid, whether a sudo is on PATH, and the lines expected, in order
foreach(case user-without-sudo user-with-failing-sudo root)
  set(bin "${WORK_DIR}/${case}/bin")
  file(REMOVE_RECURSE "${WORK_DIR}/${case}")
  file(MAKE_DIRECTORY "${bin}")
  # only these commands, so that no sudo of the host's is found
  file(CREATE_LINK "${grep_program}" "${bin}/grep" SYMBOLIC)
  stub("${bin}" dpkg-query "exit 1")
  stub("${bin}" apt-get "echo \"apt-get $*\" >>'${WORK_DIR}/${case}/calls'; exit 100")
  if(case STREQUAL root)
    stub("${bin}" id "echo 0")
    set(expected "${trying}")
  else()
    stub("${bin}" id "echo 1000")
    set(expected "${missing}" "${how}")
  endif()
  if(case STREQUAL user-with-failing-sudo)
    stub("${bin}" sudo "echo \"sudo $*\" >>'${WORK_DIR}/${case}/calls'; exit 1")
    set(expected "${trying}" "${missing}" "${how}")
  endif()

  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL PATH=${bin}
            ${make_program} --no-print-directory -C "${SOURCE_DIR}" programs
            BUILD_DIR=${WORK_DIR}/${case}/build
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(status EQUAL 0)
    message(FATAL_ERROR "${case}: make succeeded")
  endif()
  if(NOT output STREQUAL "")
    message(FATAL_ERROR "${case}: make printed on stdout:\n${output}")
  endif()
  # the lines of the recipe, without make's own closing error line
  string(REGEX REPLACE "\n$" "" errors "${errors}")
  string(REPLACE "\n" ";" lines "${errors}")
  list(FILTER lines EXCLUDE REGEX "^make(\\[[0-9]+\\])?: \\*\\*\\*")
  if(NOT lines STREQUAL expected)
    string(REPLACE ";" "\n" lines "${lines}")
    string(REPLACE ";" "\n" expected "${expected}")
    message(FATAL_ERROR "${case}: stderr reads\n${lines}\ninstead of\n${expected}")
  endif()
  if(EXISTS "${WORK_DIR}/${case}/build")
    message(FATAL_ERROR "${case}: make went on to the build")
  endif()
endforeach()

file(READ "${WORK_DIR}/user-with-failing-sudo/calls" calls)
expect_output("${calls}" "sudo apt-get update -q" "the failing sudo")
if(EXISTS "${WORK_DIR}/user-without-sudo/calls")
  message(FATAL_ERROR "without sudo, make still ran apt-get")
endif()
file(READ "${WORK_DIR}/root/calls" calls)
expect_output("${calls}" "apt-get update -q" "root")
