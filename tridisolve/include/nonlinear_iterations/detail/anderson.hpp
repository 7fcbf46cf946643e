// SPDX-License-Identifier: MIT
// Anderson acceleration of the fixed-point iteration x <- G(x), type II with
// mixing 1 (Walker and Ni, 2011). With f_k = G(x_k) - x_k and the columns
// dF_j = f_{j+1} - f_j, dG_j = G(x_{j+1}) - G(x_j) of the last m steps,
//   gamma = argmin ||f_k - dF gamma||_2,   x_{k+1} = G(x_k) - dG gamma.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/safe_arithmetic.hpp>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace nonlinear_iterations {
namespace detail {

// The history and the mixing rule. Vector is a plain Eigen column vector of a
// floating-point scalar (b's PlainObject); the history is dynamic whatever
// its size. Memory: dF and dG, n x (min(m, steps) + 1) each (one column
// spare for the difference being formed), f and G(x) of the last step.
//
// The rules beyond the plain formula:
//   - the history is cleared when ||f_k|| > ||f_{k-1}||, and then
//     x_{k+1} = G(x_k); so is it when a difference is not finite;
//   - each column pair is scaled by 1 / ||dF_j||, which leaves x_{k+1} as
//     it is but lets the column-pivoted QR judge dependence by angle, not
//     by size; a dF_j = 0 is not stored;
//   - a column whose part orthogonal to the columns pivoted before it is at
//     most drop_threshold of its (unit) norm gets coefficient 0;
//   - a mixed iterate that is not finite is replaced by G(x_k), and the
//     history is cleared.
//
// A step costs two passes over the rows: one forms f, the new differences
// and their products with f and with the columns kept, one mixes; where the
// columns are nearly dependent, a pass of k + 1 columns for each correction
// of gamma. The least-squares problem is solved from the Gram matrix of the
// scaled columns, updated by one column a step, while every column's part
// orthogonal to the others is well above drop_threshold (so that the
// pivoted QR would keep them all); elsewhere, near a drop or where the
// products overflow, by the pivoted QR of the columns themselves.
template <typename Vector>
class AndersonMixer {
public:
    using Scalar = typename Vector::Scalar;
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    using Column = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    using Coefficients = Column;

    // At step i the history holds at most i columns, so a solve of max_itr
    // steps never needs more than max_itr - 1 of the m (none for a limit
    // <= 1, which is tested before subtracting: INT_MIN - 1 overflows).
    AndersonMixer(int depth, int max_itr, Eigen::Index n)
        : capacity_(std::min(depth, max_itr > 1 ? max_itr - 1 : 0)), n_(n)
    {
        if (capacity_ > 0) {
            dF_.resize(n, capacity_ + 1);
            dG_.resize(n, capacity_ + 1);
            previous_f_.resize(n);
            previous_g_.resize(n);
            gram_.setZero(capacity_ + 1, capacity_ + 1);
            norm_.setZero(capacity_ + 1);
            h_.setZero(capacity_ + 1);
            cross_.setZero(capacity_);
            column_f_.setZero(capacity_);
            held_.reserve(static_cast<std::size_t>(capacity_) + 1);
        }
    }

    static Scalar drop_threshold() { return std::sqrt(Eigen::NumTraits<Scalar>::epsilon()); }

    // The Gram matrix G of the scaled columns is solved where its pivoted
    // LDL^T has every pivot (a column's orthogonal part, squared) at least
    // gram_floor: the pivots are then known to about k eps / gram_floor
    // relative, far from deciding a drop at drop_threshold^2 = eps. Below
    // refine_below, gamma is corrected from the columns' residual (the
    // corrected semi-normal equations), each pass cutting its error by about
    // eps / (least pivot), until a correction is below 2^-30 of gamma.
    // Elsewhere the pivoted QR of the columns decides.
    static Scalar gram_floor() { return std::ldexp(Scalar(1), -40); }
    static Scalar refine_below() { return std::ldexp(Scalar(1), -12); }

