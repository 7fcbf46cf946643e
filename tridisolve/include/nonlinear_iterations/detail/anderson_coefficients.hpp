// SPDX-License-Identifier: MIT
// Anderson's least-squares problem gamma = argmin ||f - dF gamma||_2 over
// the history's columns, each scaled by 1 / ||dF_j||: that leaves the
// mixture as it is but lets dependence be judged by angle, not by size.
#pragma once

#include <nonlinear_iterations/detail/anderson_history.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/householder.hpp>
#include <nonlinear_iterations/detail/plain_arrays.hpp>
#include <nonlinear_iterations/detail/safe_arithmetic.hpp>
#include <nonlinear_iterations/detail/small_ldlt.hpp>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace nonlinear_iterations {
namespace detail {

// A column whose part orthogonal to the columns pivoted before it is at
// most drop_threshold of its (unit) norm gets coefficient 0. The Gram
// matrix of the scaled columns is solved where its pivoted LDL^T has every
// pivot (a column's orthogonal part, squared) at least gram_floor: the
// pivots are then known to about k eps / gram_floor relative, far from
// deciding a drop at drop_threshold^2 = eps. Below refine_below, gamma is
// corrected from the columns' residual (the corrected semi-normal
// equations), each pass cutting its error by about eps / (least pivot),
// until the next correction, predicted as contraction() times the last, is
// below 2^-30 of dF_s gamma, both measured in the columns' span: the least
// squares' residual f - dF_s gamma depends on gamma only there, and the
// mixture through dG_s gamma, which for a map near a linear M is
// M (M - I)^-1 dF_s gamma. Elsewhere, near a drop or where the products
// overflow, a column-pivoted Householder QR of the columns and f decides,
// streamed a block of rows at a time into a (k + 1) x (k + 1) triangle.
// Workspace of O(m^2 + m block_rows), made once.
template <typename Scalar>
class AndersonCoefficients {
public:
    using Index = Eigen::Index;

    // Each array carved from one of two workspaces, in the order of the
    // members.
    explicit AndersonCoefficients(int capacity)
        : scalars_(scalar_count(capacity)),
          indices_(std::size_t(capacity)),
          gram_(scalars_.take(square(capacity)), capacity, capacity),
          rhs_(scalars_.take(std::size_t(capacity))),
          gamma_(scalars_.take(std::size_t(capacity))),
          work_(scalars_.take(std::size_t(capacity))),
          correction_(scalars_.take(std::size_t(capacity))),
          weights_(scalars_.take(std::size_t(capacity))),
          lanes_(scalars_.take(std::size_t(lane_count) * std::size_t(capacity))),
          triangle_(scalars_.take(square(capacity + 1)), capacity + 1, capacity + 1),
          rows_(scalars_.take(std::size_t(block_rows) * std::size_t(capacity + 1)), block_rows,
                capacity + 1),
          order_(indices_.take(std::size_t(capacity)))
    {
    }

    static Scalar drop_threshold() { return std::sqrt(std::numeric_limits<Scalar>::epsilon()); }
    static Scalar gram_floor() { return std::ldexp(Scalar(1), -40); }
    static Scalar refine_below() { return std::ldexp(Scalar(1), -12); }
    // The ratio of one correction's ||dF_s c|| to the last's, bounded with
    // a margin of 2^12 over eps / (least pivot): over a sweep of 1,179
    // corrected least-squares problems (n = 10^3 to 10^5, m = 2 to 8, eight
    // maps) it reached 49.5 times that where the later correction was above
    // rounding (2^-40 of dF_s gamma).
    static Scalar contraction(Scalar least)
    {
        return std::min(Scalar(1), std::ldexp(std::numeric_limits<Scalar>::epsilon(), 12) / least);
    }

    // The weights w_a = gamma_a / ||dF_a|| of the unscaled dG columns,
    // oldest first, for the f of the history's last step, whose norm is
    // f_norm: the history's size of them.
    const Scalar* weights(const AndersonHistory<Scalar>& H, Scalar f_norm)
    {
        const Index k = H.size();
        for (Index a = 0; a < k; ++a) {
            const Index pa = H.place(a);
            for (Index b = 0; b < k; ++b) {
                const Index pb = H.place(b);
                gram_(a, b) = H.gram(pa, pb) / H.norm(pa) / H.norm(pb);
            }
            rhs_[a] = H.h(pa) / H.norm(pa);
        }
        bool solved = false;
        if (detail::all_finite(k * k, [&](Index i) { return gram_(i % k, i / k); }) &&
            detail::all_finite(rhs_, k)) {
            const Scalar least = detail::pivoted_ldlt(gram_, k, order_);
            if (least >= gram_floor()) {
                const Scalar ratio = contraction(least);
                detail::ldlt_solve(gram_, k, order_, rhs_, work_, gamma_);
                solved = detail::all_finite(gamma_, k);
                for (int pass = 0; solved && least < refine_below() && pass < 4; ++pass) {
                    residual_products(H);
                    detail::ldlt_solve(gram_, k, order_, rhs_, work_, correction_);
                    for (std::size_t a = 0; a < std::size_t(k); ++a) {
                        gamma_[a] += correction_[a];
                    }
                    solved = detail::all_finite(gamma_, k);
                    if (solved && span_sizes_settled(ratio, k)) {
                        break;
                    }
                }
            }
        }
        if (!solved) {
            qr_solve(H, f_norm);
        }
        for (Index a = 0; a < k; ++a) {
            weights_[a] = gamma_[a] / H.norm(H.place(a));
        }
        return weights_;
    }

private:
    static constexpr Index block_rows = 256;

