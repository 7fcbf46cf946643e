# SPDX-License-Identifier: MIT
# The Eigen versions that the solvers support: 3.3 to 3.4, and 5. No single
# version request to find_package serves both: Eigen 3.4's version file
# rejects a range that reaches past major version 3, and Eigen 5's reads
# "3.3" as 3.3.x only. So Eigen is found without a version and its version
# checked with this, by the build and by the installed CMake package alike.
set(nonlinear_iterations_eigen3_versions "3.3 to 3.4, or 5")

# Sets RESULT to TRUE when VERSION is one of them.
function(nonlinear_iterations_eigen3_supported version result)
  if((version VERSION_GREATER_EQUAL 3.3 AND version VERSION_LESS 3.5)
     OR (version VERSION_GREATER_EQUAL 5 AND version VERSION_LESS 6))
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()
