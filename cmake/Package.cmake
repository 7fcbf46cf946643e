# SPDX-License-Identifier: MIT
# The Debian packages (CPack), at the top level only
# (NONLINEAR_ITERATIONS_PACKAGE): the programs' man pages, the copyright file
# and the changelog under share/doc, and the two .debs, `programs` (the two
# programs and their man pages) and `dev` (what cmake/Install.cmake installs
# for the library).
set(programs_package nonlinear-iterations)
set(dev_package libnonlinear-iterations-dev)
set(petsc_package libnonlinear-iterations-petsc-dev)
# The PETSc component's package, where petsc/ found PETSc.
set(package_components programs dev)
if(NONLINEAR_ITERATIONS_PETSC_FOUND)
  list(APPEND package_components petsc)
endif()
set(generated ${PROJECT_BINARY_DIR}/generated)

# The changelog's latest entry must name the project's version, which comes
# from project() alone.
file(STRINGS packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^${programs_package} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with '${changelog_head}', "
                      "not with version ${PROJECT_VERSION}")
endif()

# Files made from the sources with gzip -n, which records no name or time, so
# that they are the same in every build.
function(gzip_file source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
endfunction()

# Man pages, with the project's version, compressed as Debian ships them.
set(man_pages "")
foreach(page tridisolve.1 cyclestart.1)
  configure_file(man/${page} ${generated}/man/${page} @ONLY)
  gzip_file(${generated}/man/${page} ${generated}/man/${page}.gz)
  list(APPEND man_pages ${generated}/man/${page}.gz)
endforeach()
gzip_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${generated}/changelog.gz)
add_custom_target(package_files ALL DEPENDS ${man_pages} ${generated}/changelog.gz)

# The licence, as a Debian machine-readable copyright file, and the
# changelog go into each package's documentation folder.
foreach(component ${package_components})
  install(FILES packaging/copyright ${generated}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${${component}_package}
    COMPONENT ${component})
endforeach()

if(TARGET tridisolve)
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
  # Built against Eigen 5, tridisolve carries an assertion message of Eigen's
  # that lintian's spelling check flags; Eigen 3.4's does not, and an unused
  # override would be reported in turn.
  if(Eigen3_VERSION VERSION_GREATER_EQUAL 5)
    install(FILES packaging/lintian-overrides-eigen5
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
      RENAME ${programs_package}
      COMPONENT programs)
  endif()
endif()

# make package: two .debs installing into /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${package_components})
set(CPACK_PACKAGE_NAME ${programs_package})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Nonlinear iterations maintainers <maintainers@nonlinear-iterations.example.org>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# Folders as Debian's tools make them, whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Each component's description below starts with its own summary line.
# CPackDeb would put the project-wide summary above it unless that is CPack's
# own default, which it takes to mean "not set".
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME ${programs_package})
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION math)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
# The summary is the first line; CPack indents the rest and marks the empty
# line as a paragraph break.
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION
  "nonlinear equations solved by iteration, with traces
Two programs that solve nonlinear equations by iteration in double precision
and print each iteration's progress: tridisolve solves an 8x8 tridiagonal
nonlinear system A(x) x = b by fixed-point iteration and by Newton's method
with a Sherman-Morrison rank-one correction, factorising with Eigen's
SparseLU; cyclestart finds the start value of Newton's two-cycle for arctan.

The traces are the same on every machine and with every supported compiler.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${dev_package})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
# Eigen 3.3 to 3.4 or 5: no Eigen 4 was ever released, so an upper bound
# below 6 states the same range in the one relation that Depends can take.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libeigen3-dev (>= 3.3), libeigen3-dev (<< 6)")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "header-only fixed-point and Newton solvers on Eigen
Generic C++17 templates that solve nonlinear systems A(x) x = b with a sparse
matrix functor, by fixed-point iteration and by Newton's method with a
Sherman-Morrison rank-one correction, and Newton's method for the start value
of arctan's two-cycle. They return the solution or print each step.

The package holds the headers, a CMake package (nonlinear_iterations::solvers)
and a pkg-config file (nonlinear-iterations).")

set(CPACK_DEBIAN_PETSC_PACKAGE_NAME ${petsc_package})
set(CPACK_DEBIAN_PETSC_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PETSC_PACKAGE_ARCHITECTURE all)
# The config file finds PETSc with pkg-config; petsc-dev brings MPI's
# headers and mpirun's libraries.
set(CPACK_DEBIAN_PETSC_PACKAGE_DEPENDS
  "${dev_package} (= ${PROJECT_VERSION}), petsc-dev, pkgconf | pkg-config")
set(CPACK_DEBIAN_PETSC_DESCRIPTION
  "fixed-point and Newton solvers on PETSc, under MPI
The solves of libnonlinear-iterations-dev on PETSc's distributed matrices
and vectors: fixed-point iteration by SNES's Picard iteration and Newton's
method with the caller's Jacobian or matrix-free, with the same stop tests,
options, results and stop reasons, and the linear solver from PETSc's
options database or the caller's own.

The package holds the header nonlinear_iterations/petsc.hpp and the CMake
component petsc (nonlinear_iterations::petsc).")
include(CPack)
