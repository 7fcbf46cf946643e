// SPDX-License-Identifier: MIT
// What the solves and steps return: the last update of a failed solve is
// the failing step's own, and the outer product chosen in SolveOptions or
// passed to the five-argument newton_step is the one that takes the steps.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include "support/problems.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

using test_support::diagonal;
using test_support::MatrixOf;

enum class Method { fixed_point, newton };

struct FailedCase {
    const char* name;
    Method method;
    MatrixOf A;
    std::vector<double> b;
    int steps;
    double last_update;  // the failing step's update; NaN compares as NaN
    nli::StopReason stopped_by;
};

void PrintTo(const FailedCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailedSolveResultTest : public ::testing::TestWithParam<FailedCase> {};

TEST_P(FailedSolveResultTest, LastUpdateIsTheFailingStepsUpdate)
{
    const FailedCase& c = GetParam();
    const Eigen::VectorXd b =
        Eigen::Map<const Eigen::VectorXd>(c.b.data(), Eigen::Index(c.b.size()));
    std::vector<double> seen;
    const auto observe = [&seen](int, double update) { seen.push_back(update); };
    const auto result = c.method == Method::fixed_point
                            ? nli::fixed_point_solve(c.A, b, nli::SolveOptions{}, observe)
                            : nli::newton_solve(c.A, b, nli::SolveOptions{}, observe);
    EXPECT_EQ(result.stopped_by, c.stopped_by);
    EXPECT_EQ(result.steps, c.steps);
    ASSERT_EQ(seen.size(), std::size_t(c.steps));
    if (std::isnan(c.last_update)) {
        EXPECT_TRUE(std::isnan(result.last_update)) << result.last_update;
        EXPECT_TRUE(std::isnan(seen.back())) << seen.back();
    } else {
        EXPECT_EQ(result.last_update, c.last_update);
        EXPECT_EQ(seen.back(), c.last_update);
    }
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedSolveResultTest,
    ::testing::Values(
        // A(x) = x - 2 from b = 4: x_1 = 2 (update 2), then A = 0 fails and
        // its NaN step has a NaN update
        FailedCase{"SingularOnTheSecondStep",
                   Method::fixed_point,
                   diagonal([](const Eigen::VectorXd& x) { return x(0) - 2.0; }),
                   {4.0},
                   2,
                   nan,
                   nli::StopReason::factorization_failed},
        // A = 1e-3 from b = 1 steps to 2 / 1.001, where A = 0 fails
        FailedCase{"SingularOnTheSecondStepNewton",
                   Method::newton,
                   diagonal([](const Eigen::VectorXd& x) { return x.norm() > 1.5 ? 0.0 : 1e-3; }),
                   {1.0},
                   2,
                   nan,
                   nli::StopReason::factorization_failed},
        // A(x) = 1 / x from b = 1e100: x = 1e200, 1e300, then 1e400 = inf,
        // whose update |1e300 - inf| is inf, not the 1e300 before it
        FailedCase{"OverflowOnTheThirdStep",
                   Method::fixed_point,
                   diagonal([](const Eigen::VectorXd& x) { return 1.0 / x(0); }),
                   {1e100},
                   3,
                   inf,
                   nli::StopReason::non_finite_iterate},
        FailedCase{"NaNInBNewton",
                   Method::newton,
                   diagonal([](const Eigen::VectorXd&) { return 2.0; }),
                   {1.0, nan},
                   1,
                   nan,
                   nli::StopReason::non_finite_iterate}),
    [](const auto& info) { return std::string(info.param.name); });

// A(x) = B + ||x|| I with B indefinite and nearly singular: the two forms of
// the product take measurably different roundings of the same step.
struct IndefiniteShift {
    Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd& x) const
    {
        const Eigen::Index n = x.size();
        std::vector<Eigen::Triplet<double>> entries;
        for (Eigen::Index i = 0; i < n; ++i) {
            entries.emplace_back(i, i, (i % 2 ? -1.0 : 1.0) * (0.25 + 0.1 * double(i)) + x.norm());
            if (i + 1 < n) {
                entries.emplace_back(i, i + 1, 3.0 - 0.7 * double(i));
                entries.emplace_back(i + 1, i, -1.5 + 0.3 * double(i));
            }
            if (i + 3 < n) {
                entries.emplace_back(i + 3, i, 1e-3 * double(i + 1));
            }
        }
        Eigen::SparseMatrix<double> M(n, n);
        M.setFromTriplets(entries.begin(), entries.end());
        return M;
    }
};

