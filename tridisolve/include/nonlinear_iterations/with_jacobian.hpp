// SPDX-License-Identifier: MIT
/// \file
/// A matrix functor with the caller's Jacobian: with_jacobian and the
/// wrapper WithJacobian that it returns.
#pragma once

#include <nonlinear_iterations/detail/chain.hpp>
#include <nonlinear_iterations/detail/config.hpp>

#include <functional>
#include <type_traits>
#include <utility>

namespace nonlinear_iterations {
/// A matrix functor A together with the Jacobian J of F(x) = A(x) x - b.
///
/// Called with x, it is A(x): fixed_point_solve and fixed_point_step use A
/// alone. Newton's step (newton_step, newton_solve, newton_method) finds J
/// in it, through any wrappers around it, and solves J(x) d = b - A(x) x,
/// x_new = x + d, with J(x) factorised at each step by SparseLU, or by the
/// solver that with_solver names anywhere in the chain, in either order
/// (with_solver<S>(with_jacobian(A, J)) or with_jacobian(with_solver<S>(A),
/// J)); under Analysis::once that solver analyses J(x)'s pattern once a
/// solve. Make one with with_jacobian.
///
/// \tparam MatrixFunctor   A's type, or a std::reference_wrapper of it.
/// \tparam JacobianFunctor J's type, or a std::reference_wrapper of it: a
///         const callable taking the iterate and returning, by value or by
///         reference, a square Eigen sparse matrix of b's size and scalar,
///         checked as A(x) is.
template <typename MatrixFunctor, typename JacobianFunctor>
class WithJacobian {
public:
    /// The wrapped matrix functor's type, a std::reference_wrapper removed.
    using wrapped_type = typename detail::unwrapped<MatrixFunctor>::type;
    /// The Jacobian functor's type, a std::reference_wrapper removed.
    using jacobian_type = typename detail::unwrapped<JacobianFunctor>::type;

    /// Stores A and J (copies, or the references that std::ref makes).
    WithJacobian(MatrixFunctor A, JacobianFunctor J) : A_(std::move(A)), J_(std::move(J)) {}

    /// The matrix functor A.
    const wrapped_type& wrapped() const { return detail::unwrapped<MatrixFunctor>::get(A_); }
    /// The Jacobian functor J.
    const jacobian_type& jacobian_functor() const
    {
        return detail::unwrapped<JacobianFunctor>::get(J_);
    }

    /// A(x); absent where A cannot be called as const with x, so that a wrong
    /// functor stops at the library's message.
    template <typename X>
    auto operator()(const X& x) const -> decltype(std::declval<const wrapped_type&>()(x))
    {
        return wrapped()(x);
    }

    /// J(x), the Jacobian of A(x) x - b at x; absent where J cannot be
    /// called as const with x.
    template <typename X>
    auto jacobian(const X& x) const -> decltype(std::declval<const jacobian_type&>()(x))
    {
        return jacobian_functor()(x);
    }

private:
    MatrixFunctor A_;
    JacobianFunctor J_;
};

/// A together with the Jacobian J of F(x) = A(x) x - b, for Newton's step.
///
/// J(x) returns the sparse Jacobian of F at x: for A(x) = L + (c + ||x||/2) I,
/// say, J(x) = A(x) + x x^T / (2 ||x||). Copies both functors; pass
/// std::ref(A) or std::ref(J) to keep a reference instead, which must then
/// outlive the wrapper. jacobian_error checks J against differences of F;
/// matrix_free(with_jacobian(A, J)) solves with GMRES, taking its products
/// from J.
template <typename MatrixFunctor, typename JacobianFunctor>
WithJacobian<std::decay_t<MatrixFunctor>, std::decay_t<JacobianFunctor>> with_jacobian(
    MatrixFunctor&& A, JacobianFunctor&& J)
{
    return {std::forward<MatrixFunctor>(A), std::forward<JacobianFunctor>(J)};
}

}  // namespace nonlinear_iterations
