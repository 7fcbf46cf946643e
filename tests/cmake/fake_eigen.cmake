# SPDX-License-Identifier: MIT
# fake_eigen(DIR VERSION): writes an Eigen3 CMake package of VERSION into DIR
# that defines Eigen3::Eigen and nothing else, so that a configure can be
# run against any Eigen version without installing one.
function(fake_eigen dir version)
  file(REMOVE_RECURSE "${dir}")
  file(WRITE "${dir}/Eigen3Config.cmake"
    "if(NOT TARGET Eigen3::Eigen)\n  add_library(Eigen3::Eigen INTERFACE IMPORTED)\nendif()\n")
  file(WRITE "${dir}/Eigen3ConfigVersion.cmake"
    "set(PACKAGE_VERSION ${version})\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
endfunction()

# expect_output(OUTPUT TEXT CONTEXT): fails unless TEXT is in OUTPUT.
function(expect_output output text context)
  string(FIND "${output}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${context}: no '${text}' in:\n${output}")
  endif()
endfunction()
