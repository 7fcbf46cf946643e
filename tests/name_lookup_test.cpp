// SPDX-License-Identifier: MIT
// The global names below are what this test is about, so they have a
// translation unit of their own, where they change no other test's lookup.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include <gtest/gtest.h>

#include <sstream>

namespace nli = nonlinear_iterations;

// A consumer's own names beside the library's: a global newton_method, which
// a library name at global scope would clash with, and a namespace whose
// templates are named like the library's steps and match better than them,
// found by argument-dependent lookup for the consumer's functor. The drivers
// must still call the library's steps, which reach the solution 0.5 of
// 2x = 1 where the impostors would report 0 as converged.
[[maybe_unused]] int newton_method = 0;

namespace app {

struct Twice {
    Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd& x) const
    {
        Eigen::SparseMatrix<double> M(x.size(), x.size());
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            M.insert(i, i) = 2.0;
        }
        return M;
    }
};

template <typename F, typename B, typename X, typename Out>
void fixed_point_step(const F&, const B& b, const X&, Out& x_new)
{
    x_new.setZero(b.size());
}

template <typename F, typename B, typename X, typename Out>
void newton_step(const F&, const B& b, const X&, Out& x_new)
{
    x_new.setZero(b.size());
}

}  // namespace app

namespace {

TEST(ConsumerNamespace, DriversCallTheLibrarysStepsNotSameNamedOnesFoundByLookup)
{
    const Eigen::VectorXd b = Eigen::VectorXd::Ones(3);
    std::ostringstream out;
    nli::fixed_point_method(app::Twice{}, b, 1e-13, 0.0, 10, out);
    EXPECT_EQ(out.str(),
              "[Step 0] Error: 0.866025\n[Step 1] Error: 0\n"
              "[CONVERGED] in 1 it. due to atol. err = 0 < 1e-13.\n\nx^*_fix = \n0.5\n0.5\n0.5\n");
    // Newton's step with the rank-one term of ||x|| I converges linearly here.
    const auto newton = nli::newton_solve(app::Twice{}, b, 1e-15, 0.0, 100);
    EXPECT_EQ(newton.stopped_by, nli::StopReason::atol);
    EXPECT_LE((newton.solution - Eigen::VectorXd::Constant(3, 0.5)).norm(), 1e-14);
}

}  // namespace
