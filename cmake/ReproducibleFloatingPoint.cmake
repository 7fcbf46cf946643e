# SPDX-License-Identifier: MIT
# Flags that make every double operation a correctly rounded binary64
# operation, so that the printed traces are the same on every target. They go
# on nonlinear_iterations_build_flags, which only this project's own targets
# link.
#
# -ffp-contract=off: no fused multiply-adds. Where the target has them
# (aarch64, powerpc64le, s390x, riscv64), contracting a * b + c into one
# rounding changes the last bits of the results.
#
# 32-bit x86: GCC and clang do double arithmetic on the x87 unit by default,
# which keeps intermediates in 80-bit registers and rounds them only when
# they are stored. SSE2 arithmetic rounds every operation to binary64. The
# choice is made from the compiler's own predefined macros, which describe the
# target whether or not the build is a cross build.
include(CheckCXXSourceCompiles)

target_compile_options(nonlinear_iterations_build_flags INTERFACE -ffp-contract=off)

set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles([=[
#if defined(__i386__) && !defined(__SSE2_MATH__)
#error "double arithmetic on the x87 unit"
#endif
int main() { return 0; }
]=] NLI_TARGET_HAS_BINARY64_MATH)
if(NOT NLI_TARGET_HAS_BINARY64_MATH)
  target_compile_options(nonlinear_iterations_build_flags INTERFACE -msse2 -mfpmath=sse)
endif()

# Whatever the target, the result must be arithmetic without excess precision.
set(CMAKE_REQUIRED_FLAGS "-ffp-contract=off")
if(NOT NLI_TARGET_HAS_BINARY64_MATH)
  string(APPEND CMAKE_REQUIRED_FLAGS " -msse2 -mfpmath=sse")
endif()
check_cxx_source_compiles([=[
#if !defined(__FLT_EVAL_METHOD__) || __FLT_EVAL_METHOD__ != 0
#error "double expressions are evaluated in excess precision"
#endif
int main() { return 0; }
]=] NLI_NO_EXCESS_PRECISION)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_QUIET)
if(NOT NLI_NO_EXCESS_PRECISION)
  message(FATAL_ERROR "This compiler evaluates double expressions in excess precision on "
                      "this target; the traces would not be reproducible.")
endif()
