// SPDX-License-Identifier: MIT
// Anderson's mixing as first written, kept to check the incremental one
// against: the history's scaled columns stored as they are, and the
// least-squares problem formed afresh at every step by a column-pivoted
// Householder QR of them.
#pragma once

#include <nonlinear_iterations/detail/safe_arithmetic.hpp>

#include <Eigen/Core>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>

namespace test_support {
namespace reference_anderson {

template <typename Vector>
class ReferenceMixer {
public:
    using Scalar = typename Vector::Scalar;
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    using Column = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    using Coefficients = Column;

    // At step i the history holds at most i columns, so a solve of max_itr
    // steps never needs more than max_itr - 1 of the m (none for a limit
    // <= 1, which is tested before subtracting: INT_MIN - 1 overflows).
    ReferenceMixer(int depth, int max_itr, Eigen::Index n)
        : capacity_(std::min(depth, max_itr > 1 ? max_itr - 1 : 0)),
          dF_(n, capacity_),
          dG_(n, capacity_)
    {
    }

    static Scalar drop_threshold() { return std::sqrt(Eigen::NumTraits<Scalar>::epsilon()); }

    // x = x_k, finite; x_new holds G(x_k), finite, and receives x_{k+1}.
    // The history's arithmetic runs in dynamic vectors whatever Vector is:
    // for a fixed-size one, g++ 12 at -O2 reports a false -Warray-bounds
    // where it is stored into a column of the history.
    void mix(const Vector& x, Vector& x_new)
    {
        const Column g = x_new;
        const Column f = g - Column(x);
        const Scalar f_norm = nonlinear_iterations::detail::overflow_safe_norm(f);
        if (has_previous_) {
            if (f_norm > previous_norm_) {
                clear();
            } else {
                push(f - previous_f_, g - previous_g_);
            }
        }
        previous_f_ = f;
        previous_g_ = g;
        previous_norm_ = f_norm;
        has_previous_ = true;
        if (count_ == 0) {
            return;
        }
        const Column mixed = g - dG_.leftCols(count_) * coefficients(f);
        if (mixed.allFinite()) {
            x_new = mixed;
        } else {
            clear();
        }
    }

private:
    void clear()
    {
        count_ = 0;
        next_ = 0;
    }

    // Stores the pair scaled by 1 / ||dF||, over the oldest once m are held.
    void push(const Column& df, const Column& dg)
    {
        const Scalar norm = nonlinear_iterations::detail::overflow_safe_norm(df);
        if (!(std::isfinite(norm) && dg.allFinite())) {
            clear();
            return;
        }
        if (norm == 0 || capacity_ == 0) {
            return;
        }
        dF_.col(next_) = df / norm;
        dG_.col(next_) = dg / norm;
        next_ = (next_ + 1) % capacity_;
        count_ = std::min(count_ + 1, capacity_);
    }

    // gamma = argmin ||f - dF gamma||: the basic solution on the columns
    // that the pivoted QR keeps, 0 for the dropped ones.
    Coefficients coefficients(const Column& f)
    {
        qr_.setThreshold(drop_threshold());
        qr_.compute(dF_.leftCols(count_));
        const Eigen::Index rank = qr_.rank();
        Coefficients pivoted = Coefficients::Zero(count_);
        if (rank > 0) {
            const Coefficients qtf = qr_.householderQ().transpose() * f;
            pivoted.head(rank) = qr_.matrixQR()
                                     .topLeftCorner(rank, rank)
                                     .template triangularView<Eigen::Upper>()
                                     .solve(qtf.head(rank));
        }
        return qr_.colsPermutation() * pivoted;
    }

    int capacity_;
    int count_ = 0;  // columns held, in slots 0 .. count_ - 1
    int next_ = 0;   // the slot that the next column goes into
    Matrix dF_;
    Matrix dG_;
    Eigen::ColPivHouseholderQR<Matrix> qr_;
    Column previous_f_;
    Column previous_g_;
    Scalar previous_norm_ = 0;
    bool has_previous_ = false;
};

}  // namespace reference_anderson
}  // namespace test_support
