// SPDX-License-Identifier: MIT
// The store of Anderson's history: f = G(x) - x and G(x) of the steps that
// it uses, a slot (a column of F and of G) a step, each counted in use.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/plain_arrays.hpp>

#include <Eigen/Core>

#include <cstddef>
#include <vector>

namespace nonlinear_iterations {
namespace detail {

// A slot is in use while a column of the history ends at it or it holds
// the last step; a step is stored in a free one. `slots` of n each; one
// more only where skipped zero differences leave every slot in use.
template <typename Scalar>
class AndersonSlots {
public:
    using Index = Eigen::Index;

    AndersonSlots(Index slots, Index n)
        : F(n, slots), G(n, slots), uses_(std::size_t(slots), 0), bounded_(std::size_t(slots))
    {
    }

    int free_slot()
    {
        for (std::size_t s = 0; s < uses_.size(); ++s) {
            if (uses_[s] == 0) {
                return int(s);
            }
        }
        F.add_column();
        G.add_column();
        uses_.push_back(0);
        bounded_.push_back(false);
        return int(F.cols() - 1);
    }

    void hold(int slot) { ++uses_[std::size_t(slot)]; }
    void release(int slot) { --uses_[std::size_t(slot)]; }

    // Whether the slot's G has a finite sum of squares: every entry is then
    // at most the square root of the greatest Scalar, and a difference of
    // two such slots cannot overflow.
    bool bounded(int slot) const { return bounded_[std::size_t(slot)]; }
    void set_bounded(int slot, bool b) { bounded_[std::size_t(slot)] = b; }

    TallColumns<Scalar> F;  // f, a slot a column
    TallColumns<Scalar> G;  // G(x) of the same steps

private:
    std::vector<int> uses_;
    std::vector<bool> bounded_;
};

}  // namespace detail
}  // namespace nonlinear_iterations
