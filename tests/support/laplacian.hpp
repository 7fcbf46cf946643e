// SPDX-License-Identifier: MIT
// The benchmark's problem at test sizes: A(x) = L + (c + ||x||) I, L the path
// Laplacian (-1, 2, -1), as a sparse functor for the solves, and its exact
// solution found another way, in long double, without the sparse solvers.
// Free of GoogleTest, as problems.hpp. Shift's `unit` u gives the poorly scaled system A(x) = (L +
// (c + ||x|| / u) I) / u, whose solution is u times that of u = 1, with the same contraction.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <cmath>
#include <vector>

namespace test_support {
namespace laplacian {

using LongVector = Eigen::Matrix<long double, Eigen::Dynamic, 1>;

template <typename Scalar>
struct Shift {
    using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    Eigen::SparseMatrix<Scalar> operator()(const Vector& x) const
    {
        const Eigen::Index n = x.size();
        std::vector<Eigen::Triplet<Scalar>> entries;
        for (Eigen::Index i = 0; i < n; ++i) {
            if (i > 0) {
                entries.emplace_back(i, i - 1, -1 / unit);
            }
            entries.emplace_back(i, i, (Scalar(2) + c + x.norm() / unit) / unit);
            if (i + 1 < n) {
                entries.emplace_back(i, i + 1, -1 / unit);
            }
        }
        Eigen::SparseMatrix<Scalar> M(n, n);
        M.setFromTriplets(entries.begin(), entries.end());
        return M;
    }
    Scalar c;
    Scalar unit = Scalar(1);
};

inline long double norm(const LongVector& v)
{
    return std::sqrt(v.squaredNorm());
}

// (L + d I)^{-1} y by the Thomas algorithm; stable, as L + d I is
// diagonally dominant for d > 0.
inline LongVector solve_shifted(const LongVector& y, long double d)
{
    const Eigen::Index n = y.size();
    LongVector upper(n), x(n);
    long double pivot = 2 + d;
    x(0) = y(0) / pivot;
    for (Eigen::Index i = 1; i < n; ++i) {
        upper(i - 1) = -1 / pivot;
        pivot = 2 + d + upper(i - 1);
        x(i) = (y(i) + x(i - 1)) / pivot;
    }
    for (Eigen::Index i = n - 2; i >= 0; --i) {
        x(i) -= upper(i) * x(i + 1);
    }
    return x;
}

// The solution of A(x) x = b. A depends on x only through s = ||x||, so the
// system is the scalar equation ||x(s)|| = s, x(s) = (L + (c + s) I)^{-1} b.
// The left side decreases in s (L + (c + s) I is symmetric positive definite
// with eigenvalues above c + s) and the right increases: one root, in
// [0, ||b|| / c]. Bisection.
inline LongVector solution(const LongVector& b, long double c)
{
    long double lo = 0, hi = norm(b) / c;
    for (int k = 0; k < 200; ++k) {
        const long double mid = (lo + hi) / 2;
        if (mid <= lo || mid >= hi) {
            break;
        }
        (norm(solve_shifted(b, c + mid)) > mid ? lo : hi) = mid;
    }
    return solve_shifted(b, c + (lo + hi) / 2);
}

// ||A(x) x - b|| in long double, entry by entry, for Shift{c, unit}.
inline long double residual(const LongVector& x, const LongVector& b, long double c,
                            long double unit = 1)
{
    const Eigen::Index n = x.size();
    const long double diagonal = 2 + c + norm(x) / unit;
    LongVector r(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        long double Lx = diagonal * x(i);
        if (i > 0) {
            Lx -= x(i - 1);
        }
        if (i + 1 < n) {
            Lx -= x(i + 1);
        }
        r(i) = Lx / unit - b(i);
    }
    return norm(r);
}

}  // namespace laplacian
}  // namespace test_support
