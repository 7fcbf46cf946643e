// SPDX-License-Identifier: MIT
// Two matrix functors that the norm-shift Newton step does not fit, each
// with its Jacobian derived by hand, for the tests of with_jacobian,
// matrix_free and jacobian_error.
#pragma once

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <cmath>
#include <vector>

namespace problems {

template <typename Scalar>
using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
template <typename Scalar>
using Sparse = Eigen::SparseMatrix<Scalar>;
template <typename Scalar>
using Triplets = std::vector<Eigen::Triplet<Scalar>>;

template <typename Scalar>
Sparse<Scalar> from_triplets(Eigen::Index n, const Triplets<Scalar>& entries)
{
    Sparse<Scalar> M(n, n);
    M.setFromTriplets(entries.begin(), entries.end());  // sums duplicates
    return M;
}

// A(x) = L + (c + ||x|| / 2) I, L the path Laplacian (2 on the diagonal, -1
// beside it). F(x) = L x + c x + ||x|| x / 2 - b, so
// J(x) = A(x) + x x^T / (2 ||x||), and J(0) = A(0) since ||x|| x = o(||x||).
template <typename Scalar>
struct HalfShift {
    Scalar c = 1;
    Sparse<Scalar> operator()(const Vector<Scalar>& x) const
    {
        const Eigen::Index n = x.size();
        Triplets<Scalar> t;
        for (Eigen::Index i = 0; i < n; ++i) {
            t.emplace_back(i, i, 2 + c + x.norm() / 2);
            if (i + 1 < n) {
                t.emplace_back(i, i + 1, Scalar(-1));
                t.emplace_back(i + 1, i, Scalar(-1));
            }
        }
        return from_triplets(n, t);
    }
};

template <typename Scalar>
struct HalfShiftJacobian {
    Scalar c = 1;
    Sparse<Scalar> operator()(const Vector<Scalar>& x) const
    {
        Sparse<Scalar> J = HalfShift<Scalar>{c}(x);
        const Scalar s = x.norm();
        if (s > 0) {
            const Eigen::Index n = x.size();
            Triplets<Scalar> t;
            for (Eigen::Index i = 0; i < n; ++i) {
                for (Eigen::Index j = 0; j < n; ++j) {
                    t.emplace_back(i, j, x(i) * x(j) / (2 * s));
                }
            }
            J += from_triplets(n, t);
        }
        return J;
    }
};

// -(k(u) u')' + u = f on a path: A(x) = I + sum over the edges e = (i, i+1)
// of k_e (e_i - e_{i+1})(e_i - e_{i+1})^T, k_e = 1 + 100 m_e^2,
// m_e = (x_i + x_{i+1}) / 2.
//
// Edge e adds k_e d_e to F_i and -k_e d_e to F_{i+1}, d_e = x_i - x_{i+1}.
// With dk_e/dx_i = dk_e/dx_{i+1} = 100 m_e = g_e / d_e, the edge's block of
// J in rows and columns (i, i+1) is
//     [ k + g   -k + g ]
//     [ -k - g   k - g ],  g = 100 m_e d_e,
// plus the identity; A's block is the same with g = 0.
template <typename Scalar>
Sparse<Scalar> conductivity_matrix(const Vector<Scalar>& x, bool jacobian)
{
    const Eigen::Index n = x.size();
    Triplets<Scalar> t;
    for (Eigen::Index i = 0; i < n; ++i) {
        t.emplace_back(i, i, Scalar(1));
    }
    for (Eigen::Index i = 0; i + 1 < n; ++i) {
        const Scalar m = (x(i) + x(i + 1)) / 2;
        const Scalar k = 1 + 100 * m * m;
        const Scalar g = jacobian ? 100 * m * (x(i) - x(i + 1)) : Scalar(0);
        t.emplace_back(i, i, k + g);
        t.emplace_back(i, i + 1, -k + g);
        t.emplace_back(i + 1, i, -k - g);
        t.emplace_back(i + 1, i + 1, k - g);
    }
    return from_triplets(n, t);
}

template <typename Scalar>
struct Conductivity {
    Sparse<Scalar> operator()(const Vector<Scalar>& x) const
    {
        return conductivity_matrix(x, false);
    }
};

template <typename Scalar>
struct ConductivityJacobian {
    Sparse<Scalar> operator()(const Vector<Scalar>& x) const
    {
        return conductivity_matrix(x, true);
    }
};

// 1 on the nodes n/3 < i < 2n/3, 0 elsewhere.
template <typename Scalar>
Vector<Scalar> conductivity_rhs(Eigen::Index n)
{
    Vector<Scalar> b = Vector<Scalar>::Zero(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        if (3 * i > n && 3 * i < 2 * n) {
            b(i) = 1;
        }
    }
    return b;
}

}  // namespace problems