class OuterProductChoiceTest : public ::testing::Test {
protected:
    OuterProductChoiceTest() : b(7), x0(7)
    {
        b << 1.0, -2.0, 0.5, 3.0, -1.25, 0.75, 2.0;
        x0 << 0.3, 0.1, -0.7, 1.1, 0.2, -0.4, 0.9;
    }

    // The first k iterates of newton_step with `product` from x0.
    std::vector<Eigen::VectorXd> steps(nli::OuterProduct product, int k) const
    {
        std::vector<Eigen::VectorXd> iterates;
        Eigen::VectorXd x = x0;
        for (int i = 0; i < k; ++i) {
            Eigen::VectorXd x_new;
            nli::newton_step(A, b, x, x_new, product);
            iterates.push_back(x_new);
            x = x_new;
        }
        return iterates;
    }

    // J^{-1} (b + s x), J = A(x) + x x^T / s, densely in long double.
    Eigen::Matrix<long double, Eigen::Dynamic, 1> newton_reference(const Eigen::VectorXd& x) const
    {
        using LongMatrix = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
        const auto xl = x.cast<long double>();
        const long double s = std::sqrt(xl.squaredNorm());
        const LongMatrix J =
            LongMatrix(Eigen::MatrixXd(A(x)).cast<long double>()) + xl * xl.transpose() / s;
        return J.partialPivLu().solve(b.cast<long double>() + s * xl);
    }

    const IndefiniteShift A{};
    Eigen::VectorXd b, x0;
};

// The solve's k-th iterate is the k-th iterate of the chosen product's step,
// bit for bit, for each product; the two trajectories differ.
TEST_F(OuterProductChoiceTest, NewtonSolveTakesTheStepsOfTheChosenProduct)
{
    const int k = 3;
    const auto dense = steps(nli::OuterProduct::dense, k);
    const auto implicit = steps(nli::OuterProduct::implicit, k);
    ASSERT_NE(dense.back(), implicit.back()) << "the case does not tell the products apart";
    for (const auto product : {nli::OuterProduct::dense, nli::OuterProduct::implicit}) {
        const auto& expected = product == nli::OuterProduct::dense ? dense : implicit;
        for (int i = 1; i <= k; ++i) {
            nli::SolveOptions options;
            options.atol = 0;
            options.rtol = 0;
            options.max_iterations = i;
            options.outer_product = product;
            const auto result = nli::newton_solve(A, b, x0, options);
            EXPECT_EQ(result.steps, i);
            EXPECT_EQ(result.solution, expected[std::size_t(i - 1)])
                << (product == nli::OuterProduct::dense ? "dense" : "implicit") << ", step " << i;
        }
    }
}

// The five-argument step with the dense product is the four-argument step,
// bit for bit; with the implicit one it is another rounding of the same
// Newton step. Both are within a few roundings of the step found densely.
TEST_F(OuterProductChoiceTest, FiveArgumentStepTakesThePassedProduct)
{
    Eigen::VectorXd four, dense, implicit;
    nli::newton_step(A, b, x0, four);
    nli::newton_step(A, b, x0, dense, nli::OuterProduct::dense);
    nli::newton_step(A, b, x0, implicit, nli::OuterProduct::implicit);
    EXPECT_EQ(dense, four);
    EXPECT_NE(implicit, four);
    const auto expected = newton_reference(x0);
    const long double tolerance = 1e-12L * std::sqrt(expected.squaredNorm());
    EXPECT_LE(std::sqrt((dense.cast<long double>() - expected).squaredNorm()), tolerance);
    EXPECT_LE(std::sqrt((implicit.cast<long double>() - expected).squaredNorm()), tolerance);
}

}  // namespace
