// SPDX-License-Identifier: MIT
// A pivoted LDL^T of a small symmetric matrix, such as the Gram matrix of a
// few columns, and its solves: plain loops, far cheaper to compile than
// Eigen's LDLT.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>

#include <Eigen/Core>

#include <algorithm>
#include <utility>

namespace nonlinear_iterations {
namespace detail {

// A permutation: order(i) is the index taken at step i.
using IndexOrder = Eigen::Matrix<Eigen::Index, Eigen::Dynamic, 1>;

// P^T S P = L D L^T of the symmetric k x k S in place: each pivot the
// greatest diagonal entry left, L's multipliers below the diagonal, D on
// it, P in order (order(i) is the row of S taken as the ith pivot).
// Returns the least pivot, or at once the first that is not positive (NaN
// included): S is then not positive definite to working precision.
template <typename Matrix>
typename Matrix::Scalar pivoted_ldlt(Matrix& S, Eigen::Index k, IndexOrder& order)
{
    using Scalar = typename Matrix::Scalar;
    for (Eigen::Index i = 0; i < k; ++i) {
        order(i) = i;
    }
    Scalar least = 0;
    for (Eigen::Index j = 0; j < k; ++j) {
        Eigen::Index p = j;
        for (Eigen::Index i = j + 1; i < k; ++i) {
            p = S(i, i) > S(p, p) ? i : p;
        }
        S.row(j).head(k).swap(S.row(p).head(k));
        S.col(j).head(k).swap(S.col(p).head(k));
        std::swap(order(j), order(p));
        const Scalar d = S(j, j);
        if (!(d > 0)) {
            return d;
        }
        least = j == 0 ? d : std::min(least, d);
        for (Eigen::Index c = j + 1; c < k; ++c) {
            for (Eigen::Index i = c; i < k; ++i) {
                S(i, c) -= S(i, j) * S(c, j) / d;
                S(c, i) = S(i, c);
            }
        }
        for (Eigen::Index i = j + 1; i < k; ++i) {
            S(i, j) /= d;
        }
    }
    return least;
}

// x = S^-1 y from pivoted_ldlt's factors, through w in pivot order; y, w
// and x distinct.
template <typename Matrix, typename Column>
void ldlt_solve(const Matrix& LD, Eigen::Index k, const IndexOrder& order, const Column& y,
                Column& w, Column& x)
{
    for (Eigen::Index i = 0; i < k; ++i) {
        w(i) = y(order(i));
        for (Eigen::Index j = 0; j < i; ++j) {
            w(i) -= LD(i, j) * w(j);
        }
    }
    for (Eigen::Index i = k - 1; i >= 0; --i) {
        w(i) /= LD(i, i);
        for (Eigen::Index j = i + 1; j < k; ++j) {
            w(i) -= LD(j, i) * w(j);
        }
    }
    for (Eigen::Index i = 0; i < k; ++i) {
        x(order(i)) = w(i);
    }
}

}  // namespace detail
}  // namespace nonlinear_iterations
