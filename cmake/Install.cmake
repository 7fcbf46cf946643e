# SPDX-License-Identifier: MIT
# Installation (GNUInstallDirs) of the header-only library, in the CPack
# component `dev`: the headers, the CMake package with its export set, and
# the pkg-config file; and of the programs, in `programs`, where they are
# built. A parent project that takes this one in may include it
# (NONLINEAR_ITERATIONS_INSTALL=ON), so that its own exported targets can
# depend on nonlinear_iterations::solvers; the Debian packaging is
# cmake/Package.cmake's.
include(CMakePackageConfigHelpers)

set(generated ${PROJECT_BINARY_DIR}/generated)

if(TARGET tridisolve)
  install(TARGETS tridisolve cyclestart RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
endif()

# The header-only solvers, as nonlinear_iterations::solvers. Headers only, so
# the CMake and pkg-config files are architecture-independent and go to share.
foreach(dir ${NONLINEAR_ITERATIONS_INCLUDE_DIRS})
  install(DIRECTORY ${dir}/nonlinear_iterations DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT dev FILES_MATCHING PATTERN "*.hpp")
endforeach()
install(TARGETS solvers EXPORT nonlinear_iterations_targets)
set(config_dir ${CMAKE_INSTALL_DATADIR}/cmake/nonlinear_iterations)
install(EXPORT nonlinear_iterations_targets
  NAMESPACE nonlinear_iterations::
  FILE nonlinear_iterationsTargets.cmake
  DESTINATION ${config_dir}
  COMPONENT dev)
configure_package_config_file(cmake/nonlinear_iterationsConfig.cmake.in
  ${generated}/nonlinear_iterationsConfig.cmake
  INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${generated}/nonlinear_iterationsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES
  ${generated}/nonlinear_iterationsConfig.cmake
  ${generated}/nonlinear_iterationsConfigVersion.cmake
  cmake/Eigen3Versions.cmake
  DESTINATION ${config_dir}
  COMPONENT dev)

# pkg-config. The prefix is found from the file's own place, so that an
# install whose prefix is given only at install time (cmake --install
# --prefix, make install PREFIX=...) gets a correct file.
set(pkgconfig_dir ${CMAKE_INSTALL_DATADIR}/pkgconfig)
file(RELATIVE_PATH pc_to_prefix /prefix/${pkgconfig_dir} /prefix)
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "pkg-config needs an include directory relative to the prefix")
endif()
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
configure_file(cmake/nonlinear-iterations.pc.in ${generated}/nonlinear-iterations.pc @ONLY)
install(FILES ${generated}/nonlinear-iterations.pc DESTINATION ${pkgconfig_dir} COMPONENT dev)


# The PETSc component, where petsc/ found PETSc: its header, in CPack's
# component `petsc`, and its target in an export set of its own, which the
# package's config file takes in only for find_package(... COMPONENTS petsc).
if(NONLINEAR_ITERATIONS_PETSC_FOUND)
  install(FILES ${PROJECT_SOURCE_DIR}/petsc/include/nonlinear_iterations/petsc.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nonlinear_iterations COMPONENT petsc)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/petsc/include/nonlinear_iterations/petsc
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nonlinear_iterations COMPONENT petsc
    FILES_MATCHING PATTERN "*.hpp")
  install(TARGETS petsc EXPORT nonlinear_iterations_petsc_targets)
  install(EXPORT nonlinear_iterations_petsc_targets
    NAMESPACE nonlinear_iterations::
    FILE nonlinear_iterationsPetscTargets.cmake
    DESTINATION ${config_dir}
    COMPONENT petsc)
endif()
