// SPDX-License-Identifier: MIT
// The build settings that every header of the library needs.
#pragma once

// The routines tell a failed solve by its NaNs and infinities, which
// -ffinite-math-only (part of -ffast-math) lets the compiler assume away.
#if defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error \
    "nonlinear_iterations needs IEEE NaN and infinity: build without -ffast-math and -ffinite-math-only"
#endif

// A path that runs only for a refused call or past the plain arithmetic's
// range: compiled for size and placed apart, as libstdc++ does its throws.
#if defined(__GNUC__)
#define NONLINEAR_ITERATIONS_COLD __attribute__((cold))
#else
#define NONLINEAR_ITERATIONS_COLD
#endif
