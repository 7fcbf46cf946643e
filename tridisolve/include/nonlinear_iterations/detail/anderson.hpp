// SPDX-License-Identifier: MIT
// Anderson acceleration of the fixed-point iteration x <- G(x), type II with
// mixing 1 (Walker and Ni, 2011). With f_k = G(x_k) - x_k and the columns
// dF_j = f_{j+1} - f_j, dG_j = G(x_{j+1}) - G(x_j) of the last m steps,
//   gamma = argmin ||f_k - dF gamma||_2,   x_{k+1} = G(x_k) - dG gamma.
#pragma once

#include <nonlinear_iterations/detail/anderson_coefficients.hpp>
#include <nonlinear_iterations/detail/anderson_history.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/plain_arrays.hpp>
#include <nonlinear_iterations/detail/safe_arithmetic.hpp>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace nonlinear_iterations {
namespace detail {

// The plain step's update ||x_k - G(x_k)||_2 and the scale ||G(x_k)||_2 of
// the relative test, which the update tests see in place of the mixture's.
template <typename Real>
struct PlainMeasures {
    Real update;
    Real norm;
    bool finite;  // x_new is known to be finite
};

// The mixing rule on plain Eigen column vectors of a floating-point scalar.
// Beyond the plain formula (AndersonCoefficients has the least squares):
//   - the history is cleared when ||f_k|| > ||f_{k-1}||, and then
//     x_{k+1} = G(x_k); so is it when a difference is not finite;
//   - a dF_j = 0 is not stored;
//   - a mixed iterate that is not finite is replaced by G(x_k), and the
//     history is cleared.
// A step is two passes over the rows, as raw loops: one forms and stores
// f, measures the plain step and forms the new difference's products with
// f and with the columns kept; one stores G(x) and mixes. Nothing is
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
          room_(std::size_t(std::max(capacity_, 1))),
          n_(n),
          history_(int(room_), capacity_ > 0 ? n : 0),
          solve_(int(room_)),
          scalars_((2 * lanes + 1) * room_ + 2 * std::size_t(block_rows)),
          columns_(2 * room_),
          hi_(columns_.take(room_)),
          lo_(columns_.take(room_)),
          acc_(scalars_.take(2 * lanes * room_)),
          cross_(scalars_.take(room_)),
          df_block_(scalars_.take(std::size_t(block_rows))),
          column_block_(scalars_.take(std::size_t(block_rows)))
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
        const Index kept = first ? 0 : k - drop;
        for (Index a = 0; a < kept; ++a) {
            const auto& c = H.column(a + drop);
            hi_[a] = H.F.col(c.hi);
            lo_[a] = H.F.col(c.lo);
        }
        Scalar* f = H.F.col(fresh);
        const Sums sums =
            first_pass(x.data(), x_new.data(), f, first ? nullptr : H.F.col(previous), kept);
        const Scalar ff = sums.ff, gg = sums.gg, dd = sums.dd, df_f = sums.df_f;
        std::fill(cross_, cross_ + room_, Scalar(0));
        H.h.set_zero();
        for (Index a = 0; a < kept; ++a) {
            const Index q = H.place(a + drop);
            cross_[q] = sums_of(2 * a);
            H.h(q) = sums_of(2 * a + 1);
        }
        const Scalar* g_values = x_new.data();
        const auto f_entry = [f](Index i) { return f[i]; };
        const auto g_entry = [g_values](Index i) { return g_values[i]; };
        const bool bounded = std::isfinite(gg);
        if (!bounded && !detail::all_finite(g_values, n_)) {
            return plain_measures(x, x_new);  // not mixed; the slot stays free
        }
        H.set_bounded(fresh, bounded);
        const Scalar f_norm = detail::norm_from_squares(ff, n_, f_entry);
        // G(x_k) is finite from here on, and so is what x_new receives: G
        // or a finite mixture.
        PlainMeasures<Scalar> plain{f_norm, detail::norm_from_squares(gg, n_, g_entry), true};
        if (plain.update < std::sqrt(std::numeric_limits<Scalar>::min()) &&
            detail::all_finite(f, n_)) {
            plain.update = detail::scaled_norm<Scalar>(n_, f_entry);  // squares lost to underflow
        }
        const Scalar limit = previous_norm_;
        previous_norm_ = f_norm;
        // G(x_k) is stored by the mixing pass, which reads it anyway, and
        // here only where no mixing follows or the new column's dG is to be
        // tested entry by entry.
        const auto store_g = [&] { std::copy(g_values, g_values + n_, H.G.col(fresh)); };
        if (first) {
            store_g();
            H.take_as_previous(fresh);
            return plain;
        }
        if (f_norm > limit) {
            H.clear();
        } else {
            // add tests dG entry by entry where either slot is unbounded.
            if (!bounded || !H.bounded(previous)) {
                store_g();
            }
            H.add(fresh, dd, df_f, cross_, drop);
        }
        H.take_as_previous(fresh);
        if (H.size() == 0) {
            store_g();
            return plain;
        }
        const Scalar* w = solve_.weights(H, previous_norm_);
        const Index count = H.size();
        for (Index a = 0; a < count; ++a) {
            const auto& c = H.column(a);
            hi_[a] = H.G.col(c.hi);
            lo_[a] = H.G.col(c.lo);
        }
        // A block of rows at a time: G(x_k) stored first, where the newest
        // column may read it, then each column's term subtracted in turn,
        // oldest first, from L1.
        Scalar* out = x_new.data();
        Scalar* g_store = H.G.col(fresh);
        bool finite = true;
        for (Index i0 = 0; i0 < n_; i0 += block_rows) {
            const Index rows = std::min(block_rows, n_ - i0);
            Scalar* mixed = out + i0;
            std::copy(mixed, mixed + rows, g_store + i0);
            for (Index a = 0; a < count; ++a) {
                const Scalar* hi = hi_[a] + i0;
                const Scalar* lo = lo_[a] + i0;
                const Scalar weight = w[a];
                for (Index i = 0; i < rows; ++i) {
                    mixed[i] -= weight * (hi[i] - lo[i]);
                }
            }
            finite = finite && detail::all_finite(mixed, rows);
        }
        if (!finite) {
            std::copy(g_store, g_store + n_, out);
            H.clear();
        }
        return plain;
    }