    static std::size_t square(int c) { return std::size_t(c) * std::size_t(c); }
    static std::size_t scalar_count(int c)
    {
        return square(c) + std::size_t(5 + lane_count) * std::size_t(c) + square(c + 1) +
               std::size_t(block_rows) * std::size_t(c + 1);
    }

    // Whether the next correction, ratio times the last, is below 2^-30 of
    // dF_s gamma, both sizes in the columns' span, ||dF_s c||^2 = c^T S c.
    // Both vectors are first scaled by one power of two, to gamma's largest
    // entry, so that no square overflows or underflows. Uses work_ and rhs_.
    bool span_sizes_settled(Scalar ratio, Index k)
    {
        Scalar largest = 0;
        for (Index a = 0; a < k; ++a) {
            largest = std::max(largest, std::abs(gamma_[a]));
        }
        int e = 0;
        std::frexp(largest, &e);
        for (Index a = 0; a < k; ++a) {
            work_[a] = std::ldexp(correction_[a], -e);
            rhs_[a] = std::ldexp(gamma_[a], -e);
        }
        const Scalar moved = detail::ldlt_quadratic_form(gram_, k, order_, work_);
        const Scalar mixed = detail::ldlt_quadratic_form(gram_, k, order_, rhs_);
        return ratio * ratio * moved <= Scalar(0x1p-60) * mixed;
    }

    // rhs_ = dF_s^T (f - dF_s gamma), dF_s the scaled columns, in one pass
    // over the rows, a block at a time: the block's columns and residual
    // first, then each column's product with it, in lanes.
    void residual_products(const AndersonHistory<Scalar>& H)
    {
        const Index k = H.size();
        const Index n = H.F.rows();
        const Scalar* f = H.F.col(H.previous());
        std::fill(lanes_, lanes_ + k * lane_count, Scalar(0));
        Scalar* r = rows_.col(k);
        for (Index i0 = 0; i0 < n; i0 += block_rows) {
            const Index rows = std::min(block_rows, n - i0);
            std::copy(f + i0, f + i0 + rows, r);
            for (Index a = 0; a < k; ++a) {
                const auto& c = H.column(a);
                const Scalar* hi = H.F.col(c.hi) + i0;
                const Scalar* lo = H.F.col(c.lo) + i0;
                const Scalar w = gamma_[a] / H.norm(H.place(a));
                Scalar* column = rows_.col(a);
                for (Index i = 0; i < rows; ++i) {
                    column[i] = hi[i] - lo[i];
                    r[i] -= w * column[i];
                }
            }
            for (Index a = 0; a < k; ++a) {
                detail::add_products(lanes_ + a * lane_count, rows_.col(a), r, rows);
            }
        }
        for (Index a = 0; a < k; ++a) {
            rhs_[a] = detail::lanes_total(lanes_ + a * lane_count) / H.norm(H.place(a));
        }
    }

    // gamma_ by the pivoted QR of [dF_s f 2^-e], 2^(e-1) <= ||f|| < 2^e, so
    // that neither f's products nor its squares overflow; the R factor of
    // the n x (k + 1) matrix is taken a block of rows at a time, and its
    // pivoted QR decides on the k columns' part of it.
    void qr_solve(const AndersonHistory<Scalar>& H, Scalar f_norm)
    {
        const Index k = H.size();
        const Index n = H.F.rows();
        int e = 0;
        if (std::isfinite(f_norm) && f_norm > 0) {
            std::frexp(f_norm, &e);
        }
        triangle_.set_zero();
        const Scalar* f = H.F.col(H.previous());
        // A column's norm, and f_norm unless it is 0, is the root of a
        // positive sum of squares, or the scaled norm where that overflowed:
        // at least the root of the least positive Scalar. So 1 / ||dF_a|| is
        // finite, and 2^-e is a Scalar, a product with which rounds as ldexp.
        for (Index a = 0; a < k; ++a) {
            work_[a] = Scalar(1) / H.norm(H.place(a));
        }
        const Scalar f_scale = std::ldexp(Scalar(1), -e);
        for (Index i0 = 0; i0 < n; i0 += block_rows) {
            const Index rows = std::min<Index>(block_rows, n - i0);
            for (Index a = 0; a < k; ++a) {
                const auto& c = H.column(a);
                const Scalar* hi = H.F.col(c.hi) + i0;
                const Scalar* lo = H.F.col(c.lo) + i0;
                const Scalar inverse = work_[a];
                Scalar* out = rows_.col(a);
                for (Index i = 0; i < rows; ++i) {
                    out[i] = (hi[i] - lo[i]) * inverse;
                }
            }
            Scalar* out = rows_.col(k);
            for (Index i = 0; i < rows; ++i) {
                out[i] = f[i0 + i] * f_scale;
            }
            detail::absorb_rows(triangle_, k + 1, rows_, rows);
        }
        detail::pivoted_basic_solution(triangle_, k + 1, k, drop_threshold(), order_, gamma_);
        for (Index a = 0; a < k; ++a) {
            gamma_[a] = std::ldexp(gamma_[a], e);
        }
    }

    Workspace<Scalar> scalars_;
    Workspace<Index> indices_;
    SmallMatrix<Scalar> gram_;  // the scaled Gram matrix, oldest first, then its factors
    Scalar* rhs_;
    Scalar* gamma_;
    Scalar* work_;
    Scalar* correction_;
    Scalar* weights_;
    Scalar* lanes_;                 // each column's residual product, by lane
    SmallMatrix<Scalar> triangle_;  // the streamed QR's R factor
    SmallMatrix<Scalar> rows_;      // a block of the streamed matrix, or the residual's columns
    Index* order_;                  // a pivot order
};

}  // namespace detail
}  // namespace nonlinear_iterations
