// SPDX-License-Identifier: MIT
/// \file
/// Newton's method without a Jacobian: matrix_free and the wrapper
/// MatrixFree that it returns. Not included by nonlinear_iteration.hpp,
/// since it takes in Eigen's unsupported IterativeSolvers module.
#pragma once

#include <nonlinear_iterations/detail/chain.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/matrix_free_direction.hpp>

#include <Eigen/Core>

#include <type_traits>
#include <utility>

namespace nonlinear_iterations {

/// A matrix functor A whose Newton steps solve J(x) d = b - A(x) x with
/// GMRES, never forming J. Make one with matrix_free.
///
/// Called with x, it is A(x), so fixed_point_solve and fixed_point_step use
/// A alone. Every Newton entry point (newton_step, newton_solve,
/// newton_method) takes the step below; the step's OuterProduct is unused.
///
/// One step, F(x) = A(x) x - b, r = -F(x):
///   - A(x) is factorised as in every other step: copied, ordered with
///     COLAMD and factorised by SparseLU, or by the solver that
///     with_solver names anywhere in the chain (matrix_free(with_solver<S>(A))
///     or with_solver<S>(matrix_free(A)), kept for the solve under
///     Analysis::once); that factorisation is GMRES's (left) preconditioner,
///     the Picard matrix being close to J for mildly nonlinear A;
///   - J v is (F(x + h v) - F(x)) / h with h = sqrt(eps) max(||x||_inf, 1)
///     / ||v||_inf: one call of A a product. Where the chain of wrappers
///     holds a Jacobian (matrix_free(with_jacobian(A, J))), J v is J(x) v,
///     J(x) called once a step;
///   - Eigen's GMRES, restarted every 20 iterations (about 27 vectors of n
///     in memory), at most 100 in all,
///     runs until ||r - J d||_2 <= eta ||r||_2, checked on the true
///     residual (GMRES's own error() is the preconditioned one), and is run
///     on twice more with a tighter tolerance where it stopped short. The
///     forcing term is eta = rho kept between eta_min and 1/10, rho =
///     ||r|| / (||b|| + ||A(x) x||): O(||F||), so that the local
///     convergence stays quadratic; eta_min = 100 sqrt(eps) for difference
///     products (1.5e-6 in double), eps^(3/4) for J's;
///   - x_new = x + d.
/// A step whose inner solve misses its tolerance or is not finite writes
/// NaNs into x_new, as a failed factorisation does; the silent solves stop
/// there with StopReason::linear_solve_failed.
///
/// \tparam MatrixFunctor A's type, or a std::reference_wrapper of it.
template <typename MatrixFunctor>
class MatrixFree {
public:
    /// The wrapped matrix functor's type, a std::reference_wrapper removed.
    using wrapped_type = typename detail::unwrapped<MatrixFunctor>::type;
    /// The Newton direction that this wrapper declares: Newton's step finds
    /// it through any chain of wrappers and takes it.
    using direction_type = detail::MatrixFreeDirection;

    /// Stores A (a copy, or the reference that std::ref makes).
    explicit MatrixFree(MatrixFunctor A) : A_(std::move(A)) {}

    /// The matrix functor A.
    const wrapped_type& wrapped() const { return detail::unwrapped<MatrixFunctor>::get(A_); }

    /// A(x); absent where A cannot be called as const with x.
    template <typename X>
    auto operator()(const X& x) const -> decltype(std::declval<const wrapped_type&>()(x))
    {
        return wrapped()(x);
    }

private:
    MatrixFunctor A_;
};

/// A, for Newton's method without a Jacobian: see MatrixFree. Copies A;
/// pass std::ref(A) to keep a reference instead.
template <typename MatrixFunctor>
MatrixFree<std::decay_t<MatrixFunctor>> matrix_free(MatrixFunctor&& A)
{
    return MatrixFree<std::decay_t<MatrixFunctor>>(std::forward<MatrixFunctor>(A));
}

}  // namespace nonlinear_iterations
