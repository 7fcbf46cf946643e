# Installation (GNUInstallDirs) and the Debian package (CPack).
include(CMakePackageConfigHelpers)

install(TARGETS tridisolve cyclestart RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Man pages, compressed as Debian ships them.
foreach(page tridisolve.1 cyclestart.1)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/man/${page} > ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/${page}
    VERBATIM)
  list(APPEND man_pages ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The header-only solvers, as nonlinear_iterations::solvers.
install(FILES tridisolve/nonlinear_iteration.hpp cyclestart/newton_arctan.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nonlinear_iterations)
install(TARGETS solvers EXPORT nonlinear_iterations_targets)
# Headers only, so the package is architecture-independent and lives in share.
set(config_dir ${CMAKE_INSTALL_DATADIR}/cmake/nonlinear_iterations)
install(EXPORT nonlinear_iterations_targets
  NAMESPACE nonlinear_iterations::
  FILE nonlinear_iterationsTargets.cmake
  DESTINATION ${config_dir})
configure_package_config_file(cmake/nonlinear_iterationsConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/nonlinear_iterationsConfig.cmake
  INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/nonlinear_iterationsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/nonlinear_iterationsConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/nonlinear_iterationsConfigVersion.cmake
  DESTINATION ${config_dir})

# make package: a .deb installing into /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nonlinear-iterations)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Nonlinear iterations maintainers <maintainers@nonlinear-iterations.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "nonlinear systems solved by fixed-point and Newton iteration")
# The extended description, under the summary; CPack indents it and marks
# the empty line as a paragraph break.
set(CPACK_PACKAGE_DESCRIPTION
  "Two programs that print each iteration's progress in double precision:
tridisolve solves an 8x8 tridiagonal nonlinear system A(x) x = b by
fixed-point iteration and by Newton's method with a Sherman-Morrison
rank-one correction, factorising with Eigen's SparseLU; cyclestart finds
the start value of Newton's two-cycle for arctan.

The package also holds the generic header-only solvers and a CMake package,
nonlinear_iterations::solvers, for use from other projects.")
set(CPACK_DEBIAN_PACKAGE_SECTION math)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The headers need Eigen; the programs do not.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libeigen3-dev (>= 3.3)")
set(CPACK_STRIP_FILES ON)
include(CPack)
