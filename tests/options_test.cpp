// SPDX-License-Identifier: MIT
// The named options, a start vector, an observer, the stop reason's name
// and the implicit outer product.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include "reference.hpp"
#include "support/problems.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

using nli::StopReason;
using test_support::ConstantDiagonal;
using test_support::LaplacianShift;
using test_support::operator<<;  // the rows print as their names

class SolveOptionsTest : public ::testing::Test, protected test_support::Tridiagonal {
protected:
    SolveOptionsTest() : Tridiagonal(8), b(reference::program_rhs(8)) {}
    Eigen::VectorXd b;
};

// The defaults are the programs' values: the same run, bit for bit.
TEST_F(SolveOptionsTest, DefaultsAreTheProgramsValues)
{
    const auto named = nli::newton_solve(A, b, nli::SolveOptions{});
    const auto positional = nli::newton_solve(A, b, 1e-13, 1e-11, 100);
    EXPECT_EQ(named.solution, positional.solution);
    EXPECT_EQ(named.steps, positional.steps);
    EXPECT_EQ(named.last_update, positional.last_update);
    EXPECT_TRUE(named.converged());
}

// From x0 the first step is the step from x0, and with no step the result
// is x0 itself.
TEST_F(SolveOptionsTest, StartsFromX0)
{
    const Eigen::VectorXd x0 = Eigen::VectorXd::LinSpaced(8, 0.5, -0.5);
    nli::SolveOptions one_step;
    one_step.max_iterations = 1;
    Eigen::VectorXd fixed, newton;
    nli::fixed_point_step(A, b, x0, fixed);
    nli::newton_step(A, b, x0, newton);
    EXPECT_EQ(nli::fixed_point_solve(A, b, x0, one_step).solution, fixed);
    EXPECT_EQ(nli::newton_solve(A, b, x0, one_step).solution, newton);

    nli::SolveOptions no_step;
    no_step.max_iterations = 0;
    EXPECT_EQ(nli::newton_solve(A, b, x0, no_step).solution, x0);
    EXPECT_EQ(nli::fixed_point_solve(A, b, x0 * 2, no_step).solution, x0 * 2);

    // Any limit <= 0 takes no step, with or without Anderson's history.
    for (const int limit : {-1, std::numeric_limits<int>::min()}) {
        for (const int depth : {0, 1, 5}) {
            no_step.max_iterations = limit;
            no_step.anderson_depth = depth;
            const auto result = nli::fixed_point_solve(A, b, x0, no_step);
            EXPECT_EQ(result.steps, 0) << limit << ", depth " << depth;
            EXPECT_EQ(result.stopped_by, StopReason::iteration_limit);
            EXPECT_EQ(result.solution, x0);
        }
    }
}

// The observer sees every step in order, with the update the trace prints.
TEST(Observer, SeesEachStepAndItsUpdate)
{
    std::vector<std::pair<int, double>> seen;
    nli::SolveOptions options;
    options.atol = 0.25;
    const auto result = nli::fixed_point_solve(
        ConstantDiagonal(2.0), Eigen::VectorXd::Ones(1), options,
        [&seen](int step, double update) { seen.emplace_back(step, update); });
    const std::vector<std::pair<int, double>> expected = {{0, 0.5}, {1, 0.0}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(result.last_update, seen.back().second);
}

TEST(StopReasonName, IsTheEnumeratorsName)
{
    const std::vector<std::pair<nli::StopReason, std::string>> names = {
        {StopReason::atol, "atol"},
        {StopReason::rtol, "rtol"},
        {StopReason::iteration_limit, "iteration_limit"},
        {StopReason::factorization_failed, "factorization_failed"},
        {StopReason::non_finite_iterate, "non_finite_iterate"},
        {StopReason::stationary, "stationary"},
        {StopReason::residual, "residual"},
        {StopReason::stopped_by_observer, "stopped_by_observer"},
        {StopReason::linear_solve_failed, "linear_solve_failed"},
        {StopReason::line_search_failed, "line_search_failed"},
        {StopReason::diverged, "diverged"}};
    for (const auto& [reason, name] : names) {
        EXPECT_EQ(nli::to_string(reason), name);
    }
}

// A(x) = L + (c + ||x||) I with L the path Laplacian (-1, 2, -1): Newton's
// method with the implicit product takes the dense form's steps and ends
// within a few roundings of its solution.
struct ProductCase {
    const char* name;
    int n;
    double c;
};

class OuterProductTest : public ::testing::TestWithParam<ProductCase> {};

TEST_P(OuterProductTest, ImplicitTakesTheDenseStepsToTheSameSolution)
{
    const LaplacianShift A{GetParam().c};
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(GetParam().n, -1.0, 2.0);
    nli::SolveOptions options;
    const auto dense = nli::newton_solve(A, b, options);
    options.outer_product = nli::OuterProduct::implicit;
    const auto implicit = nli::newton_solve(A, b, options);
    ASSERT_TRUE(dense.converged());
    EXPECT_EQ(implicit.stopped_by, dense.stopped_by);
    EXPECT_EQ(implicit.steps, dense.steps);
    const double eps = std::numeric_limits<double>::epsilon();
    EXPECT_LE((implicit.solution - dense.solution).norm(), 4 * eps * dense.solution.norm());
    // and both solve the equation
    const Eigen::MatrixXd Ax = Eigen::MatrixXd(A(implicit.solution));
    EXPECT_LE((Ax * implicit.solution - b).norm(), 16 * eps * b.norm());
}

INSTANTIATE_TEST_SUITE_P(Sizes, OuterProductTest,
                         ::testing::Values(ProductCase{"N1C4", 1, 4.0}, ProductCase{"N2C4", 2, 4.0},
                                           ProductCase{"N8C4", 8, 4.0},
                                           ProductCase{"N100C4", 100, 4.0},
                                           ProductCase{"N1000C4", 1000, 4.0},
                                           ProductCase{"N100C2_5", 100, 2.5},
                                           ProductCase{"N100C0_001", 100, 0.001},
                                           ProductCase{"N1000C0_001", 1000, 0.001}),
                         test_support::CaseName());

}  // namespace
