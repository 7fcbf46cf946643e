// SPDX-License-Identifier: MIT
// Anderson's least-squares problem gamma = argmin ||f - dF gamma||_2 over
// the history's columns, each scaled by 1 / ||dF_j||: that leaves the
// mixture as it is but lets dependence be judged by angle, not by size.
#pragma once

#include <nonlinear_iterations/detail/anderson_history.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/householder.hpp>
#include <nonlinear_iterations/detail/safe_arithmetic.hpp>
#include <nonlinear_iterations/detail/small_ldlt.hpp>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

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
// until a correction is below 2^-30 of gamma. Elsewhere, near a drop or
// where the products overflow, a column-pivoted Householder QR of the
// columns and f decides, streamed a block of rows at a time into a
// (k + 1) x (k + 1) triangle. Workspace of O(m^2 + m block_rows), made once.
template <typename Scalar>
class AndersonCoefficients {
public:
    using Index = Eigen::Index;
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    using Column = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;

    explicit AndersonCoefficients(int capacity)
        : gram_(capacity, capacity),
          rhs_(capacity),
          gamma_(capacity),
          work_(capacity),
          correction_(capacity),
          weights_(capacity),
          order_(capacity),
          triangle_(capacity + 1, capacity + 1),
          rows_(block_rows, capacity + 1),
          hi_(std::size_t(capacity)),
          lo_(std::size_t(capacity))
    {
    }

    static Scalar drop_threshold() { return std::sqrt(Eigen::NumTraits<Scalar>::epsilon()); }
    static Scalar gram_floor() { return std::ldexp(Scalar(1), -40); }
    static Scalar refine_below() { return std::ldexp(Scalar(1), -12); }

    // The weights w_a = gamma_a / ||dF_a|| of the unscaled dG columns,
    // oldest first, for the f of the history's last step, whose norm is
    // f_norm.
    const Column& weights(const AndersonHistory<Scalar>& H, Scalar f_norm)
    {
        const Index k = H.size();
        for (Index a = 0; a < k; ++a) {
            const Index pa = H.place(a);
            for (Index b = 0; b < k; ++b) {
                const Index pb = H.place(b);
                gram_(a, b) = H.gram(pa, pb) / H.norm(pa) / H.norm(pb);
            }
            rhs_(a) = H.h(pa) / H.norm(pa);
        }
        bool solved = false;
        if (gram_.topLeftCorner(k, k).allFinite() && rhs_.head(k).allFinite()) {
            const Scalar least = pivoted_ldlt(gram_, k, order_);
            if (least >= gram_floor()) {
                ldlt_solve(gram_, k, order_, rhs_, work_, gamma_);
                solved = gamma_.head(k).allFinite();
                for (int pass = 0; solved && least < refine_below() && pass < 4; ++pass) {
                    residual_products(H);
                    ldlt_solve(gram_, k, order_, rhs_, work_, correction_);
                    gamma_.head(k) += correction_.head(k);
                    solved = gamma_.head(k).allFinite();
                    if (correction_.head(k).cwiseAbs().maxCoeff() <=
                        Scalar(0x1p-30) * gamma_.head(k).cwiseAbs().maxCoeff()) {
                        break;
                    }
                }
            }
        }
        if (!solved) {
            qr_solve(H, f_norm);
        }
        for (Index a = 0; a < k; ++a) {
            weights_(a) = gamma_(a) / H.norm(H.place(a));
        }
        return weights_;
    }

private:
    static constexpr Index block_rows = 256;

    // rhs_ = dF_s^T (f - dF_s gamma), dF_s the scaled columns, in one pass
    // over the rows.
    void residual_products(const AndersonHistory<Scalar>& H)
    {
        const Index k = H.size();
        const Index n = H.F.rows();
        for (Index a = 0; a < k; ++a) {
            work_(a) = gamma_(a) / H.norm(H.place(a));
        }
        for (Index a = 0; a < k; ++a) {
            const auto& c = H.column(a);
            hi_[std::size_t(a)] = H.F.col(c.hi).data();
            lo_[std::size_t(a)] = H.F.col(c.lo).data();
        }
        const Scalar* const* hi = hi_.data();
        const Scalar* const* lo = lo_.data();
        const Scalar* f = H.F.col(H.previous()).data();
        const Scalar* w = work_.data();
        Scalar* sums = rhs_.data();
        std::fill(sums, sums + k, Scalar(0));
        for (Index i = 0; i < n; ++i) {
            Scalar r = f[i];
            for (Index a = 0; a < k; ++a) {
                r -= w[a] * (hi[a][i] - lo[a][i]);
            }
            for (Index a = 0; a < k; ++a) {
                sums[a] += (hi[a][i] - lo[a][i]) * r;
            }
        }
        for (Index a = 0; a < k; ++a) {
            rhs_(a) /= H.norm(H.place(a));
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
        triangle_.setZero();
        for (Index i0 = 0; i0 < n; i0 += block_rows) {
            const Index rows = std::min<Index>(block_rows, n - i0);
            for (Index a = 0; a < k; ++a) {
                const auto& c = H.column(a);
                rows_.col(a).head(rows) =
                    (H.F.col(c.hi).segment(i0, rows) - H.F.col(c.lo).segment(i0, rows)) /
                    H.norm(H.place(a));
            }
            rows_.col(k).head(rows) = detail::scaled(H.F.col(H.previous()).segment(i0, rows), -e);
            absorb_rows(triangle_, k + 1, rows_.topLeftCorner(rows, k + 1));
        }
        pivoted_basic_solution(triangle_, k + 1, k, drop_threshold(), order_, gamma_);
        for (Index a = 0; a < k; ++a) {
            gamma_(a) = std::ldexp(gamma_(a), e);
        }
    }

    Matrix gram_;  // the scaled Gram matrix, oldest first, then its factors
    Column rhs_;
    Column gamma_;
    Column work_;
    Column correction_;
    Column weights_;
    IndexOrder order_;
    Matrix triangle_;                     // the streamed QR's R factor
    Matrix rows_;                         // a block of rows of the streamed matrix
    std::vector<const Scalar*> hi_, lo_;  // the columns' slots in F, oldest first
};

}  // namespace detail
}  // namespace nonlinear_iterations
