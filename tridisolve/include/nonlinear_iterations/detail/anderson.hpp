// SPDX-License-Identifier: MIT
// Anderson acceleration of the fixed-point iteration x <- G(x), type II with
// mixing 1 (Walker and Ni, 2011). With f_k = G(x_k) - x_k and the columns
// dF_j = f_{j+1} - f_j, dG_j = G(x_{j+1}) - G(x_j) of the last m steps,
//   gamma = argmin ||f_k - dF gamma||_2,   x_{k+1} = G(x_k) - dG gamma.
#pragma once

#include <nonlinear_iterations/detail/anderson_coefficients.hpp>
#include <nonlinear_iterations/detail/anderson_history.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/safe_arithmetic.hpp>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>

namespace nonlinear_iterations {
namespace detail {

// The plain step's update ||x_k - G(x_k)||_2 and the scale ||G(x_k)||_2 of
// the relative test, which the update tests see in place of the mixture's.
template <typename Real>
struct PlainMeasures {
    Real update;
    Real norm;
};

// The mixing rule on plain Eigen column vectors of a floating-point scalar.
// Beyond the plain formula (AndersonCoefficients has the least squares):
//   - the history is cleared when ||f_k|| > ||f_{k-1}||, and then
//     x_{k+1} = G(x_k); so is it when a difference is not finite;
//   - a dF_j = 0 is not stored;
//   - a mixed iterate that is not finite is replaced by G(x_k), and the
//     history is cleared.
// A step is two passes over the rows, a block at a time: one forms f,
// stores f and G(x), measures the plain step and forms the new difference's
// products with f and with the columns kept; one mixes. Nothing is
// allocated after the constructor but where skipped zero differences leave
// every slot in use.
template <typename Vector>
class AndersonMixer {
public:
    using Scalar = typename Vector::Scalar;
    using Index = Eigen::Index;

    // At step i the history holds at most i columns, so a solve of max_itr
    // steps never needs more than max_itr - 1 of the m (none for a limit
    // <= 1, which is tested before subtracting: INT_MIN - 1 overflows).
    AndersonMixer(int depth, int max_itr, Index n)
        : capacity_(std::min(depth, max_itr > 1 ? max_itr - 1 : 0)),
          n_(n),
          history_(std::max(capacity_, 1), capacity_ > 0 ? n : 0),
          solve_(std::max(capacity_, 1)),
          scratch_(capacity_ > 0 ? block_rows : 0, 3),
          cross_(std::max(capacity_, 1))
    {
    }

    // x = x_k, finite; x_new holds G(x_k). Returns the plain step's
    // measures; where G(x_k) is finite, x_new receives x_{k+1}.
    PlainMeasures<Scalar> mix(const Vector& x, Vector& x_new)
    {
        if (capacity_ == 0) {
            return plain_measures(x, x_new);  // no history: x_{k+1} = G(x_k)
        }
        auto& H = history_;
        const int fresh = H.free_slot();
        const int previous = H.previous();
        const bool first = previous < 0;
        const Index k = H.size();
        const Index drop = H.full() ? 1 : 0;  // the oldest leaves for a new column
        Scalar ff = 0, gg = 0, dd = 0, df_f = 0;
        cross_.setZero();
        H.h.setZero();
        for (Index i0 = 0; i0 < n_; i0 += block_rows) {
            const Index rows = std::min<Index>(block_rows, n_ - i0);
            const auto g = x_new.segment(i0, rows);
            auto f = H.F.col(fresh).segment(i0, rows);
            f = g - x.segment(i0, rows);
            H.G.col(fresh).segment(i0, rows) = g;
            ff += f.squaredNorm();
            gg += g.squaredNorm();
            if (first) {
                continue;
            }
            auto df = scratch_.col(0).head(rows);
            df = f - H.F.col(previous).segment(i0, rows);
            dd += df.squaredNorm();
            df_f += df.dot(f);
            auto column = scratch_.col(1).head(rows);
            for (Index a = drop; a < k; ++a) {
                const auto& c = H.column(a);
                column = H.F.col(c.hi).segment(i0, rows) - H.F.col(c.lo).segment(i0, rows);
                cross_(H.place(a)) += column.dot(df);
                H.h(H.place(a)) += column.dot(f);
            }
        }
        const bool bounded = std::isfinite(gg);
        if (!bounded && !H.G.col(fresh).allFinite()) {
            return plain_measures(x, x_new);  // not mixed; the slot stays free
        }
        H.set_bounded(fresh, bounded);
        const Scalar f_norm = detail::norm_from_squares(ff, H.F.col(fresh));
        PlainMeasures<Scalar> plain{f_norm, detail::norm_from_squares(gg, H.G.col(fresh))};
        if (plain.update < std::sqrt(std::numeric_limits<Scalar>::min()) &&
            H.F.col(fresh).allFinite()) {
            plain.update = H.F.col(fresh).stableNorm();  // squares lost to underflow
        }
        const Scalar limit = previous_norm_;
        previous_norm_ = f_norm;
        if (first) {
            H.take_as_previous(fresh);
            return plain;
        }
        if (f_norm > limit) {
            H.clear();
        } else {
            H.add(fresh, dd, df_f, cross_, drop);
        }
        H.take_as_previous(fresh);
        if (H.size() == 0) {
            return plain;
        }
        const auto& weights = solve_.weights(H, previous_norm_);
        bool finite = true;
        for (Index i0 = 0; i0 < n_; i0 += block_rows) {
            const Index rows = std::min<Index>(block_rows, n_ - i0);
            auto out = x_new.segment(i0, rows);
            auto g = scratch_.col(2).head(rows);
            g = out;  // G(fresh)'s block, at hand rather than read again
            auto dg = scratch_.col(1).head(rows);
            for (Index a = 0; a < H.size(); ++a) {
                const auto& c = H.column(a);
                if (c.hi == fresh) {
                    dg = g - H.G.col(c.lo).segment(i0, rows);
                } else {
                    dg = H.G.col(c.hi).segment(i0, rows) - H.G.col(c.lo).segment(i0, rows);
                }
                out -= weights(a) * dg;
            }
            finite = finite && out.allFinite();
        }
        if (!finite) {
            x_new = H.G.col(fresh);
            H.clear();
        }
        return plain;
    }

private:
    static constexpr Index block_rows = 256;  // rows of a block, whose columns stay in cache

    static PlainMeasures<Scalar> plain_measures(const Vector& x, const Vector& g)
    {
        return {static_cast<Scalar>(detail::update_size(x, g)), detail::overflow_safe_norm(g)};
    }

    int capacity_;
    Index n_;
    AndersonHistory<Scalar> history_;
    AndersonCoefficients<Scalar> solve_;
    Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> scratch_;  // a block's temporaries
    Eigen::Matrix<Scalar, Eigen::Dynamic, 1> cross_;  // the kept columns' . dF_new, by place
    Scalar previous_norm_ = 0;
};

}  // namespace detail
}  // namespace nonlinear_iterations
