# SPDX-License-Identifier: MIT
# The programs are built hardened as Debian builds its packages
# (dpkg-buildflags): position-independent executables, the strong stack
# protector, fortified libc calls, and a read-only relocation table resolved
# at start-up. None of these touches floating-point arithmetic.
include(CheckPIESupported)
check_pie_supported()

add_library(nonlinear_iterations_hardening INTERFACE)
target_compile_options(nonlinear_iterations_hardening INTERFACE
  -fstack-protector-strong
  # glibc's fortified calls need optimisation and warn without it.
  $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
target_link_options(nonlinear_iterations_hardening INTERFACE -Wl,-z,relro -Wl,-z,now)

# nonlinear_iterations_program(TARGET): a hardened program with the project's
# flags and without the .comment section, which names the compiler and which
# Debian's strip removes.
function(nonlinear_iterations_program target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${target} PRIVATE nonlinear_iterations_build_flags nonlinear_iterations_hardening)
  if(CMAKE_OBJCOPY)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
endfunction()
