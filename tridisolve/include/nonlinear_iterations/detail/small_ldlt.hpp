// SPDX-License-Identifier: MIT
// A pivoted LDL^T of a small symmetric matrix, such as the Gram matrix of a
// few columns, and its solves: plain loops, far cheaper to compile than
// Eigen's LDLT.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/plain_arrays.hpp>

#include <Eigen/Core>

#include <algorithm>
#include <utility>

namespace nonlinear_iterations {
namespace detail {

// P^T S P = L D L^T of the symmetric k x k S in place: each pivot the
// greatest diagonal entry left, L's multipliers below the diagonal, D on
// it, P in order (order[i] is the row of S taken as the ith pivot).
// Returns the least pivot, or at once the first that is not positive (NaN
// included): S is then not positive definite to working precision.
template <typename Scalar>
Scalar pivoted_ldlt(SmallMatrix<Scalar>& S, Eigen::Index k, Eigen::Index* order)
{
    using Index = Eigen::Index;
    for (Index i = 0; i < k; ++i) {
        order[i] = i;
    }
    Scalar least = 0;
    for (Index j = 0; j < k; ++j) {
        Index p = j;
        for (Index i = j + 1; i < k; ++i) {
            p = S(i, i) > S(p, p) ? i : p;
        }
        for (Index c = 0; c < k; ++c) {
            std::swap(S(j, c), S(p, c));
        }
        for (Index r = 0; r < k; ++r) {
            std::swap(S(r, j), S(r, p));
        }
        std::swap(order[j], order[p]);
        const Scalar d = S(j, j);
        if (!(d > 0)) {
            return d;
        }
        least = j == 0 ? d : std::min(least, d);
        for (Index c = j + 1; c < k; ++c) {
            for (Index i = c; i < k; ++i) {
                S(i, c) -= S(i, j) * S(c, j) / d;
                S(c, i) = S(i, c);
            }
        }
        for (Index i = j + 1; i < k; ++i) {
            S(i, j) /= d;
        }
    }
    return least;
}

// x = S^-1 y from pivoted_ldlt's factors, through w in pivot order; y, w
// and x distinct, of k entries.
template <typename Scalar>
void ldlt_solve(const SmallMatrix<Scalar>& LD, Eigen::Index k, const Eigen::Index* order,
                const Scalar* y, Scalar* w, Scalar* x)
{
    using Index = Eigen::Index;
    for (Index i = 0; i < k; ++i) {
        w[i] = y[order[i]];
        for (Index j = 0; j < i; ++j) {
            w[i] -= LD(i, j) * w[j];
        }
    }
    for (Index i = k - 1; i >= 0; --i) {
        w[i] /= LD(i, i);
        for (Index j = i + 1; j < k; ++j) {
            w[i] -= LD(j, i) * w[j];
        }
    }
    for (Index i = 0; i < k; ++i) {
        x[order[i]] = w[i];
    }
}

// x^T S x from pivoted_ldlt's factors of a positive definite S, as the sum
// of D's pivots times the squares of L^T P^T x: never negative, however
// nearly singular S is.
template <typename Scalar>
Scalar ldlt_quadratic_form(const SmallMatrix<Scalar>& LD, Eigen::Index k, const Eigen::Index* order,
                           const Scalar* x)
{
    using Index = Eigen::Index;
    Scalar sum = 0;
    for (Index j = 0; j < k; ++j) {
        Scalar t = x[order[j]];
        for (Index i = j + 1; i < k; ++i) {
            t += LD(i, j) * x[order[i]];
        }
        sum += LD(j, j) * t * t;
    }
    return sum;
}

}  // namespace detail
}  // namespace nonlinear_iterations
