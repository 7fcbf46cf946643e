// SPDX-License-Identifier: MIT
// Facts about a linear solver that generic code asks of it; a solver
// declares those that hold for it beside itself, by specialisation.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>

#include <type_traits>

namespace nonlinear_iterations {
namespace detail {

// Whether Solver's factorize fails (info() is not Success) on a NaN or an
// infinity in the matrix by itself, so that the step need not look first.
template <typename Solver>
struct refuses_non_finite : std::false_type {
};

// Whether Solver solves two vectors side by side in one pass over its
// factors, by solveInPlace(g, v), as rescaling_solve would solve each.
template <typename Solver>
struct solves_pairs : std::false_type {
};

// Whether Solver's factorizeAndSolve(A, b) factorises A and solves for one
// vector b in the same pass over the rows, with the bits, overflow rescue
// included, of factorize(A) and then rescaling_solve(solver, b).
template <typename Solver>
struct solves_while_factorizing : std::false_type {
};

// Whether Solver's analyzePattern does nothing, its factorize reading any
// pattern afresh, so that a solver kept for a solve need not compare each
// matrix's pattern with the one it analysed.
template <typename Solver>
struct analyses_nothing : std::false_type {
};

}  // namespace detail
}  // namespace nonlinear_iterations
