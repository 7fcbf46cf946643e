// SPDX-License-Identifier: MIT
// Householder reflections for least-squares problems of a few columns: a
// tall matrix triangularised a block of rows at a time, and the basic
// solution of a small triangle by a column-pivoted QR. Plain loops over
// columns, far cheaper to compile than Eigen's ColPivHouseholderQR.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/plain_arrays.hpp>
#include <nonlinear_iterations/detail/small_ldlt.hpp>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace nonlinear_iterations {
namespace detail {

// The reflection H = I - tau v v^T, v = [1; essential], that maps
// [alpha; tail] to [beta; 0], tail of `length` entries: tail receives the
// essential part, alpha beta, and tau is returned (0 for a zero tail,
// H = I).
template <typename Scalar>
Scalar make_reflection(Scalar& alpha, Scalar* tail, Eigen::Index length)
{
    const Scalar sigma = detail::lanes_dot(tail, tail, length);
    if (sigma == 0) {
        return 0;
    }
    const Scalar root = std::sqrt(alpha * alpha + sigma);
    const Scalar beta = alpha >= 0 ? -root : root;
    // |alpha - beta| >= sqrt(sigma), so its reciprocal is finite where
    // sigma is not 0; one multiplication a row, as LAPACK's dlarfg scales.
    const Scalar scale = Scalar(1) / (alpha - beta);
    for (Eigen::Index i = 0; i < length; ++i) {
        tail[i] *= scale;
    }
    const Scalar tau = (beta - alpha) / beta;
    alpha = beta;
    return tau;
}

// [head; rest] <- H [head; rest] for make_reflection's H, rest of `length`
// entries.
template <typename Scalar>
void reflect(Scalar tau, const Scalar* essential, Scalar& head, Scalar* rest, Eigen::Index length)
{
    const Scalar w = tau * (head + detail::lanes_dot(essential, rest, length));
    head -= w;
    for (Eigen::Index i = 0; i < length; ++i) {
        rest[i] -= w * essential[i];
    }
}

// [T; B] = Q [T'; 0], T' into T: T the c x c upper triangle of the rows
// taken so far, B's first `rows` rows a block of further rows, overwritten.
// Fed every block of a tall matrix from T = 0, T ends as its R factor, to
// the signs of rows.
template <typename Scalar>
void absorb_rows(SmallMatrix<Scalar>& T, Eigen::Index c, SmallMatrix<Scalar>& B, Eigen::Index rows)
{
    for (Eigen::Index j = 0; j < c; ++j) {
        Scalar* essential = B.col(j);
        const Scalar tau = detail::make_reflection(T(j, j), essential, rows);
        if (tau != 0) {
            for (Eigen::Index col = j + 1; col < c; ++col) {
                detail::reflect(tau, essential, T(j, col), B.col(col), rows);
            }
        }
    }
}

// gamma = the basic solution of min ||r - W gamma||, W the first k columns
// of the top `rows` rows of A, r its column k, by a Householder QR with
// column pivoting (each pivot the column of greatest norm left): a column
// whose pivot is at most `threshold` times the greatest gets 0, as does
// every later one. A is overwritten; gamma has k entries.
template <typename Scalar>
void pivoted_basic_solution(SmallMatrix<Scalar>& A, Eigen::Index rows, Eigen::Index k,
                            Scalar threshold, Eigen::Index* order, Scalar* gamma)
{
    using Index = Eigen::Index;
    for (Index i = 0; i < k; ++i) {
        order[i] = i;
    }
    const Index steps = std::min(rows, k);
    for (Index j = 0; j < steps; ++j) {
        Index p = j;
        Scalar most = -1;
        for (Index c = j; c < k; ++c) {
            const Scalar size = detail::dot(A.col(c) + j, A.col(c) + j, rows - j);
            if (size > most) {
                most = size;
                p = c;
            }
        }
        for (Index i = 0; i < rows; ++i) {
            std::swap(A(i, j), A(i, p));
        }
        std::swap(order[j], order[p]);
        Scalar* essential = A.col(j) + j + 1;
        const Scalar tau = detail::make_reflection(A(j, j), essential, rows - j - 1);
        if (tau != 0) {
            for (Index c = j + 1; c <= k; ++c) {
                detail::reflect(tau, essential, A(j, c), A.col(c) + j + 1, rows - j - 1);
            }
        }
    }
    Index rank = 0;
    const Scalar floor = threshold * (steps > 0 ? std::abs(A(0, 0)) : Scalar(0));
    while (rank < steps && std::abs(A(rank, rank)) > floor) {
        ++rank;
    }
    std::fill(gamma, gamma + k, Scalar(0));
    for (Index i = rank - 1; i >= 0; --i) {
        Scalar s = A(i, k);
        for (Index j = i + 1; j < rank; ++j) {
            s -= A(i, j) * gamma[order[j]];
        }
        gamma[order[i]] = s / A(i, i);
    }
}

}  // namespace detail
}  // namespace nonlinear_iterations
