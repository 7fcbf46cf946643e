// SPDX-License-Identifier: MIT
// A failed solve ends the silent solves at the step where it happens, with a
// reason of its own; the printing drivers take every step up to their limit.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include "support/problems.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

using nli::StopReason;
using test_support::inf;
using test_support::Method;
using test_support::nan;
using test_support::operator<<;  // the rows print as their names

using test_support::diagonal;
using test_support::MatrixOf;

// The 3 x 3 matrix of ones, singular.
Eigen::SparseMatrix<double> ones3(const Eigen::VectorXd&)
{
    return Eigen::MatrixXd::Ones(3, 3).sparseView();
}

// diag(1, 0, 1) with the zero stored: a zero row and column.
Eigen::SparseMatrix<double> zero_row3(const Eigen::VectorXd&)
{
    Eigen::SparseMatrix<double> M(3, 3);
    M.insert(0, 0) = 1.0;
    M.insert(1, 1) = 0.0;
    M.insert(2, 2) = 1.0;
    return M;
}

struct FailedSolveCase {
    const char* name;
    Method method;
    MatrixOf A;
    std::vector<double> b;
    nli::StopReason stopped_by;
    int steps;
};

class FailedSolveTest : public ::testing::TestWithParam<FailedSolveCase> {
protected:
    const FailedSolveCase& c = GetParam();
    const Eigen::VectorXd b =
        Eigen::Map<const Eigen::VectorXd>(c.b.data(), Eigen::Index(c.b.size()));
};

// The solution is the iterate that the failing step started from, bit for
// bit: b at the first step, else the iterate of the step before, as the
// observer saw it (NaNs compared as NaNs).
TEST_P(FailedSolveTest, SolveStopsAtTheFailingStepWithItsReasonAndTheLastIterate)
{
    std::vector<Eigen::VectorXd> seen;
    const auto observe = [&seen](const nli::StepInfo<Eigen::VectorXd>& info) {
        seen.push_back(info.iterate);
    };
    const auto result = c.method == Method::fixed_point
                            ? nli::fixed_point_solve(c.A, b, nli::SolveOptions{}, observe)
                            : nli::newton_solve(c.A, b, nli::SolveOptions{}, observe);
    EXPECT_EQ(nli::to_string(result.stopped_by), nli::to_string(c.stopped_by));
    EXPECT_EQ(result.steps, c.steps);
    EXPECT_FALSE(result.converged());
    ASSERT_EQ(seen.size(), size_t(c.steps));
    EXPECT_FALSE(seen.back().allFinite() && c.stopped_by == StopReason::non_finite_iterate);
    const Eigen::VectorXd& start = c.steps == 1 ? b : seen[seen.size() - 2];
    ASSERT_EQ(result.solution.size(), start.size());
    for (Eigen::Index i = 0; i < start.size(); ++i) {
        EXPECT_TRUE(test_support::same_bits(result.solution(i), start(i))) << "entry " << i;
    }
}

TEST_P(FailedSolveTest, PrintingDriverTakesEveryStepUpToItsLimit)
{
    std::ostringstream out;
    if (c.method == Method::fixed_point) {
        nli::fixed_point_method(c.A, b, 1e-13, 1e-11, 7, out);
    } else {
        nli::newton_method(c.A, b, 1e-13, 1e-11, 7, out);
    }
    EXPECT_NE(out.str().find("[Step 6] Error: "), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("[Step 7]"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("CONVERGED"), std::string::npos) << out.str();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedSolveTest,
    ::testing::Values(FailedSolveCase{"SingularOnes",
                                      Method::fixed_point,
                                      ones3,
                                      {1.0, 2.0, 3.0},
                                      StopReason::factorization_failed,
                                      1},
                      FailedSolveCase{"ZeroRowNewton",
                                      Method::newton,
                                      zero_row3,
                                      {1.0, 2.0, 3.0},
                                      StopReason::factorization_failed,
                                      1},
                      // A NaN in b puts NaN on the tridiagonal functor's diagonal
                      FailedSolveCase{
                          "NaNInBOnTheDiagonal",
                          Method::newton,
                          diagonal([](const Eigen::VectorXd& x) { return 3.0 + x.norm(); }),
                          {1.0, nan},
                          StopReason::factorization_failed,
                          1},
                      FailedSolveCase{"NaNInB",
                                      Method::fixed_point,
                                      diagonal([](const Eigen::VectorXd&) { return 2.0; }),
                                      {1.0, nan},
                                      StopReason::non_finite_iterate,
                                      1},
                      FailedSolveCase{"InfinityInBNewton",
                                      Method::newton,
                                      diagonal([](const Eigen::VectorXd&) { return 2.0; }),
                                      {inf, 1.0},
                                      StopReason::non_finite_iterate,
                                      1},
                      // A(x) = x - 2 from b = 4: x = 2, where A(x) = 0, on the second step
                      FailedSolveCase{"SingularOnTheSecondStep",
                                      Method::fixed_point,
                                      diagonal([](const Eigen::VectorXd& x) { return x(0) - 2.0; }),
                                      {4.0},
                                      StopReason::factorization_failed,
                                      2},
                      // A(x) = 1 / x from b = 1e100: x = 1e200, 1e300, then inf
                      FailedSolveCase{"OverflowOnTheThirdStep",
                                      Method::fixed_point,
                                      diagonal([](const Eigen::VectorXd& x) { return 1.0 / x(0); }),
                                      {1e100},
                                      StopReason::non_finite_iterate,
                                      3}),
    test_support::CaseName());

}  // namespace
