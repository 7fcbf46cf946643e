// SPDX-License-Identifier: MIT
/// \file
/// The silent solves: fixed_point_solve and newton_solve, which return an
/// IterationResult and print nothing.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/fixed_point_step.hpp>
#include <nonlinear_iterations/detail/loop.hpp>
#include <nonlinear_iterations/detail/newton_step.hpp>
#include <nonlinear_iterations/detail/requirements.hpp>
#include <nonlinear_iterations/types.hpp>

#include <Eigen/Core>

namespace nonlinear_iterations {
namespace detail {

// The options of the overloads that take the tolerances one by one.
inline SolveOptions positional_options(double atol, double rtol, int max_itr)
{
    SolveOptions options;
    options.atol = atol;
    options.rtol = rtol;
    options.max_iterations = max_itr;
    return options;
}

}  // namespace detail

/// Fixed-point iteration x <- A(x)^{-1} b from x0, without printing.
///
/// Stops when the update ||x - x_new||_2 falls strictly below options.atol,
/// or else strictly below options.rtol ||x_new||_2, or after
/// options.max_iterations steps; and at once, with its own reason, at a step
/// whose factorisation fails or whose iterate is not finite. Each step costs
/// what fixed_point_step costs. b and x0 may be any dense column-vector
/// expressions; each is evaluated once into b's plain type and never
/// written.
///
/// \tparam MatrixFunctor, DerivedB as for fixed_point_step.
/// \tparam DerivedX0 an Eigen dense column vector or expression of b's
///         scalar type.
/// \tparam OnStep a const callable taking (int, double).
/// \param A       the matrix functor, x -> A(x).
/// \param b       the right-hand side.
/// \param x0      the start, of b's size.
/// \param options the tolerances, the step limit and, for Newton's step, the
///                outer product; set by name (see SolveOptions).
/// \param on_step called as on_step(int step, double update) after every
///        step, in order from 0, a failing step included; the last update it
///        sees is the result's last_update.
/// \return the last iterate, the number of steps, what stopped the loop and
///         the last update size.
/// \throws std::invalid_argument when atol or rtol is negative or NaN, when
///         x0's size is not b's, or as fixed_point_step throws.
template <typename MatrixFunctor, typename DerivedB, typename DerivedX0,
          typename OnStep = detail::NoObserver>
IterationResult<typename DerivedB::PlainObject> fixed_point_solve(
    const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b,
    const Eigen::MatrixBase<DerivedX0>& x0, const SolveOptions& options,
    const OnStep& on_step = OnStep{})
{
    static_assert(detail::check_solve_types<MatrixFunctor, DerivedB>::met, "");
    static_assert(detail::StartRequirements<DerivedB, DerivedX0>::met, "");
    return detail::run(detail::FixedPointStep{"fixed_point_solve"}, A, b, x0, options.atol,
                       options.rtol, options.max_iterations, on_step, true);
}

/// fixed_point_solve from x0 = b.
template <typename MatrixFunctor, typename DerivedB, typename OnStep = detail::NoObserver>
IterationResult<typename DerivedB::PlainObject> fixed_point_solve(
    const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b, const SolveOptions& options,
    const OnStep& on_step = OnStep{})
{
    return nonlinear_iterations::fixed_point_solve(A, b, b, options, on_step);
}

/// fixed_point_solve from x0 = b with the tolerances and the step limit
/// given one by one, in the order of fixed_point_method.
template <typename MatrixFunctor, typename DerivedB>
IterationResult<typename DerivedB::PlainObject> fixed_point_solve(
    const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b, double atol, double rtol,
    int max_itr)
{
    return nonlinear_iterations::fixed_point_solve(A, b, b,
                                                   detail::positional_options(atol, rtol, max_itr));
}

/// Newton's method from x0, without printing; the loop, the result and the
/// exceptions are those of fixed_point_solve, the step is newton_step with
/// options.outer_product (see there for the form of A(x) it assumes).
template <typename MatrixFunctor, typename DerivedB, typename DerivedX0,
          typename OnStep = detail::NoObserver>
IterationResult<typename DerivedB::PlainObject> newton_solve(const MatrixFunctor& A,
                                                             const Eigen::MatrixBase<DerivedB>& b,
                                                             const Eigen::MatrixBase<DerivedX0>& x0,
                                                             const SolveOptions& options,
                                                             const OnStep& on_step = OnStep{})
{
    static_assert(detail::check_solve_types<MatrixFunctor, DerivedB>::met, "");
    static_assert(detail::StartRequirements<DerivedB, DerivedX0>::met, "");
    return detail::run(detail::NewtonStep{"newton_solve", options.outer_product}, A, b, x0,
                       options.atol, options.rtol, options.max_iterations, on_step, true);
}

/// newton_solve from x0 = b.
template <typename MatrixFunctor, typename DerivedB, typename OnStep = detail::NoObserver>
IterationResult<typename DerivedB::PlainObject> newton_solve(const MatrixFunctor& A,
                                                             const Eigen::MatrixBase<DerivedB>& b,
                                                             const SolveOptions& options,
                                                             const OnStep& on_step = OnStep{})
{
    return nonlinear_iterations::newton_solve(A, b, b, options, on_step);
}

/// newton_solve from x0 = b with the dense outer product and the
/// tolerances and the step limit given one by one.
template <typename MatrixFunctor, typename DerivedB>
IterationResult<typename DerivedB::PlainObject> newton_solve(const MatrixFunctor& A,
                                                             const Eigen::MatrixBase<DerivedB>& b,
                                                             double atol, double rtol, int max_itr)
{
    return nonlinear_iterations::newton_solve(A, b, b,
                                              detail::positional_options(atol, rtol, max_itr));
}

}  // namespace nonlinear_iterations