private:
    static constexpr int lanes = detail::lane_count;
    // Rows of a block of either pass, a multiple of lanes: the block's
    // entries stay in L1 while each column is read over it. Pass one's sums
    // are held in lanes (detail::add_products).
    static constexpr Index block_rows = 512;

    struct Sums {
        Scalar ff, gg, dd, df_f;
    };

    // The column products of pass one, 2a for the a-th kept column's
    // product with dF_new and 2a + 1 for its product with f.
    Scalar sums_of(Index j) const { return detail::lanes_total(acc_ + j * lanes); }

    // f = G - x stored in the fresh slot, ||f||^2 and ||G||^2, and
    // where there is a previous f (`previous`), dF_new = f - f_previous,
    // ||dF_new||^2, dF_new . f and each kept column's (hi_, lo_) products
    // with dF_new and with f. A block of rows at a time: its f and dF_new
    // stored, then the sums over them, then each column formed and its
    // products taken, from L1.
    Sums first_pass(const Scalar* x, const Scalar* g, Scalar* f_out, const Scalar* previous,
                    Index kept)
    {
        // Without a previous f the differences are taken from g and not used.
        const Scalar* before = previous != nullptr ? previous : g;
        Scalar ff[lanes] = {}, gg[lanes] = {}, dd[lanes] = {}, df_f[lanes] = {};
        std::fill(acc_, acc_ + 2 * kept * lanes, Scalar(0));
        Scalar* df = df_block_;
        Scalar* column = column_block_;
        for (Index i0 = 0; i0 < n_; i0 += block_rows) {
            const Index rows = std::min(block_rows, n_ - i0);
            Scalar* f = f_out + i0;
            for (Index i = 0; i < rows; ++i) {
                const Scalar fi = g[i0 + i] - x[i0 + i];
                f[i] = fi;
                df[i] = fi - before[i0 + i];
            }
            detail::add_products(ff, f, f, rows);
            detail::add_products(gg, g + i0, g + i0, rows);
            detail::add_products(dd, df, df, rows);
            detail::add_products(df_f, df, f, rows);
            for (Index a = 0; a < kept; ++a) {
                const Scalar* hi = hi_[a] + i0;
                const Scalar* lo = lo_[a] + i0;
                for (Index i = 0; i < rows; ++i) {
                    column[i] = hi[i] - lo[i];
                }
                detail::add_products(acc_ + 2 * a * lanes, column, df, rows);
                detail::add_products(acc_ + (2 * a + 1) * lanes, column, f, rows);
            }
        }
        return {detail::lanes_total(ff), detail::lanes_total(gg), detail::lanes_total(dd),
                detail::lanes_total(df_f)};
    }

    static PlainMeasures<Scalar> plain_measures(const Vector& x, const Vector& g)
    {
        return {static_cast<Scalar>(detail::update_size(x, g)), detail::overflow_safe_norm(g),
                false};
    }

    int capacity_;
    std::size_t room_;  // columns the arrays hold: capacity_, at least 1
    Index n_;
    AndersonHistory<Scalar> history_;
    AndersonCoefficients<Scalar> solve_;
    Workspace<Scalar> scalars_;         // acc_, cross_, df_block_ and column_block_
    Workspace<const Scalar*> columns_;  // hi_ and lo_
    const Scalar** hi_;                 // the columns' slots, oldest first, for a pass
    const Scalar** lo_;
    Scalar* acc_;           // pass one's column products, by lane
    Scalar* cross_;         // the kept columns' . dF_new, by place
    Scalar* df_block_;      // dF_new of a block of pass one's rows
    Scalar* column_block_;  // a kept column's dF over the block
    Scalar previous_norm_ = 0;
};

}  // namespace detail
}  // namespace nonlinear_iterations
