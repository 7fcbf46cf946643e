// SPDX-License-Identifier: MIT
/// \file
/// The silent solves on PETSc's distributed matrices and vectors, under MPI:
/// nonlinear_iterations::petsc::fixed_point_solve, newton_solve and
/// newton_solve_matrix_free, on SNES, with the library's SolveOptions,
/// StopReason and IterationResult.
#pragma once

#include <nonlinear_iterations/petsc/run.hpp>
#include <nonlinear_iterations/types.hpp>

#include <petscsnes.h>

#include <utility>

namespace nonlinear_iterations {
/// The solves of the library on PETSc's Vec and Mat, distributed over the
/// ranks of their communicator.
namespace petsc {

/// Fixed-point iteration x <- A(x)^{-1} b on PETSc, by SNES's Picard
/// iteration (SNESSetPicard), with the library's stop tests and, where
/// options.anderson_depth > 0, its Anderson acceleration.
///
/// \param fill_A called as fill_A(Vec x, Mat M) on every rank at once: sets
///        the locally owned rows of A(x) into M with MatSetValues (or
///        returns a nonzero PetscErrorCode); the solve assembles M. The
///        pattern that M has after its first assembly is fixed: a later
///        entry outside it, or any entry in a row that another rank owns,
///        ends the solve with std::invalid_argument on every rank.
/// \param A    the matrix, preallocated by the caller, in b's layout.
/// \param b    the right-hand side.
/// \param x    x0 on entry, the solution on return (the last finite iterate
///             after a failed step).
/// \param options as for nonlinear_iterations::fixed_point_solve;
///        outer_product OuterProduct::dense. anderson_depth = m > 0 mixes
///        the iterates by the library's Anderson rule, over PETSc vectors
///        (2m + 5 of the rank's rows): the update tests see the plain
///        step's update ||G(x) - x||_2, the observer, the residual test and
///        x the mixed iterate; not with a relaxation or a line search.
/// \param on_step the observer, on every rank, as the library's; its
///        StepInfo::iterate is the distributed new iterate.
/// \param ksp  the linear solver, the caller's own set-up; null (the
///        default) takes one from PETSc's options database (-ksp_type,
///        -pc_type, ...).
/// \throws std::invalid_argument for options it cannot serve, a b or x of
///         another layout, or a functor that writes outside its rows or its
///         pattern or throws it; std::runtime_error for another PETSc error.
template <typename FillA, typename OnStep = detail::NoObserver>
IterationResult<Vec> fixed_point_solve(const FillA& fill_A, Mat A, Vec b, Vec x,
                                       const SolveOptions& options,
                                       const OnStep& on_step = OnStep{}, KSP ksp = nullptr)
{
    return detail::run("fixed_point_solve", detail::Method::fixed_point, detail::make_fill(fill_A),
                       A, {}, nullptr, b, x, options, detail::make_observer(on_step), ksp);
}

/// Newton's method on PETSc with the caller's Jacobian: F(x) = A(x) x - b,
/// J(x) d = -F(x), x_new = x + d, by a Newton SNES.
///
/// fill_A and fill_J as fill_A of fixed_point_solve, into A and J, each in
/// b's layout. The norm-shift form of the library is passed in the same
/// way, with J(x) = A(x) + x x^T / ||x||. options.line_search takes the
/// library's backtracking rule; anderson_depth must be 0. The rest as
/// fixed_point_solve.
template <typename FillA, typename FillJ, typename OnStep = detail::NoObserver>
IterationResult<Vec> newton_solve(const FillA& fill_A, Mat A, const FillJ& fill_J, Mat J, Vec b,
                                  Vec x, const SolveOptions& options,
                                  const OnStep& on_step = OnStep{}, KSP ksp = nullptr)
{
    return detail::run("newton_solve", detail::Method::newton, detail::make_fill(fill_A), A,
                       detail::make_fill(fill_J), J, b, x, options, detail::make_observer(on_step),
                       ksp);
}

/// Newton's method on PETSc without J: the Krylov solve takes J(x) v from
/// PETSc's differences of F (as -snes_mf_operator does) and builds its
/// preconditioner from A(x) in A. F takes A(x) from a copy of A, which
/// doubles the matrix memory. anderson_depth must be 0. The rest as
/// fixed_point_solve.
template <typename FillA, typename OnStep = detail::NoObserver>
IterationResult<Vec> newton_solve_matrix_free(const FillA& fill_A, Mat A, Vec b, Vec x,
                                              const SolveOptions& options,
                                              const OnStep& on_step = OnStep{}, KSP ksp = nullptr)
{
    return detail::run("newton_solve_matrix_free", detail::Method::matrix_free,
                       detail::make_fill(fill_A), A, {}, nullptr, b, x, options,
                       detail::make_observer(on_step), ksp);
}

}  // namespace petsc
}  // namespace nonlinear_iterations
