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
// its size. Memory: f and G(x) of min(m, steps) + 2 steps, n each, of which
// the history's differences are formed as they are needed.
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
// A step costs two passes over the rows: one forms f, stores f and G(x),
// and forms the new differences and their products with f and with the
// columns kept; one mixes. Where the columns are nearly dependent, a pass
// over them for each correction of gamma. The least-squares problem is
// solved from the Gram matrix of the scaled columns, updated by one column
// a step, while every column's part orthogonal to the others is well above
// drop_threshold (so that the pivoted QR would keep them all); elsewhere,
// near a drop or where the products overflow, by the pivoted QR of the
// columns themselves. A difference is formed from the stored f and G(x) by
// the same subtraction wherever it is used, so each column has one value.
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
            // The columns' ends and the last step's, and the step being formed.
            const Index slots = Index(capacity_) + 2;
            F_.resize(n, slots);
            G_.resize(n, slots);
            references_.assign(std::size_t(slots), 0);
            held_.reserve(std::size_t(capacity_));
            scratch_.resize(block_rows, 4);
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
        const int fresh = free_slot();
        const bool first = previous_ < 0;
        const Index k = static_cast<Index>(held_.size());
        // The oldest column leaves when a new one comes into a full history.
        const Index drop = k == capacity_ ? 1 : 0;
        Scalar ff = 0;
        Scalar dd = 0;
        Scalar df_f = 0;
        Coefficients cross = Coefficients::Zero(k);     // column . df, held_ order
        Coefficients column_f = Coefficients::Zero(k);  // column . f
        bool dg_finite = true;
        for (Index i0 = 0; i0 < n_; i0 += block_rows) {
            const Index rows = std::min<Index>(block_rows, n_ - i0);
            const auto g = x_new.segment(i0, rows);
            auto f = F_.col(fresh).segment(i0, rows);
            f = g - x.segment(i0, rows);
            G_.col(fresh).segment(i0, rows) = g;
            ff += f.squaredNorm();
            if (first) {
                continue;
            }
            auto df = scratch_.col(0).head(rows);
            auto dg = scratch_.col(1).head(rows);
            df = f - F_.col(previous_).segment(i0, rows);
            dg = g - G_.col(previous_).segment(i0, rows);
            dd += df.squaredNorm();
            df_f += df.dot(f);
            dg_finite = dg_finite && dg.allFinite();
            auto column = scratch_.col(2).head(rows);
            for (Index s = drop; s < k; ++s) {
                const Pair& c = held_[std::size_t(s)];
                column = F_.col(c.hi).segment(i0, rows) - F_.col(c.lo).segment(i0, rows);
                cross(s) += column.dot(df);
                column_f(s) += column.dot(f);
            }
        }
        const Scalar f_norm = norm_from(ff, F_.col(fresh));
        const Scalar limit = previous_norm_;
        previous_norm_ = f_norm;
        if (first) {
            take_as_previous(fresh);
            return;
        }
        if (f_norm > limit) {
            clear();
        } else {
            const Scalar norm = norm_from(dd, F_.col(fresh) - F_.col(previous_));
            if (!(std::isfinite(norm) && dg_finite)) {
                clear();
            } else if (norm != 0) {
                push(Pair{previous_, fresh}, norm, dd, df_f, cross, column_f, drop);
            } else {
                // Nothing stored: every column stays, the oldest's product
                // with f not yet formed.
                h_.tail(k - drop) = column_f.tail(k - drop);
                if (drop == 1) {
                    const Pair& c = held_.front();
                    h_(0) = (F_.col(c.hi) - F_.col(c.lo)).dot(F_.col(fresh));
                }
            }
        }
        take_as_previous(fresh);
        if (held_.empty()) {
            return;
        }
        const Coefficients weights = coefficients();
        bool finite = true;
        for (Index i0 = 0; i0 < n_; i0 += block_rows) {
            const Index rows = std::min<Index>(block_rows, n_ - i0);
            auto out = x_new.segment(i0, rows);
            auto g = scratch_.col(3).head(rows);
            g = out;
            auto dg = scratch_.col(1).head(rows);
            for (std::size_t a = 0; a < held_.size(); ++a) {
                const Pair& c = held_[a];
                if (c.hi == fresh) {
                    dg = g - G_.col(c.lo).segment(i0, rows);
                } else {
                    dg = G_.col(c.hi).segment(i0, rows) - G_.col(c.lo).segment(i0, rows);
                }
                out -= weights(Index(a)) * dg;
            }
            finite = finite && out.allFinite();
        }
        if (!finite) {
            x_new = G_.col(fresh);
            clear();
        }
    }

