// SPDX-License-Identifier: MIT
/// \file
/// The linear solver of the steps: with_solver wraps a matrix functor so
/// that every step, solve and printing driver factorises A(x) with the
/// solver it names, and says whether that solver analyses A(x)'s pattern at
/// every step or once a solve.
#pragma once

#include <nonlinear_iterations/detail/chain.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/solver_requirements.hpp>
#include <nonlinear_iterations/types.hpp>

#include <functional>
#include <type_traits>
#include <utility>

namespace nonlinear_iterations {

/// A matrix functor that has its steps factorise A(x) with `Solver`;
/// with_solver makes one.
///
/// It is called as the functor it wraps and returns what that returns, by
/// value or by reference; the call, and jacobian(x) where the wrapped
/// functor has one, exist exactly when the wrapped functor's do, so a
/// functor that does not fit is refused by the routine's own message.
///
/// Wrappers of matrix functors compose by two members: a wrapper names what
/// it wraps as `wrapped_type` and hands it out by `wrapped()`, and one that
/// chooses the solver also has `solver_type` and `analysis()`. The routines
/// look through any chain of such wrappers (and std::reference_wrapper) and
/// take the outermost choice, so with_solver may wrap, or be wrapped by,
/// any other wrapper that keeps to this.
///
/// \tparam Solver a default-constructible type with Eigen's sparse-solver
///         interface: a typedef `MatrixType`, an Eigen::SparseMatrix of
///         A(x)'s scalar and index type; `analyzePattern(const MatrixType&)`,
///         `factorize(const MatrixType&)`, `info()` const returning
///         Eigen::ComputationInfo, and `solve(b)` const for a dense vector b.
///         After factorize it must hold all that solve needs, because a
///         functor may rewrite its matrix before the solve; Eigen's solvers
///         do. Each requirement that fails stops compilation with a message
///         that names it.
/// \tparam MatrixFunctor the wrapped functor, held by value, or a
///         std::reference_wrapper to one.
template <typename Solver, typename MatrixFunctor>
class WithSolver {
    static_assert(detail::SolverInterface<Solver>::met, "");

public:
    /// The solver that factorises A(x).
    using solver_type = Solver;
    /// The functor that gives A(x), with std::reference_wrapper taken off.
    using wrapped_type = typename detail::unwrapped<MatrixFunctor>::type;

    /// Wraps A, which is copied unless it is a std::reference_wrapper.
    WithSolver(MatrixFunctor A, Analysis analysis) : A_(std::move(A)), analysis_(analysis) {}

    /// A(x), exactly as the wrapped functor returns it.
    template <typename X>
    auto operator()(const X& x) const -> decltype(std::declval<const wrapped_type&>()(x))
    {
        return wrapped()(x);
    }

    /// The wrapped functor's jacobian(x), for wrappers that need one.
    template <typename X, typename W = wrapped_type>
    auto jacobian(const X& x) const -> decltype(std::declval<const W&>().jacobian(x))
    {
        return wrapped().jacobian(x);
    }

    /// The wrapped functor.
    const wrapped_type& wrapped() const { return detail::unwrapped<MatrixFunctor>::get(A_); }

    /// When the solver analyses A(x)'s pattern.
    Analysis analysis() const { return analysis_; }

private:
    MatrixFunctor A_;
    Analysis analysis_;
};

/// A matrix functor that is A, but has every step factorise A(x) with
/// `Solver` in place of SparseLU under a COLAMD ordering.
///
///     using LDLT = Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>>;
///     const auto result = nonlinear_iterations::fixed_point_solve(
///         nonlinear_iterations::with_solver<LDLT>(std::cref(A), Analysis::once), b, options);
///
/// Where A(x) is already a compressed Solver::MatrixType, returned by value
/// or by (const) reference, the step factorises it as it stands, without a
/// copy; otherwise it factorises a compressed copy. When the factorisation
/// fails (info() is not Eigen::Success), the step's x_new is NaN and a solve
/// stops with StopReason::factorization_failed.
///
/// Pick the solver by the matrix: nonlinear_iterations::TridiagonalSolver
/// for a tridiagonal one; Eigen::SparseLU for a general one;
/// Eigen::SimplicialLDLT or SimplicialLLT for a symmetric positive definite
/// one only, since they read one triangle and are silently wrong for a
/// nonsymmetric matrix, such as most Jacobians; Eigen::SparseQR with
/// COLAMDOrdering for a rank-deficient one.
///
/// For large steps, let the functor keep one compressed matrix of a fixed
/// pattern, rewrite its values in place (through coeffRef pointers or
/// diagonal()) and return it by const reference: with Analysis::once the
/// pattern is analysed once, and no step builds or copies a matrix.
///
/// \tparam Solver as for WithSolver; given explicitly.
/// \param A        the matrix functor, copied; pass std::ref(A) or
///                 std::cref(A) to refer to it instead.
/// \param analysis when the solver analyses A(x)'s pattern.
template <typename Solver, typename MatrixFunctor>
WithSolver<Solver, MatrixFunctor> with_solver(MatrixFunctor A,
                                              Analysis analysis = Analysis::every_step)
{
    return WithSolver<Solver, MatrixFunctor>(std::move(A), analysis);
}

}  // namespace nonlinear_iterations
