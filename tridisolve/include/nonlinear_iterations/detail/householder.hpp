// SPDX-License-Identifier: MIT
// Householder reflections for least-squares problems of a few columns: a
// tall matrix triangularised a block of rows at a time, and the basic
// solution of a small triangle by a column-pivoted QR. Plain loops over
// Eigen blocks, far cheaper to compile than Eigen's ColPivHouseholderQR.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/small_ldlt.hpp>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <utility>

namespace nonlinear_iterations {
namespace detail {

// The reflection H = I - tau v v^T, v = [1; essential], that maps
// [alpha; tail] to [beta; 0]: tail receives the essential part, alpha
// beta, and tau is returned (0 for a zero tail, H = I).
template <typename Scalar, typename Tail>
Scalar make_reflection(Scalar& alpha, Tail&& tail)
{
    const Scalar sigma = tail.squaredNorm();
    if (sigma == 0) {
        return 0;
    }
    const Scalar root = std::sqrt(alpha * alpha + sigma);
    const Scalar beta = alpha >= 0 ? -root : root;
    tail /= alpha - beta;
    const Scalar tau = (beta - alpha) / beta;
    alpha = beta;
    return tau;
}

// [head; rest] <- H [head; rest] for make_reflection's H.
template <typename Scalar, typename Essential, typename Rest>
void reflect(Scalar tau, const Essential& essential, Scalar& head, Rest&& rest)
{
    const Scalar w = tau * (head + essential.dot(rest));
    head -= w;
    rest -= w * essential;
}

// [T; B] = Q [T'; 0], T' into T: T the c x c upper triangle of the rows
// taken so far, B a block of further rows, overwritten. Fed every block of
// a tall matrix from T = 0, T ends as its R factor, to the signs of rows.
template <typename Matrix, typename Block>
void absorb_rows(Matrix& T, Eigen::Index c, Block&& B)
{
    for (Eigen::Index j = 0; j < c; ++j) {
        auto essential = B.col(j);
        const auto tau = make_reflection(T(j, j), essential);
        if (tau != 0) {
            for (Eigen::Index col = j + 1; col < c; ++col) {
                reflect(tau, essential, T(j, col), B.col(col));
            }
        }
    }
}

// gamma = the basic solution of min ||r - W gamma||, W the first k columns
// of the top `rows` rows of A, r its column k, by a Householder QR with
// column pivoting (each pivot the column of greatest norm left): a column
// whose pivot is at most `threshold` times the greatest gets 0, as does
// every later one. A is overwritten.
template <typename Matrix, typename Column>
void pivoted_basic_solution(Matrix& A, Eigen::Index rows, Eigen::Index k,
                            typename Matrix::Scalar threshold, IndexOrder& order, Column& gamma)
{
    using Scalar = typename Matrix::Scalar;
    for (Eigen::Index i = 0; i < k; ++i) {
        order(i) = i;
    }
    const Eigen::Index steps = std::min(rows, k);
    for (Eigen::Index j = 0; j < steps; ++j) {
        Eigen::Index p = j;
        Scalar most = -1;
        for (Eigen::Index c = j; c < k; ++c) {
            const Scalar size = A.col(c).segment(j, rows - j).squaredNorm();
            if (size > most) {
                most = size;
                p = c;
            }
        }
        A.col(j).head(rows).swap(A.col(p).head(rows));
        std::swap(order(j), order(p));
        auto essential = A.col(j).segment(j + 1, rows - j - 1);
        const Scalar tau = make_reflection(A(j, j), essential);
        if (tau != 0) {
            for (Eigen::Index c = j + 1; c <= k; ++c) {
                reflect(tau, essential, A(j, c), A.col(c).segment(j + 1, rows - j - 1));
            }
        }
    }
    Eigen::Index rank = 0;
    const Scalar floor = threshold * (steps > 0 ? std::abs(A(0, 0)) : Scalar(0));
    while (rank < steps && std::abs(A(rank, rank)) > floor) {
        ++rank;
    }
    gamma.head(k).setZero();
    for (Eigen::Index i = rank - 1; i >= 0; --i) {
        Scalar s = A(i, k);
        for (Eigen::Index j = i + 1; j < rank; ++j) {
            s -= A(i, j) * gamma(order(j));
        }
        gamma(order(i)) = s / A(i, i);
    }
}

}  // namespace detail
}  // namespace nonlinear_iterations
