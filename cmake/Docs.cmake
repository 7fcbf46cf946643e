# SPDX-License-Identifier: MIT
# The API reference: `cmake --build <dir> --target docs` (or `make docs`)
# writes HTML into <dir>/docs/html with Doxygen. Every public entity must be
# documented: an undocumented one, or any other warning, fails the build. The
# helpers in nonlinear_iterations::detail are not part of the reference.
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  return()
endif()

set(DOXYGEN_PROJECT_NAME "nonlinear-iterations")
set(DOXYGEN_PROJECT_BRIEF "${PROJECT_DESCRIPTION}")
set(DOXYGEN_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/docs)
set(DOXYGEN_USE_MDFILE_AS_MAINPAGE ${PROJECT_SOURCE_DIR}/docs/api.md)
set(DOXYGEN_EXCLUDE_SYMBOLS detail nonlinear_iterations::detail)
set(DOXYGEN_WARN_IF_UNDOCUMENTED YES)
set(DOXYGEN_WARN_IF_DOC_ERROR YES)
set(DOXYGEN_WARN_NO_PARAMDOC NO)
set(DOXYGEN_WARN_AS_ERROR FAIL_ON_WARNINGS)
set(DOXYGEN_QUIET YES)
set(DOXYGEN_JAVADOC_AUTOBRIEF YES)
# The pages show the headers by their installed paths, <nonlinear_iterations/...>.
set(DOXYGEN_FULL_PATH_NAMES YES)
set(DOXYGEN_STRIP_FROM_PATH ${NONLINEAR_ITERATIONS_INCLUDE_DIRS})
set(DOXYGEN_STRIP_FROM_INC_PATH ${NONLINEAR_ITERATIONS_INCLUDE_DIRS})
set(DOXYGEN_EXAMPLE_PATH ${PROJECT_SOURCE_DIR}/examples)
set(DOXYGEN_SHOW_FILES YES)
set(DOXYGEN_SORT_MEMBER_DOCS NO)
set(DOXYGEN_HTML_TIMESTAMP NO)
set(DOXYGEN_USE_MATHJAX NO)
set(DOXYGEN_GENERATE_TREEVIEW YES)

doxygen_add_docs(docs ${NONLINEAR_ITERATIONS_HEADERS} ${PROJECT_SOURCE_DIR}/docs/api.md
  COMMENT "Writing the API reference into ${PROJECT_BINARY_DIR}/docs/html")