    // x = x_k, finite; x_new holds G(x_k), finite, and receives x_{k+1}.
    void mix(const Vector& x, Vector& x_new)
    {
        if (capacity_ == 0) {
            return;  // no history is ever kept: x_{k+1} = G(x_k)
        }
        const bool first = !has_previous_;
        const Index k = static_cast<Index>(held_.size());
        // The oldest column leaves when a new one comes into a full history.
        const Index drop = k == capacity_ ? 1 : 0;
        Scalar ff = 0;
        Scalar dd = 0;
        Scalar df_f = 0;
        cross_.setZero();     // dF_j . df, held_ order, for the columns that stay
        column_f_.setZero();  // dF_j . f, the same
        bool dg_finite = true;
        Column& f = block_;
        for (Index i0 = 0; i0 < n_; i0 += block_rows) {
            const Index rows = std::min<Index>(block_rows, n_ - i0);
            const auto xs = x.segment(i0, rows);
            const auto g = x_new.segment(i0, rows);
            auto f_prev = previous_f_.segment(i0, rows);
            auto g_prev = previous_g_.segment(i0, rows);
            f.head(rows) = g - xs;
            ff += f.head(rows).squaredNorm();
            if (!first) {
                auto df = dF_.col(spare_).segment(i0, rows);
                auto dg = dG_.col(spare_).segment(i0, rows);
                df = f.head(rows) - f_prev;
                dg = g - g_prev;
                dd += df.squaredNorm();
                df_f += df.dot(f.head(rows));
                dg_finite = dg_finite && dg.allFinite();
                for (Index s = drop; s < k; ++s) {
                    const auto column = dF_.col(held_[std::size_t(s)]).segment(i0, rows);
                    cross_(s) += column.dot(df);
                    column_f_(s) += column.dot(f.head(rows));
                }
            }
            f_prev = f.head(rows);
            g_prev = g;
        }
        const Scalar f_norm = norm_from(ff, previous_f_);
        has_previous_ = true;
        const Scalar limit = previous_norm_;
        previous_norm_ = f_norm;
        if (first) {
            return;
        }
        if (f_norm > limit) {
            clear();
        } else {
            const Scalar norm = norm_from(dd, dF_.col(spare_));
            if (!(std::isfinite(norm) && dg_finite)) {
                clear();
            } else if (norm != 0) {
                const int incoming = spare_;
                for (Index s = drop; s < k; ++s) {
                    const int c = held_[std::size_t(s)];
                    gram_(c, incoming) = cross_(s);
                    gram_(incoming, c) = cross_(s);
                    h_(c) = column_f_(s);
                }
                gram_(incoming, incoming) = dd;
                norm_(incoming) = norm;
                h_(incoming) = df_f;
                if (drop == 1) {
                    spare_ = held_.front();
                    held_.erase(held_.begin());
                } else {
                    spare_ = unused_column(incoming);
                }
                held_.push_back(incoming);
            } else {
                // Nothing stored: every column stays, the oldest's product
                // with f not yet formed.
                for (Index s = drop; s < k; ++s) {
                    h_(held_[std::size_t(s)]) = column_f_(s);
                }
                if (drop == 1) {
                    h_(held_.front()) = dF_.col(held_.front()).dot(previous_f_);
                }
            }
        }
        if (held_.empty()) {
            return;
        }
        const Coefficients weights = coefficients();
        bool finite = true;
        for (Index i0 = 0; i0 < n_; i0 += block_rows) {
            const Index rows = std::min<Index>(block_rows, n_ - i0);
            auto out = x_new.segment(i0, rows);
            for (std::size_t a = 0; a < held_.size(); ++a) {
                out -= weights(Index(a)) * dG_.col(held_[a]).segment(i0, rows);
            }
            finite = finite && out.allFinite();
        }
        if (!finite) {
            x_new = previous_g_;
            clear();
        }
    }

private:
    using Index = Eigen::Index;
    static constexpr Index block_rows = 256;  // rows of a block, whose columns stay in cache

    void clear() { held_.clear(); }

    // A column of dF and dG that no held column occupies, other than taken.
    int unused_column(int taken) const
    {
        for (int c = 0;; ++c) {
            if (c != taken && std::find(held_.begin(), held_.end(), c) == held_.end()) {
                return c;
            }
        }
    }

    // ||v|| from its sum of squares, taken again by the scaled norm where
    // the sum overflowed for a finite v, as overflow_safe_norm does.
    template <typename Derived>
    static Scalar norm_from(Scalar sum_of_squares, const Eigen::MatrixBase<Derived>& v)
    {
        const Scalar plain = std::sqrt(sum_of_squares);
        if (std::isinf(plain) && v.allFinite()) {
            return v.stableNorm();
        }
        return plain;
    }

