// SPDX-License-Identifier: MIT
// The StepInfo observer of the silent solves: it sees every step in order,
// with its update, iterate and residual, the same for both methods with and
// without acceleration; and `false` at step k ends the solve after k + 1
// steps with stopped_by_observer.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include "support/laplacian.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <vector>

namespace nli = nonlinear_iterations;
namespace laplacian = test_support::laplacian;

namespace {

using Vector = Eigen::VectorXd;

struct Seen {
    int step;
    double update;
    Vector iterate;
    double residual;
};

enum class Method { fixed_point, anderson, newton };

struct ObserverCase {
    const char* name;
    Method method;
    bool residual_on;
};

void PrintTo(const ObserverCase& c, std::ostream* os)
{
    *os << c.name;
}

template <typename OnStep>
nli::IterationResult<Vector> solve(const ObserverCase& c, const Vector& b,
                                   nli::SolveOptions options, const OnStep& on_step)
{
    const laplacian::Shift<double> A{4.0};
    options.residual_tolerance = c.residual_on ? 1e-300 : 0;
    if (c.method == Method::newton) {
        return nli::newton_solve(A, b, options, on_step);
    }
    options.anderson_depth = c.method == Method::anderson ? 2 : 0;
    return nli::fixed_point_solve(A, b, options, on_step);
}

class ObserverTest : public ::testing::TestWithParam<ObserverCase> {};

// Each step's update is ||previous - iterate|| from the iterates seen, the
// first from b, and under Anderson that of the plain step from previous,
// ||previous - G(previous)||, G's step taken here densely; the last seen is
// the result; the residual is NaN while the test is off and else
// ||A(x) x - b|| of the iterate, here in long double.
TEST_P(ObserverTest, SeesEveryStepInOrderWithItsIterate)
{
    const Vector b = Vector::LinSpaced(200, -1.0, 2.0);
    std::vector<Seen> seen;
    const auto result =
        solve(GetParam(), b, nli::SolveOptions{}, [&](const nli::StepInfo<Vector>& info) {
            seen.push_back({info.step, info.update, info.iterate, info.residual});
        });
    ASSERT_TRUE(result.converged());
    ASSERT_EQ(int(seen.size()), result.steps);
    Vector previous = b;
    for (int k = 0; k < result.steps; ++k) {
        const Seen& s = seen[k];
        EXPECT_EQ(s.step, k);
        const Vector next = GetParam().method == Method::anderson
                                ? Vector(Eigen::MatrixXd(laplacian::Shift<double>{4.0}(previous))
                                             .partialPivLu()
                                             .solve(b))
                                : s.iterate;
        EXPECT_NEAR(s.update, (previous - next).norm(), 1e-13 * (s.update + previous.norm()))
            << "step " << k;
        if (GetParam().residual_on) {
            const double expected = double(
                laplacian::residual(s.iterate.cast<long double>(), b.cast<long double>(), 4.0L));
            EXPECT_NEAR(s.residual, expected, 1e-6 * expected + 1e-13) << "step " << k;
        } else {
            EXPECT_TRUE(std::isnan(s.residual)) << "step " << k;
        }
        previous = s.iterate;
    }
    EXPECT_EQ(seen.back().iterate, result.solution);
    EXPECT_EQ(seen.back().update, result.last_update);
}

// false at step k: k + 1 steps, the iterate of step k, not converged.
TEST_P(ObserverTest, FalseAtStepKEndsAfterKPlusOneSteps)
{
    const Vector b = Vector::LinSpaced(200, -1.0, 2.0);
    for (int k : {0, 3}) {
        std::vector<Vector> iterates;
        const auto result =
            solve(GetParam(), b, nli::SolveOptions{}, [&](const nli::StepInfo<Vector>& info) {
                iterates.push_back(info.iterate);
                return info.step != k;
            });
        EXPECT_EQ(result.steps, k + 1);
        EXPECT_EQ(result.stopped_by, nli::StopReason::stopped_by_observer);
        EXPECT_FALSE(result.converged());
        ASSERT_EQ(int(iterates.size()), k + 1);
        EXPECT_EQ(result.solution, iterates.back());
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, ObserverTest,
                         ::testing::Values(ObserverCase{"FixedPoint", Method::fixed_point, false},
                                           ObserverCase{"FixedPointResidual", Method::fixed_point,
                                                        true},
                                           ObserverCase{"Anderson", Method::anderson, false},
                                           ObserverCase{"AndersonResidual", Method::anderson, true},
                                           ObserverCase{"Newton", Method::newton, false},
                                           ObserverCase{"NewtonResidual", Method::newton, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The (step, update) form can stop a solve too, and one that returns
// something other than bool never does.
TEST(StepUpdateObserver, StopsWhenItReturnsFalse)
{
    const laplacian::Shift<double> A{4.0};
    const Vector b = Vector::LinSpaced(50, -1.0, 2.0);
    const auto stopped = nli::fixed_point_solve(A, b, nli::SolveOptions{},
                                                [](int step, double) { return step < 2; });
    EXPECT_EQ(stopped.steps, 3);
    EXPECT_EQ(stopped.stopped_by, nli::StopReason::stopped_by_observer);
    const auto ignored =
        nli::newton_solve(A, b, nli::SolveOptions{}, [](int, double) { return 0; });
    EXPECT_TRUE(ignored.converged()) << nli::to_string(ignored.stopped_by);
}

}  // namespace
