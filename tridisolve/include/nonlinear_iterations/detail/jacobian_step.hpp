// SPDX-License-Identifier: MIT
// Newton's step with the caller's Jacobian: J(x) d = b - A(x) x,
// x_new = x + d, with J(x) factorised as A(x) is in the other steps, by the
// solver that A's chain names. Also the compile-time requirements on J.
#pragma once

#include <nonlinear_iterations/detail/checks.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/factorization.hpp>
#include <nonlinear_iterations/detail/jacobian_lookup.hpp>
#include <nonlinear_iterations/detail/requirements.hpp>
#include <nonlinear_iterations/detail/sparse_lu.hpp>
#include <nonlinear_iterations/detail/step_status.hpp>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <type_traits>
#include <utility>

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

// The Jacobian in A's chain as a functor of x alone, for the
// factorisations. It counts as a wrapper of A, so that the solver and the
// analysis that A's chain names factorise J(x) too.
template <typename MatrixFunctor>
class JacobianOf {
public:
    using wrapped_type = std::remove_cv_t<MatrixFunctor>;

    explicit JacobianOf(const MatrixFunctor& A) : A_(A) {}

    template <typename X>
    auto operator()(const X& x) const
        -> decltype(detail::jacobian_functor_of(std::declval<const MatrixFunctor&>())(x))
    {
        return detail::jacobian_functor_of(A_)(x);
    }

    const MatrixFunctor& wrapped() const { return A_; }

private:
    const MatrixFunctor& A_;
};

// What factorises J(x) at each step of a solve, or of a lone step: the
// solver that A's chain names, else SparseLU, as for A(x).
template <typename X, typename MatrixFunctor>
auto jacobian_solve_factorization(const MatrixFunctor& A)
{
    return detail::solve_factorization<X>(JacobianOf<MatrixFunctor>(A));
}
template <typename X, typename MatrixFunctor>
auto jacobian_step_factorization(const MatrixFunctor& A)
{
    return detail::step_factorization<X>(JacobianOf<MatrixFunctor>(A));
}

// One Newton step with the caller's Jacobian, J(x) factorised by
// `factorization` (one of jacobian_*_factorization's). A(x) is called
// before J(x).
template <typename Factorization, typename MatrixFunctor, typename DerivedB, typename DerivedX,
          typename DerivedOut>
StepStatus jacobian_newton_step(const char* routine, Factorization& factorization,
                                const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b,
                                const Eigen::MatrixBase<DerivedX>& x,
                                Eigen::MatrixBase<DerivedOut>& out)
{
    using Vector = typename DerivedB::PlainObject;
    detail::check_step_arguments(routine, b, x, out);
    const Vector r = detail::negative_residual<Vector>(routine, A, b, x);
    const bool factorized = detail::factorized_solve(
        routine, "J(x)", factorization, JacobianOf<MatrixFunctor>(A), b, x, out,
        [&](const auto& lu) {
            const Vector x_new = x + detail::rescaling_solve<Vector>(lu, r);
            return x_new;
        });
    return detail::step_status(factorized);
}

}  // namespace detail
}  // namespace nonlinear_iterations
