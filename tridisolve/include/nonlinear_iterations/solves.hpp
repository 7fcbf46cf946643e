// SPDX-License-Identifier: MIT
/// \file
/// The silent solves: fixed_point_solve and newton_solve, which return an
/// IterationResult and print nothing.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/loop.hpp>
#include <nonlinear_iterations/detail/method.hpp>
#include <nonlinear_iterations/detail/requirements.hpp>
#include <nonlinear_iterations/detail/solve.hpp>
#include <nonlinear_iterations/observer.hpp>
#include <nonlinear_iterations/types.hpp>

#include <Eigen/Core>

namespace nonlinear_iterations {
/// Fixed-point iteration x <- A(x)^{-1} b from x0, without printing.
///
/// Stops when the update ||x - x_new||_2 falls strictly below options.atol,
/// or else strictly below options.rtol ||x_new||_2, or else when it is
/// exactly 0 (stationary), or else, where
/// options.residual_tolerance > 0, when ||A(x_new) x_new - b||_2 <=
/// options.residual_tolerance ||b||_2, or else when a `bool` observer
/// returned false, or after options.max_iterations steps; and at once, with
/// its own reason, at a step whose factorisation fails or whose iterate is
/// not finite; the solution is then the iterate that step started from, the
/// last finite one (x0 itself where the first step fails). Each step costs what fixed_point_step
/// costs, and while the residual test is on a sparse product more: the A(x_new) that the residual
/// needs is kept and used by the next step, which starts from that x_new, so A is called once more
/// a solve (this assumes that A(x) depends on x alone; the kept matrix is a copy). b and x0 may be
/// any dense column-vector expressions; each is evaluated once into b's plain type and never
/// written.
///
/// With m = options.anderson_depth > 0 the iterates are mixed by Anderson's
/// rule (type II, mixing 1): with G(x) = A(x)^{-1} b, f_k = G(x_k) - x_k
/// and the columns dF_j = f_{j+1} - f_j, dG_j = G(x_{j+1}) - G(x_j) of the
/// last m steps, x_{k+1} = G(x_k) - dG gamma with gamma = argmin
/// ||f_k - dF gamma||_2, solved by a column-pivoted Householder QR of dF
/// with its columns scaled to norm 1. A column whose part orthogonal to
/// the columns pivoted before it is at most sqrt(epsilon) (of the scalar
/// type; 1.5e-8 for double) gets coefficient 0. The history is cleared, and
/// the step is the plain G(x_k), when ||f_k||_2 > ||f_{k-1}||_2, when a
/// difference is not finite, and when the mixed iterate is not finite (which
/// is then replaced by G(x_k), so it is never reported). The update that
/// atol, rtol and stationary test, that the observer sees and that
/// last_update reports is that of the plain step from x_k,
/// ||G(x_k) - x_k||_2, against ||G(x_k)||_2 for rtol: the mixed update can
/// become tiny where the mixing stalls far from a solution, the plain one
/// only near a fixed point of G. The result's solution is the mixed
/// iterate x_{k+1}, which the residual test, where on, measures. Memory beyond
/// the plain iteration's is O(m n): f and G(x) of
/// min(m, options.max_iterations - 1) + 2 steps, n each; time beyond the
/// factorisation is O(m n) a step while the history's columns are well apart,
/// O(m^2 n) where they are nearly dependent (docs/api.md).
///
/// \tparam MatrixFunctor, DerivedB as for fixed_point_step.
/// \tparam DerivedX0 an Eigen dense column vector or expression of b's
///         scalar type.
/// \tparam OnStep a const callable taking (const StepInfo<Vector>&) or
///         (int, double), returning `bool` to be able to stop the solve.
/// \param A       the matrix functor, x -> A(x).
/// \param b       the right-hand side.
/// \param x0      the start, of b's size.
/// \param options the tolerances, the step limit, the residual test, the
///                Anderson depth and, for Newton's step, the outer product;
///                set by name (see SolveOptions).
/// \param on_step called after every step, in order from 0, a failing step
///        included, before the stop tests, as on_step(StepInfo) where it can
///        be called so and else as on_step(int step, double update); the
///        last update it sees is the result's last_update. See StepInfo.
/// \return the last iterate, the number of steps, what stopped the loop and
///         the last update size.
/// \throws std::invalid_argument when atol, rtol or residual_tolerance is
///         negative or NaN, when anderson_depth is negative, when x0's size
///         is not b's, or as fixed_point_step throws (also for the A(x_new)
///         of the residual test).
template <typename MatrixFunctor, typename DerivedB, typename DerivedX0,
          typename OnStep = detail::NoObserver>
IterationResult<typename DerivedB::PlainObject> fixed_point_solve(
    const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b,
    const Eigen::MatrixBase<DerivedX0>& x0, const SolveOptions& options,
    const OnStep& on_step = OnStep{})
{
    static_assert(detail::check_solve_types<MatrixFunctor, DerivedB>::met, "");
    static_assert(detail::StartRequirements<DerivedB, DerivedX0>::met, "");
    return detail::solve(detail::FixedPointMethod{"fixed_point_solve"}, A, b, x0, options, on_step);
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

/// Newton's method from x0, without printing; the loop, the stop tests, the
/// observer, the result and the exceptions are those of fixed_point_solve,
/// the step is newton_step with options.outer_product (see there for the
/// form of A(x) it assumes). There is no acceleration: an
/// options.anderson_depth other than 0 throws std::invalid_argument.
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
    static_assert(
        detail::JacobianRequirements<MatrixFunctor, DerivedB, typename DerivedB::PlainObject>::met,
        "");
    return detail::solve(detail::NewtonMethod{"newton_solve", options.outer_product}, A, b, x0,
                         options, on_step);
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
