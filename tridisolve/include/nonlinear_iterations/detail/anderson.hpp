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
          scalars_((2 * lanes + 1) * room_),
          columns_(2 * room_),
          hi_(columns_.take(room_)),
          lo_(columns_.take(room_)),
          acc_(scalars_.take(2 * lanes * room_)),
          cross_(scalars_.take(room_))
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
        PlainMeasures<Scalar> plain{f_norm, detail::norm_from_squares(gg, n_, g_entry)};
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
            if (!bounded) {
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
        // Only the newest column can end at the fresh slot: its G is the
        // value in hand, not read again.
        const Index count = H.size();
        const bool newest_fresh = H.column(count - 1).hi == fresh;
        const Index generic = newest_fresh ? count - 1 : count;
        for (Index a = 0; a < count; ++a) {
            const auto& c = H.column(a);
            hi_[a] = H.G.col(c.hi);
            lo_[a] = H.G.col(c.lo);
        }
        const Scalar* const* hi = hi_;
        const Scalar* const* lo = lo_;
        const Scalar* newest_lo = lo_[count - 1];
        const Scalar w_newest = w[count - 1];
        Scalar* out = x_new.data();
        Scalar* g_store = H.G.col(fresh);
        bool finite = true;
        for (Index i = 0; i < n_; ++i) {
            const Scalar g = out[i];
            g_store[i] = g;
            Scalar mixed = g;
            for (Index a = 0; a < generic; ++a) {
                mixed -= w[a] * (hi[a][i] - lo[a][i]);
            }
            if (newest_fresh) {
                mixed -= w_newest * (g - newest_lo[i]);
            }
            out[i] = mixed;
            finite &= detail::finite_value(mixed);
        }
        if (!finite) {
            std::copy(g_store, g_store + n_, out);
            H.clear();
        }
        return plain;
    }

private:
    // Independent partial sums, which the rows cycle through: the adds of
    // one sum then wait on one another a quarter as often.
    static constexpr int lanes = 4;

    struct Sums {
        Scalar ff, gg, dd, df_f;
    };

    // The column products of pass one, 2a for the a-th kept column's
    // product with dF_new and 2a + 1 for its product with f.
    Scalar sums_of(Index j) const
    {
        const Scalar* s = acc_ + j * lanes;
        return ((s[0] + s[1]) + s[2]) + s[3];
    }

    // f = G - x stored in the fresh slot, ||f||^2 and ||G||^2, and
    // where there is a previous f (`previous`), dF_new = f - f_previous,
    // ||dF_new||^2, dF_new . f and each kept column's (hi_, lo_) products
    // with dF_new and with f: one pass over the rows.
    Sums first_pass(const Scalar* x, const Scalar* g, Scalar* f_out, const Scalar* previous,
                    Index kept)
    {
        Scalar s[4][lanes] = {};
        std::fill(acc_, acc_ + 2 * kept * lanes, Scalar(0));
        const Scalar* const* hi = hi_;
        const Scalar* const* lo = lo_;
        Scalar* acc = acc_;
        const auto row = [&](Index i, int l) {
            const Scalar gi = g[i];
            const Scalar f = gi - x[i];
            f_out[i] = f;
            s[0][l] += f * f;
            s[1][l] += gi * gi;
            if (previous != nullptr) {
                const Scalar df = f - previous[i];
                s[2][l] += df * df;
                s[3][l] += df * f;
                for (Index a = 0; a < kept; ++a) {
                    const Scalar column = hi[a][i] - lo[a][i];
                    acc[(2 * a) * lanes + l] += column * df;
                    acc[(2 * a + 1) * lanes + l] += column * f;
                }
            }
        };
        Index i = 0;
        for (; i + lanes <= n_; i += lanes) {
            for (int l = 0; l < lanes; ++l) {
                row(i + l, l);
            }
        }
        for (; i < n_; ++i) {
            row(i, 0);
        }
        const auto total = [&](int q) { return ((s[q][0] + s[q][1]) + s[q][2]) + s[q][3]; };
        return {total(0), total(1), total(2), total(3)};
    }

    static PlainMeasures<Scalar> plain_measures(const Vector& x, const Vector& g)
    {
        return {static_cast<Scalar>(detail::update_size(x, g)), detail::overflow_safe_norm(g)};
    }

    int capacity_;
    std::size_t room_;  // columns the arrays hold: capacity_, at least 1
    Index n_;
    AndersonHistory<Scalar> history_;
    AndersonCoefficients<Scalar> solve_;
    Workspace<Scalar> scalars_;         // acc_ and cross_
    Workspace<const Scalar*> columns_;  // hi_ and lo_
    const Scalar** hi_;                 // the columns' slots, oldest first, for a pass
    const Scalar** lo_;
    Scalar* acc_;    // pass one's column products, by lane
    Scalar* cross_;  // the kept columns' . dF_new, by place
    Scalar previous_norm_ = 0;
};

}  // namespace detail
}  // namespace nonlinear_iterations
