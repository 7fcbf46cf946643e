// SPDX-License-Identifier: MIT
// F(x) = A(x) x - b, and the product A(x) x, with A(x) called once and
// checked as every step checks it.
#pragma once

#include <nonlinear_iterations/detail/checks.hpp>
#include <nonlinear_iterations/detail/config.hpp>

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace nonlinear_iterations {
namespace detail {

// A(y) y, A(y) checked to be n x n ("against" names
// what gives n in a refusal). The matrix is used as A returns it, never
// copied: the sparse product gives the same bits in either storage order,
// each entry summing its terms in the order of their columns.
template <typename Vector, typename MatrixFunctor, typename DerivedY>
Vector product_at(const char* routine, const MatrixFunctor& A, const Eigen::MatrixBase<DerivedY>& y,
                  Eigen::Index n, const char* against = "b")
{
    const auto& M = A(y.derived());
    detail::check_matrix(routine, M, n, "A(x)", against);
    Vector product = M * y.derived();
    return product;
}

// F(x) = A(x) x - b.
template <typename Vector, typename MatrixFunctor, typename DerivedB, typename DerivedX>
Vector residual_at(const char* routine, const MatrixFunctor& A,
                   const Eigen::MatrixBase<DerivedB>& b, const Eigen::MatrixBase<DerivedX>& x)
{
    Vector F = detail::product_at<Vector>(routine, A, x, b.size());
    F -= b;
    return F;
}

}  // namespace detail
}  // namespace nonlinear_iterations
