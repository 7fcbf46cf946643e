// SPDX-License-Identifier: MIT
// The fixed-point step x_new = A(x)^{-1} b.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/factorization.hpp>
#include <nonlinear_iterations/detail/sparse_lu.hpp>

#include <Eigen/Core>

namespace nonlinear_iterations {
namespace detail {

// x_new = A(x)^{-1} b with the factorisation of a solve; false when the
// factorisation failed.
template <typename Factorization, typename MatrixFunctor, typename DerivedB, typename DerivedX,
          typename DerivedOut>
bool fixed_point_step(const char* routine, Factorization& factorization, const MatrixFunctor& A,
                      const Eigen::MatrixBase<DerivedB>& b, const Eigen::MatrixBase<DerivedX>& x,
                      Eigen::MatrixBase<DerivedOut>& out)
{
    using Vector = typename DerivedB::PlainObject;
    return detail::factorized_step(routine, factorization, A, b, x, out, [&b](const auto& lu) {
        return detail::rescaling_solve<Vector>(lu, b);
    });
}

// A lone step, with a factorisation of its own.
template <typename MatrixFunctor, typename DerivedB, typename DerivedX, typename DerivedOut>
bool fixed_point_step(const char* routine, const MatrixFunctor& A,
                      const Eigen::MatrixBase<DerivedB>& b, const Eigen::MatrixBase<DerivedX>& x,
                      Eigen::MatrixBase<DerivedOut>& out)
{
    auto factorization = detail::step_factorization<DerivedX>(A);
    return detail::fixed_point_step(routine, factorization, A, b, x, out);
}

// The steps as function objects for the loop, with the name of the routine
// that the caller called, for its refusals. state(A, b) is what the loop
// keeps from one step to the next and passes back to each step.
struct FixedPointStep {
    const char* routine;
    template <typename MatrixFunctor, typename B, typename X, typename Out, typename State>
    bool operator()(const MatrixFunctor& A, const B& b, const X& x, Out& x_new, State& state) const
    {
        return detail::fixed_point_step(routine, state, A, b, x, x_new);
    }
    template <typename MatrixFunctor, typename B>
    auto state(const MatrixFunctor& A, const B&) const
    {
        return detail::solve_factorization<typename B::PlainObject>(A);
    }
};

}  // namespace detail
}  // namespace nonlinear_iterations
