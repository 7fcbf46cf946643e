// SPDX-License-Identifier: MIT
// Anderson's history: its columns, the differences dF = F(hi) - F(lo) and
// dG = G(hi) - G(lo) of slots, in a ring, with their products.
#pragma once

#include <nonlinear_iterations/detail/anderson_slots.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/plain_arrays.hpp>
#include <nonlinear_iterations/detail/safe_arithmetic.hpp>

#include <Eigen/Core>

#include <cmath>
#include <cstddef>

namespace nonlinear_iterations {
namespace detail {

// Each column keeps a place in the ring from the step it enters to the
// step it leaves, and its products dF_a . dF_b, ||dF_a|| and dF_a . f (of
// the current step) are held at that place: a column comes in and the
// oldest goes without any other moving. A column's lo is its hi's previous
// step unless a zero difference was skipped between them. Memory: F and G
// of capacity + 2 steps, n each.
template <typename Scalar>
class AndersonHistory : public AndersonSlots<Scalar> {
public:
    using Index = Eigen::Index;
    struct Pair {
        int lo;
        int hi;
    };

    AndersonHistory(int capacity, Index n)
        : AndersonSlots<Scalar>(capacity + 2, n),
          scalars_(std::size_t(capacity) * std::size_t(capacity + 2)),
          ring_(std::size_t(capacity)),
          gram(scalars_.take(std::size_t(capacity) * std::size_t(capacity)), capacity, capacity),
          norm(scalars_.take(std::size_t(capacity)), capacity, 1),
          h(scalars_.take(std::size_t(capacity)), capacity, 1),
          capacity_(capacity),
          columns_(ring_.take(std::size_t(capacity)))
    {
    }

    Index size() const { return count_; }
    bool full() const { return count_ == capacity_; }
    // The place in the ring of the a-th oldest column, and its slots.
    Index place(Index a) const { return (first_ + a) % capacity_; }
    const Pair& column(Index a) const { return columns_[place(a)]; }
    int previous() const { return previous_; }

    void take_as_previous(int slot)
    {
        if (previous_ >= 0) {
            this->release(previous_);
        }
        previous_ = slot;
        this->hold(slot);
    }

    void clear()
    {
        for (Index a = 0; a < count_; ++a) {
            this->release(column(a).lo);
            this->release(column(a).hi);
        }
        count_ = 0;
        first_ = 0;
    }

    // The column from the last step to `fresh`, with its products dd with
    // itself, df_f with f and cross with the columns that stay (by place),
    // unless it is 0; the history cleared where it is not finite. drop is 1
    // where the oldest leaves for it.
    void add(int fresh, Scalar dd, Scalar df_f, const Scalar* cross, Index drop)
    {
        auto& H = *this;
        const int previous = previous_;
        const Index n = H.F.rows();
        const Scalar* f_new = H.F.col(fresh);
        const Scalar* f_old = H.F.col(previous);
        const Scalar* g_new = H.G.col(fresh);
        const Scalar* g_old = H.G.col(previous);
        const Scalar length =
            detail::norm_from_squares(dd, n, [=](Index i) { return f_new[i] - f_old[i]; });
        const bool dg_finite = (H.bounded(fresh) && H.bounded(previous)) ||
                               detail::all_finite(n, [=](Index i) { return g_new[i] - g_old[i]; });
        if (!(std::isfinite(length) && dg_finite)) {
            H.clear();
            return;
        }
        if (length == 0) {
            // Nothing stored: every column stays, the oldest's product with
            // f not yet formed.
            if (drop == 1) {
                const auto& c = H.column(0);
                const Scalar* hi = H.F.col(c.hi);
                const Scalar* lo = H.F.col(c.lo);
                Scalar product = 0;
                for (Index i = 0; i < n; ++i) {
                    product += (hi[i] - lo[i]) * f_new[i];
                }
                H.h(H.place(0)) = product;
            }
            return;
        }
        const Index p = H.place(H.full() ? 0 : H.size());
        H.push({previous, fresh});
        for (Index a = 0; a + 1 < H.size(); ++a) {
            const Index q = H.place(a);
            H.gram(p, q) = cross[q];
            H.gram(q, p) = cross[q];
        }
        H.gram(p, p) = dd;
        H.norm(p) = length;
        H.h(p) = df_f;
    }

private:
    Workspace<Scalar> scalars_;  // gram, norm and h
    Workspace<Pair> ring_;

public:
    SmallMatrix<Scalar> gram;  // dF_a . dF_b, unscaled, at the columns' places
    SmallMatrix<Scalar> norm;  // ||dF_a||, a column
    SmallMatrix<Scalar> h;     // dF_a . f of this step, a column

private:
    // c at the oldest's place where the ring is full, after it leaves.
    void push(const Pair& c)
    {
        if (full()) {
            this->release(column(0).lo);
            this->release(column(0).hi);
            first_ = (first_ + 1) % capacity_;
            --count_;
        }
        columns_[place(count_)] = c;
        ++count_;
        this->hold(c.lo);
        this->hold(c.hi);
    }

    Index capacity_;
    Pair* columns_;    // at their places
    Index first_ = 0;  // the oldest column's place
    Index count_ = 0;
    int previous_ = -1;  // the last step's slot; -1 before the first
};

}  // namespace detail
}  // namespace nonlinear_iterations