    // The weights w_j = gamma_j / ||dF_j|| of the unscaled dG columns, held_
    // order, with gamma = argmin ||f - dF gamma|| over the scaled columns.
    Coefficients coefficients()
    {
        const Index k = static_cast<Index>(held_.size());
        Matrix gram(k, k);
        Coefficients rhs(k);
        for (Index a = 0; a < k; ++a) {
            const int ca = held_[std::size_t(a)];
            for (Index b = 0; b < k; ++b) {
                const int cb = held_[std::size_t(b)];
                gram(a, b) = gram_(ca, cb) / norm_(ca) / norm_(cb);
            }
            rhs(a) = h_(ca) / norm_(ca);
        }
        Coefficients gamma;
        bool solved = false;
        if (gram.allFinite() && rhs.allFinite()) {
            const Eigen::LDLT<Matrix> ldlt(gram);
            const Scalar least = ldlt.info() == Eigen::Success ? ldlt.vectorD().minCoeff() : 0;
            if (least >= gram_floor()) {
                gamma = ldlt.solve(rhs);
                solved = gamma.allFinite();
                // gamma's error is about eps / least relative: corrected
                // from the columns' own residual where that exceeds rounding.
                for (int pass = 0; solved && least < refine_below() && pass < 4; ++pass) {
                    const Coefficients correction = ldlt.solve(residual_products(gamma));
                    gamma += correction;
                    solved = gamma.allFinite();
                    if (correction.cwiseAbs().maxCoeff() <=
                        Scalar(0x1p-30) * gamma.cwiseAbs().maxCoeff()) {
                        break;
                    }
                }
            }
        }
        if (!solved) {
            gamma = qr_coefficients();
        }
        for (Index a = 0; a < k; ++a) {
            gamma(a) /= norm_(held_[std::size_t(a)]);
        }
        return gamma;
    }

    // dF_s^T (f - dF_s gamma), dF_s the scaled columns in held_ order, in one
    // pass over the rows.
    Coefficients residual_products(const Coefficients& gamma)
    {
        const Index k = static_cast<Index>(held_.size());
        Coefficients weights(k);
        for (Index a = 0; a < k; ++a) {
            weights(a) = gamma(a) / norm_(held_[std::size_t(a)]);
        }
        Coefficients products = Coefficients::Zero(k);
        Column& r = block_;
        for (Index i0 = 0; i0 < n_; i0 += block_rows) {
            const Index rows = std::min<Index>(block_rows, n_ - i0);
            r.head(rows) = previous_f_.segment(i0, rows);
            for (Index a = 0; a < k; ++a) {
                r.head(rows) -= weights(a) * dF_.col(held_[std::size_t(a)]).segment(i0, rows);
            }
            for (Index a = 0; a < k; ++a) {
                products(a) += dF_.col(held_[std::size_t(a)]).segment(i0, rows).dot(r.head(rows));
            }
        }
        for (Index a = 0; a < k; ++a) {
            products(a) /= norm_(held_[std::size_t(a)]);
        }
        return products;
    }

    // gamma by the pivoted QR of the scaled columns: the basic solution on
    // the columns that it keeps, 0 for the dropped ones.
    Coefficients qr_coefficients()
    {
        const Index k = static_cast<Index>(held_.size());
        Matrix scaled(n_, k);
        for (Index a = 0; a < k; ++a) {
            const int c = held_[std::size_t(a)];
            scaled.col(a) = dF_.col(c) / norm_(c);
        }
        Eigen::ColPivHouseholderQR<Matrix> qr(n_, k);
        qr.setThreshold(drop_threshold());
        qr.compute(scaled);
        const Index rank = qr.rank();
        Coefficients pivoted = Coefficients::Zero(k);
        if (rank > 0) {
            const Coefficients qtf = qr.householderQ().transpose() * previous_f_;
            pivoted.head(rank) = qr.matrixQR()
                                     .topLeftCorner(rank, rank)
                                     .template triangularView<Eigen::Upper>()
                                     .solve(qtf.head(rank));
        }
        return qr.colsPermutation() * pivoted;
    }

    int capacity_;
    Index n_;
    std::vector<int> held_;  // the columns of dF and dG held, oldest first
    int spare_ = 0;          // the column that the next difference is formed in
    Matrix dF_;              // differences of f, unscaled
    Matrix dG_;              // differences of G(x), unscaled
    Matrix gram_;            // dF_i . dF_j, by column
    Column norm_;            // ||dF_j||, by column
    Column h_;               // dF_j . f of this step, by column
    Column cross_;           // products of a step's pass, held_ order
    Column column_f_;
    Column previous_f_;
    Column previous_g_;
    Column block_ = Column(block_rows);
    Scalar previous_norm_ = 0;
    bool has_previous_ = false;
};

}  // namespace detail
}  // namespace nonlinear_iterations
