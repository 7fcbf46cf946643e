// SPDX-License-Identifier: MIT
// One fixed-point step and one Newton step on the tridiagonal problem,
// against dense solves.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include "reference.hpp"
#include "support/problems.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace nli = nonlinear_iterations;

namespace {

using test_support::inf;
using test_support::nan;
using test_support::tight;

// The tridiagonal problem of size n with a smooth, deterministic b and a
// trial iterate x that is not a solution.
class StepTest : public ::testing::TestWithParam<int>, protected test_support::Tridiagonal {
protected:
    StepTest() : Tridiagonal(GetParam()), n(GetParam()), b(n), x(n)
    {
        for (int i = 0; i < n; ++i) {
            b(i) = std::sin(1.0 + i);
            x(i) = 0.3 * std::cos(0.7 * i) - 0.1;
        }
    }

    int n;
    Eigen::VectorXd b;
    Eigen::VectorXd x;
};

TEST_P(StepTest, FixedPointStepSolvesTheDenseSystem)
{
    Eigen::VectorXd x_new;
    nli::fixed_point_step(A, b, x, x_new);
    const Eigen::VectorXd expected = reference::dense_A(x).partialPivLu().solve(b);
    ASSERT_EQ(x_new.size(), n);
    EXPECT_LE((x_new - expected).norm(), tight * expected.norm());
}

TEST_P(StepTest, NewtonStepEqualsTheStepWithTheDenseJacobian)
{
    Eigen::VectorXd x_new;
    nli::newton_step(A, b, x, x_new);
    const Eigen::MatrixXd Ax = reference::dense_A(x);
    const Eigen::MatrixXd J = Ax + x * x.transpose() / x.norm();
    const Eigen::VectorXd expected = x - J.partialPivLu().solve(Ax * x - b);
    ASSERT_EQ(x_new.size(), n);
    EXPECT_LE((x_new - expected).norm(), tight * expected.norm());
}

TEST_P(StepTest, ExactSolutionIsAFixedPointOfBothSteps)
{
    const Eigen::VectorXd x_star = reference::exact_solution(b);
    ASSERT_LE((reference::dense_A(x_star) * x_star - b).norm(), tight * b.norm());

    Eigen::VectorXd fixed, newton;
    nli::fixed_point_step(A, b, x_star, fixed);
    nli::newton_step(A, b, x_star, newton);
    EXPECT_LE((fixed - x_star).norm(), tight * x_star.norm());
    EXPECT_LE((newton - x_star).norm(), tight * x_star.norm());
}

// A NaN iterate puts NaN on the diagonal and the factorisation fails; the
// steps must hand back NaNs instead of solving. An infinite iterate gives an
// infinite diagonal, which factorises, and must not crash either.
TEST_P(StepTest, NonFiniteIterateDoesNotCrash)
{
    for (const double bad : {nan, inf, -inf}) {
        Eigen::VectorXd x_bad = x;
        x_bad(0) = bad;
        Eigen::VectorXd fixed(1), newton(n + 3);  // wrong sizes on purpose
        nli::fixed_point_step(A, b, x_bad, fixed);
        nli::newton_step(A, b, x_bad, newton);
        ASSERT_EQ(fixed.size(), n);
        ASSERT_EQ(newton.size(), n);
        if (std::isnan(bad)) {
            EXPECT_TRUE(fixed.array().isNaN().all());
            EXPECT_TRUE(newton.array().isNaN().all());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, StepTest, ::testing::Values(1, 2, 8, 31));

}  // namespace
