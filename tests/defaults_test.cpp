// SPDX-License-Identifier: MIT
// SolveOptions{}: the programs' atol = 1e-13, rtol = 1e-11, 100 steps and the
// dense outer product, as values and by what each does to a solve whose
// stopping step follows from a closed form.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

TEST(SolveOptionsDefaults, AreTheProgramsValues)
{
    const nli::SolveOptions options;
    EXPECT_EQ(options.atol, 1e-13);
    EXPECT_EQ(options.rtol, 1e-11);
    EXPECT_EQ(options.max_iterations, 100);
    EXPECT_EQ(options.outer_product, nli::OuterProduct::dense);
}

// The 1 x 1 A(x) = b / g(x), so that the fixed-point step is x <- g(x) with
// g(x) = c + q (x - c): from x0 = c + d, x_k = c + d q^k and the update of
// step k is d q^k (1 - q).
struct Contraction {
    double b, c, q;
    Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd& x) const
    {
        Eigen::SparseMatrix<double> M(1, 1);
        M.insert(0, 0) = b / (c + q * (x(0) - c));
        return M;
    }
};

Eigen::VectorXd scalar(double value)
{
    return Eigen::VectorXd::Constant(1, value);
}

// c = 0, q = 1/2, d = 1, all exact in binary: x_k = 2^-k, update 2^-(k+1),
// which rtol never stops (it is x_{k+1} itself); it first falls below atol =
// 1e-13 at 2^-44 (2^-43 = 1.1e-13), step k = 43, the 44th.
TEST(SolveOptionsDefaults, AtolStopsAtTheFirstUpdateBelow1e13)
{
    const Contraction A{1.0, 0.0, 0.5};
    const auto result = nli::fixed_point_solve(A, scalar(1.0), scalar(1.0), nli::SolveOptions{});
    EXPECT_EQ(result.stopped_by, nli::StopReason::atol);
    EXPECT_EQ(result.steps, 44);
    EXPECT_EQ(result.last_update, std::ldexp(1.0, -44));
    EXPECT_EQ(result.solution(0), std::ldexp(1.0, -44));
}

// c = 2^20, q = 1/2, d = 1: the update 2^-(k+1) first falls below rtol
// ||x_{k+1}|| = 1e-11 (2^20 + 2^-(k+1)) = 1.05e-5 at 2^-17 = 7.6e-6
// (2^-16 = 1.5e-5 does not), step k = 16, the 17th, long before atol. The
// steps are rounded to within about 2^-32 of c + 2^-k, far inside both
// margins.
TEST(SolveOptionsDefaults, RtolStopsAtTheFirstUpdateBelow1e11TimesTheIterate)
{
    const double c = std::ldexp(1.0, 20);
    const Contraction A{1.0, c, 0.5};
    const auto result = nli::fixed_point_solve(A, scalar(1.0), scalar(c + 1), nli::SolveOptions{});
    EXPECT_EQ(result.stopped_by, nli::StopReason::rtol);
    EXPECT_EQ(result.steps, 17);
    EXPECT_NEAR(result.last_update, std::ldexp(1.0, -17), 1e-9);
}

// q = 0.999 from d = 1: the updates 1e-3 0.999^k stay above 9e-4 for k < 100,
// far above both tolerances, so the solve takes exactly the default 100
// steps.
TEST(SolveOptionsDefaults, StepLimitIs100)
{
    const Contraction A{2.0, 1.0, 0.999};
    std::vector<int> seen;
    const auto result = nli::fixed_point_solve(A, scalar(2.0), nli::SolveOptions{},
                                               [&seen](int step, double) { seen.push_back(step); });
    EXPECT_EQ(result.stopped_by, nli::StopReason::iteration_limit);
    EXPECT_EQ(result.steps, 100);
    ASSERT_EQ(seen.size(), 100u);
    EXPECT_EQ(seen.back(), 99);
    // x_100 = 1 + 0.999^100
    EXPECT_NEAR(result.solution(0), 1 + std::pow(0.999, 100), 1e-12);
    EXPECT_NEAR(result.last_update, 1e-3 * std::pow(0.999, 99), 1e-12);
}

// The positional overloads take the same values by argument; with the
// defaults passed explicitly they are the named solves.
TEST(SolveOptionsDefaults, PositionalOverloadsWithTheDefaultsAreTheNamedSolves)
{
    const double c = std::ldexp(1.0, 20);
    const Contraction A{1.0, c, 0.5};
    const Eigen::VectorXd b = scalar(1.0);
    const auto named = nli::newton_solve(A, b, nli::SolveOptions{});
    const auto positional = nli::newton_solve(A, b, 1e-13, 1e-11, 100);
    EXPECT_EQ(named.solution, positional.solution);
    EXPECT_EQ(named.steps, positional.steps);
    EXPECT_EQ(named.stopped_by, positional.stopped_by);
    const auto fixed = nli::fixed_point_solve(A, b, nli::SolveOptions{});
    const auto fixed_positional = nli::fixed_point_solve(A, b, 1e-13, 1e-11, 100);
    EXPECT_EQ(fixed.solution, fixed_positional.solution);
    EXPECT_EQ(fixed.steps, fixed_positional.steps);
}

}  // namespace