private:
    using Index = Eigen::Index;
    static constexpr Index block_rows = 256;  // rows of a block, whose columns stay in cache

    // A history column: dF = F(hi) - F(lo) and dG = G(hi) - G(lo), slots of
    // F_ and G_; lo is hi's previous step unless a zero difference was
    // skipped between them.
    struct Pair {
        int lo;
        int hi;
    };

    // A slot that no column and no previous step uses; a new one where a
    // skipped zero difference has left every slot in use.
    int free_slot()
    {
        for (std::size_t s = 0; s < references_.size(); ++s) {
            if (references_[s] == 0) {
                return int(s);
            }
        }
        const Index slots = F_.cols() + 1;
        F_.conservativeResize(Eigen::NoChange, slots);
        G_.conservativeResize(Eigen::NoChange, slots);
        references_.push_back(0);
        return int(slots - 1);
    }

    void take_as_previous(int slot)
    {
        if (previous_ >= 0) {
            --references_[std::size_t(previous_)];
        }
        previous_ = slot;
        ++references_[std::size_t(slot)];
    }

    void release(const Pair& c)
    {
        --references_[std::size_t(c.lo)];
        --references_[std::size_t(c.hi)];
    }

    void clear()
    {
        for (const Pair& c : held_) {
            release(c);
        }
        held_.clear();
    }

    // Appends the column c, dropping the oldest first when drop is 1, with
    // its products: dd with itself, df_f with f, and cross with the columns
    // that stay (held_ order, from drop on), whose products with f are
    // column_f.
    void push(const Pair& c, Scalar norm, Scalar dd, Scalar df_f, const Coefficients& cross,
              const Coefficients& column_f, Index drop)
    {
        const Index k = static_cast<Index>(held_.size());
        const Index stay = k - drop;
        Matrix gram(stay + 1, stay + 1);
        gram.topLeftCorner(stay, stay) = gram_.bottomRightCorner(stay, stay);
        gram.col(stay).head(stay) = cross.tail(stay);
        gram.row(stay).head(stay) = cross.tail(stay).transpose();
        gram(stay, stay) = dd;
        gram_ = gram;
        Column norms(stay + 1);
        norms.head(stay) = norm_.tail(stay);
        norms(stay) = norm;
        norm_ = norms;
        h_.resize(stay + 1);
        h_.head(stay) = column_f.tail(stay);
        h_(stay) = df_f;
        if (drop == 1) {
            release(held_.front());
            held_.erase(held_.begin());
        }
        held_.push_back(c);
        ++references_[std::size_t(c.lo)];
        ++references_[std::size_t(c.hi)];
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
            for (Index b = 0; b < k; ++b) {
                gram(a, b) = gram_(a, b) / norm_(a) / norm_(b);
            }
            rhs(a) = h_(a) / norm_(a);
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
        return gamma.cwiseQuotient(norm_);
    }

    // dF_s^T (f - dF_s gamma), dF_s the scaled columns in held_ order, in one
    // pass over the rows.
    Coefficients residual_products(const Coefficients& gamma)
    {
        const Index k = static_cast<Index>(held_.size());
        const Coefficients weights = gamma.cwiseQuotient(norm_);
        Coefficients products = Coefficients::Zero(k);
        for (Index i0 = 0; i0 < n_; i0 += block_rows) {
            const Index rows = std::min<Index>(block_rows, n_ - i0);
            auto r = scratch_.col(0).head(rows);
            auto column = scratch_.col(2).head(rows);
            r = F_.col(previous_).segment(i0, rows);
            for (Index a = 0; a < k; ++a) {
                const Pair& c = held_[std::size_t(a)];
                column = F_.col(c.hi).segment(i0, rows) - F_.col(c.lo).segment(i0, rows);
                r -= weights(a) * column;
            }
            for (Index a = 0; a < k; ++a) {
                const Pair& c = held_[std::size_t(a)];
                column = F_.col(c.hi).segment(i0, rows) - F_.col(c.lo).segment(i0, rows);
                products(a) += column.dot(r);
            }
        }
        return products.cwiseQuotient(norm_);
    }

    // gamma by the pivoted QR of the scaled columns: the basic solution on
    // the columns that it keeps, 0 for the dropped ones.
    Coefficients qr_coefficients()
    {
        const Index k = static_cast<Index>(held_.size());
        Matrix scaled(n_, k);
        for (Index a = 0; a < k; ++a) {
            const Pair& c = held_[std::size_t(a)];
            scaled.col(a) = (F_.col(c.hi) - F_.col(c.lo)) / norm_(a);
        }
        Eigen::ColPivHouseholderQR<Matrix> qr(n_, k);
        qr.setThreshold(drop_threshold());
        qr.compute(scaled);
        const Index rank = qr.rank();
        Coefficients pivoted = Coefficients::Zero(k);
        if (rank > 0) {
            const Coefficients qtf = qr.householderQ().transpose() * F_.col(previous_);
            pivoted.head(rank) = qr.matrixQR()
                                     .topLeftCorner(rank, rank)
                                     .template triangularView<Eigen::Upper>()
                                     .solve(qtf.head(rank));
        }
        return qr.colsPermutation() * pivoted;
    }

    int capacity_;
    Index n_;
    Matrix F_;                     // f of the steps the history uses, a slot a column
    Matrix G_;                     // G(x) of the same steps
    std::vector<int> references_;  // the uses of each slot: columns' ends and previous_
    std::vector<Pair> held_;       // the history's columns, oldest first
    int previous_ = -1;            // the last step's slot; -1 before the first
    Matrix gram_;                  // dF_a . dF_b, held_ order, unscaled
    Column norm_;                  // ||dF_a||
    Column h_;                     // dF_a . f of this step
    Matrix scratch_;               // a block's temporaries
    Scalar previous_norm_ = 0;
};

}  // namespace detail
}  // namespace nonlinear_iterations
