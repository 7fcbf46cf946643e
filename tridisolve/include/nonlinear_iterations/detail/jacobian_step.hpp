// SPDX-License-Identifier: MIT
// Newton's step with the caller's Jacobian: J(x) d = b - A(x) x,
// x_new = x + d, with J(x) copied and factorised afresh as A(x) is in the
// other steps. Also the compile-time requirements on J.
#pragma once

#include <nonlinear_iterations/detail/checks.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/jacobian_lookup.hpp>
#include <nonlinear_iterations/detail/requirements.hpp>
#include <nonlinear_iterations/detail/sparse_lu.hpp>
#include <nonlinear_iterations/detail/step_status.hpp>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <type_traits>

namespace nonlinear_iterations {
namespace detail {

// The requirements on a Jacobian in the chain of F, each with its message;
// met at once when there is none.
template <typename MatrixFunctor, typename DerivedB, typename DerivedX,
          bool = has_jacobian<MatrixFunctor>>
struct JacobianRequirements {
    static constexpr bool met = true;
};
template <typename MatrixFunctor, typename DerivedB, typename DerivedX>
struct JacobianRequirements<MatrixFunctor, DerivedB, DerivedX, true> {
    using Result = typename jacobian_result<MatrixFunctor, DerivedX>::type;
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

// b - A(x) x with A(x) checked as every step checks it.
template <typename Vector, typename MatrixFunctor, typename DerivedB, typename DerivedX>
Vector negative_residual(const char* routine, const MatrixFunctor& A,
                         const Eigen::MatrixBase<DerivedB>& b, const Eigen::MatrixBase<DerivedX>& x)
{
    const auto M = detail::column_major_copy(A, x);
    detail::check_matrix(routine, M, b.size());
    Vector r = b;
    r -= M * x.derived();
    return r;
}

// The Jacobian in A's chain as a functor of x alone, for column_major_copy.
template <typename MatrixFunctor>
auto jacobian_of(const MatrixFunctor& A)
{
    return [&A](const auto& y) -> decltype(auto) { return detail::jacobian_functor_of(A)(y); };
}

// One Newton step with the caller's Jacobian. A(x) is called before J(x).
template <typename MatrixFunctor, typename DerivedB, typename DerivedX, typename DerivedOut>
StepStatus jacobian_newton_step(const char* routine, const MatrixFunctor& A,
                                const Eigen::MatrixBase<DerivedB>& b,
                                const Eigen::MatrixBase<DerivedX>& x,
                                Eigen::MatrixBase<DerivedOut>& out)
{
    using Vector = typename DerivedB::PlainObject;
    detail::check_step_arguments(routine, b, x, out);
    const Vector r = detail::negative_residual<Vector>(routine, A, b, x);
    const bool factorized = detail::factorized_solve(
        routine, "J(x)", detail::column_major_copy(detail::jacobian_of(A), x), b, out,
        [&](const auto& lu) {
            const Vector x_new = x + detail::rescaling_solve<Vector>(lu, r);
            return x_new;
        });
    return detail::step_status(factorized);
}

}  // namespace detail
}  // namespace nonlinear_iterations
