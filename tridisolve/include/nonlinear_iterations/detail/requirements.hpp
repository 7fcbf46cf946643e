// SPDX-License-Identifier: MIT
// The type requirements of the routines, checked at compile time.
#pragma once

#include <nonlinear_iterations/detail/chain.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/solver_requirements.hpp>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <type_traits>
#include <utility>

namespace nonlinear_iterations {
namespace detail {

// The type that A(x) returns for an iterate of type X, or void when a const
// A cannot be called with it.
template <typename F, typename X, typename = void>
struct functor_result {
    using type = void;
};
template <typename F, typename X>
struct functor_result<F, X,
                      std::void_t<decltype(std::declval<const F&>()(std::declval<const X&>()))>> {
    using type = std::decay_t<decltype(std::declval<const F&>()(std::declval<const X&>()))>;
};

template <typename M, typename = void>
struct sparse_scalar {
    using type = void;  // not a sparse Eigen matrix
};
template <typename M>
struct sparse_scalar<M, std::enable_if_t<std::is_base_of<Eigen::SparseMatrixBase<M>, M>::value>> {
    using type = typename M::Scalar;
};

// The type requirements of every routine, each with its own message, so that
// a wrong type stops compilation at the library's words rather than deep in
// Eigen. Instantiated at the top of each public routine.
template <typename MatrixFunctor, typename DerivedB, typename DerivedX>
struct Requirements {
    using Scalar = typename DerivedB::Scalar;
    using Result = typename functor_result<MatrixFunctor, DerivedX>::type;
    using ResultScalar = typename sparse_scalar<Result>::type;
    static_assert(DerivedB::ColsAtCompileTime == 1,
                  "nonlinear_iterations: b must be a column vector (one column at compile time)");
    static_assert(std::is_floating_point<Scalar>::value,
                  "nonlinear_iterations: the scalar of b must be float, double or long double");
    static_assert(std::is_same<typename DerivedX::Scalar, Scalar>::value,
                  "nonlinear_iterations: the iterate must have the scalar type of b");
    static_assert(!std::is_void<Result>::value,
                  "nonlinear_iterations: the matrix functor must be callable as const with the "
                  "iterate, A(x)");
    static_assert(std::is_void<Result>::value || !std::is_void<ResultScalar>::value,
                  "nonlinear_iterations: A(x) must return an Eigen sparse matrix, not a dense one");
    static_assert(std::is_void<ResultScalar>::value || std::is_same<ResultScalar, Scalar>::value,
                  "nonlinear_iterations: the scalar of A(x) must be the scalar of b");
    static_assert(SolverFits<typename problem_t<MatrixFunctor>::solver, Result>::met, "");
    static constexpr bool met = true;
};

// The requirements on a Jacobian in the chain of MatrixFunctor, each with
// its message; met at once when there is none.
template <typename MatrixFunctor, typename DerivedB, typename DerivedX,
          bool = problem_t<MatrixFunctor>::has_jacobian>
struct JacobianRequirements {
    static constexpr bool met = true;
};
template <typename MatrixFunctor, typename DerivedB, typename DerivedX>
struct JacobianRequirements<MatrixFunctor, DerivedB, DerivedX, true> {
    using Result = typename functor_result<typename problem_t<MatrixFunctor>::jacobian_functor,
                                           DerivedX>::type;
    using ResultScalar = typename sparse_scalar<Result>::type;
    static_assert(!std::is_void<Result>::value,
                  "nonlinear_iterations: the Jacobian functor must be callable as const with the "
                  "iterate, J(x)");
    static_assert(std::is_void<Result>::value || !std::is_void<ResultScalar>::value,
                  "nonlinear_iterations: J(x) must return an Eigen sparse matrix, not a dense one");
    static_assert(std::is_void<ResultScalar>::value ||
                      std::is_same<ResultScalar, typename DerivedB::Scalar>::value,
                  "nonlinear_iterations: the scalar of J(x) must be the scalar of b");
    static constexpr bool met = true;
};

template <typename MatrixFunctor, typename DerivedB>
using check_solve_types = Requirements<MatrixFunctor, DerivedB, typename DerivedB::PlainObject>;

// The start of a solve, which may be any expression of b's scalar.
template <typename DerivedB, typename DerivedX0>
struct StartRequirements {
    static_assert(std::is_same<typename DerivedX0::Scalar, typename DerivedB::Scalar>::value,
                  "nonlinear_iterations: x0 must have the scalar type of b");
    static constexpr bool met = true;
};

}  // namespace detail
}  // namespace nonlinear_iterations
