// SPDX-License-Identifier: MIT
// The residual test of the silent solves: it ends a solve that the update
// tests would have run on, at a residual checked another way; it comes after
// the update tests; and it changes no iterate and costs one evaluation of A
// a solve, as the next step reuses the A(x_new) it evaluated.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include "support/laplacian.hpp"
#include "support/problems.hpp"

#include <gtest/gtest.h>

#include <Eigen/SparseCore>

#include <cmath>
#include <limits>
#include <vector>

namespace nli = nonlinear_iterations;
namespace laplacian = test_support::laplacian;

namespace {

using Vector = Eigen::VectorXd;

enum class Method { fixed_point, anderson, newton };

const char* name(Method method)
{
    switch (method) {
        case Method::fixed_point:
            return "FixedPoint";
        case Method::anderson:
            return "Anderson";
        case Method::newton:
            return "Newton";
    }
    return "";
}

template <typename Functor, typename B, typename OnStep = nli::detail::NoObserver>
auto solve(Method method, const Functor& A, const B& b, nli::SolveOptions options,
           const OnStep& on_step = OnStep{})
{
    if (method == Method::newton) {
        return nli::newton_solve(A, b, b, options, on_step);
    }
    options.anderson_depth = method == Method::anderson ? 3 : 0;
    return nli::fixed_point_solve(A, b, b, options, on_step);
}

// ||A(x) x - b|| / ||b|| in long double, for Shift{c, unit}.
double relative_residual(const Vector& x, const Vector& b, double c, double unit)
{
    const laplacian::LongVector bl = b.cast<long double>();
    return double(laplacian::residual(x.cast<long double>(), bl, c, unit) / laplacian::norm(bl));
}

struct ResidualCase {
    Method method;
    double unit;  // of x; Newton's step assumes 1
    double tolerance;
    bool update_tests_stop_above;  // the default update tests end above the bound
};

void PrintTo(const ResidualCase& c, std::ostream* os)
{
    *os << name(c.method) << " unit " << c.unit;
}

// With atol = rtol = 0 the update tests would run to the limit; the residual
// ends the solve at the first step whose residual, computed here in long
// double, is at most the bound. Where the default update tests stop above
// the bound, the residual test takes more steps: the plain iteration's last
// update is about 1 / (1 - q) times its error, q its contraction, and on the
// poorly scaled system (x in units of 1e-6) the absolute test atol = 1e-13
// stops at a relative error of about 1e-7.
class ResidualStopTest : public ::testing::TestWithParam<ResidualCase> {};

TEST_P(ResidualStopTest, EndsTheSolveAtTheFirstResidualWithinTheBound)
{
    const ResidualCase& c = GetParam();
    const laplacian::Shift<double> A{4.0, c.unit};
    const Vector b = Vector::LinSpaced(500, -1.0, 2.0);

    const auto by_update = solve(c.method, A, b, nli::SolveOptions{});
    ASSERT_TRUE(by_update.converged());
    if (c.update_tests_stop_above) {
        EXPECT_GT(relative_residual(by_update.solution, b, 4.0, c.unit), 10 * c.tolerance);
    }

    nli::SolveOptions options;
    options.atol = 0;
    options.rtol = 0;
    options.max_iterations = 1000;
    options.residual_tolerance = c.tolerance;
    std::vector<double> residuals;
    const auto result = solve(c.method, A, b, options, [&](const nli::StepInfo<Vector>& info) {
        residuals.push_back(relative_residual(info.iterate, b, 4.0, c.unit));
    });
    EXPECT_EQ(result.stopped_by, nli::StopReason::residual);
    EXPECT_TRUE(result.converged());
    if (c.update_tests_stop_above) {
        EXPECT_GT(result.steps, by_update.steps);
    }
    ASSERT_EQ(int(residuals.size()), result.steps);
    // The double residual that the solve tests and the long double one here
    // differ by rounding, far below these margins.
    EXPECT_LE(residuals.back(), c.tolerance * (1 + 1e-3));
    if (result.steps > 1) {
        EXPECT_GT(residuals[residuals.size() - 2], c.tolerance * (1 - 1e-3));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResidualStopTest,
                         ::testing::Values(ResidualCase{Method::fixed_point, 1.0, 1e-13, true},
                                           ResidualCase{Method::anderson, 1.0, 1e-14, false},
                                           ResidualCase{Method::newton, 1.0, 1e-14, false},
                                           ResidualCase{Method::fixed_point, 1e-6, 1e-10, true},
                                           ResidualCase{Method::anderson, 1e-6, 1e-14, false}));

// A 1 x 1 linear system 2 x = 2 from x0: every step lands on x = 1 exactly,
// where the residual is 0, so each test that is on would end the first step.
struct Linear {
    Eigen::SparseMatrix<double> operator()(const Vector&) const
    {
        Eigen::SparseMatrix<double> M(1, 1);
        M.insert(0, 0) = 2.0;
        return M;
    }
};

struct OrderCase {
    const char* name;
    double x0;
    double atol;
    double rtol;
    double residual_tolerance;
    nli::StopReason expected;
};

void PrintTo(const OrderCase& c, std::ostream* os)
{
    *os << c.name;
}

// The order is atol, rtol, stationary, the residual and last the observer,
// which here always asks to stop.
class OrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderTest, EarlierTestsWin)
{
    const OrderCase& c = GetParam();
    const Vector b = Vector::Constant(1, 2.0);
    nli::SolveOptions options;
    options.atol = c.atol;
    options.rtol = c.rtol;
    options.residual_tolerance = c.residual_tolerance;
    for (int depth : {0, 2}) {
        options.anderson_depth = depth;
        const auto result = nli::fixed_point_solve(Linear{}, b, Vector::Constant(1, c.x0), options,
                                                   [](int, double) { return false; });
        EXPECT_EQ(result.steps, 1) << "depth " << depth;
        EXPECT_EQ(result.stopped_by, c.expected)
            << "depth " << depth << ": " << nli::to_string(result.stopped_by);
        EXPECT_EQ(result.solution(0), 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrderTest,
    ::testing::Values(OrderCase{"Atol", 1.5, 1.0, 1.0, 1.0, nli::StopReason::atol},
                      OrderCase{"Rtol", 1.5, 0.0, 1.0, 1.0, nli::StopReason::rtol},
                      OrderCase{"Stationary", 1.0, 0.0, 0.0, 1.0, nli::StopReason::stationary},
                      OrderCase{"Residual", 1.5, 0.0, 0.0, 1e-300, nli::StopReason::residual},
                      OrderCase{"Observer", 1.5, 0.0, 0.0, 0.0,
                                nli::StopReason::stopped_by_observer}),
    [](const auto& info) { return std::string(info.param.name); });

// The benchmark's matrix, counting its evaluations.
struct Counted {
    Eigen::SparseMatrix<double> operator()(const Vector& x) const
    {
        ++*calls;
        return shift(x);
    }
    laplacian::Shift<double> shift;
    int* calls;
};

// With the residual test on but never met, each method takes the same steps
// to the same bits as without it, and evaluates A once more in the whole
// solve, not once more a step.
class ResidualCostTest : public ::testing::TestWithParam<Method> {};

TEST_P(ResidualCostTest, SameIteratesAndOneMoreEvaluationOfA)
{
    const Vector b = Vector::LinSpaced(300, -1.0, 2.0);
    int calls_off = 0;
    int calls_on = 0;
    nli::SolveOptions options;
    const auto off = solve(GetParam(), Counted{{4.0}, &calls_off}, b, options);
    options.residual_tolerance = 1e-300;
    const auto on = solve(GetParam(), Counted{{4.0}, &calls_on}, b, options);
    ASSERT_TRUE(off.converged());
    EXPECT_EQ(on.stopped_by, off.stopped_by);
    EXPECT_EQ(on.steps, off.steps);
    EXPECT_EQ(on.solution, off.solution);
    EXPECT_EQ(calls_off, off.steps);
    EXPECT_EQ(calls_on, on.steps + 1);
}

INSTANTIATE_TEST_SUITE_P(Methods, ResidualCostTest,
                         ::testing::Values(Method::fixed_point, Method::anderson, Method::newton),
                         [](const auto& info) { return std::string(name(info.param)); });

// float, double and long double: a residual bound of 100 eps ends each
// method's solve with atol = rtol = 0, at a residual checked in long double.
template <typename Scalar>
class ResidualScalarTest : public ::testing::Test {
};

using Scalars = ::testing::Types<float, double, long double>;
TYPED_TEST_SUITE(ResidualScalarTest, Scalars, test_support::ScalarName);

TYPED_TEST(ResidualScalarTest, StopsWithinTheBound)
{
    using Scalar = TypeParam;
    using V = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    const double tolerance = 100 * double(std::numeric_limits<Scalar>::epsilon());
    const laplacian::Shift<Scalar> A{Scalar(4)};
    const V b = V::LinSpaced(100, Scalar(-1), Scalar(2));
    const laplacian::LongVector bl = b.template cast<long double>();
    nli::SolveOptions options;
    options.atol = 0;
    options.rtol = 0;
    options.max_iterations = 1000;
    options.residual_tolerance = tolerance;
    for (Method method : {Method::fixed_point, Method::anderson, Method::newton}) {
        const auto result = solve(method, A, b, options);
        EXPECT_EQ(result.stopped_by, nli::StopReason::residual) << name(method);
        const long double residual =
            laplacian::residual(result.solution.template cast<long double>(), bl, 4.0L);
        // The solve's residual, in Scalar, is off by a few eps ||A|| ||x||,
        // a few eps ||b|| here: well inside twice the bound.
        EXPECT_LE(residual, 2 * tolerance * laplacian::norm(bl)) << name(method);
    }
}

// The residual at the ends of the range: a tiny residual is measured, not
// read as 0 from underflowed squares (nor is the tiny update, which would
// pass for an exact fixed point), and an overflowed one meets no bound,
// not even an infinite one. Each is one step of a 1 x 1 fixed point.
struct RangeCase {
    const char* name;
    double b, x0, tolerance;
    double (*a)(double);  // A(x) = a(x)
    double residual;      // |a(x1) x1 - b|, x1 = b / a(x0)
};

TEST(ResidualRange, TinyResidualsCountAndOverflowedOnesNeverConverge)
{
    const std::vector<RangeCase> cases = {
        // a = 2 + x / 1e-300: x1 = 1e-300 / 3, F(x1) = (7 / 9 - 1) 1e-300
        {"tiny", 1e-300, 1e-300, 1e-3, [](double x) { return 2 + x / 1e-300; }, 2.0 / 9 * 1e-300},
        // a(1) = 1, a(1e300) = 1e300: x1 = 1e300, and a(x1) x1 overflows;
        // the bound, 1e10 ||b||, overflows too
        {"overflowed", 1e300, 1, 1e10, [](double x) { return x > 1 ? x : 1.0; },
         std::numeric_limits<double>::infinity()},
    };
    for (const RangeCase& c : cases) {
        const auto a = c.a;
        const auto A = [a](const Eigen::VectorXd& x) {
            Eigen::SparseMatrix<double> M(1, 1);
            M.insert(0, 0) = a(x(0));
            return M;
        };
        nli::SolveOptions options;
        options.atol = 0;  // the updates are tiny too, or huge
        options.rtol = 0;
        options.residual_tolerance = c.tolerance;
        options.max_iterations = 1;
        double seen = 0;
        const auto result = nli::fixed_point_solve(
            A, Eigen::VectorXd::Constant(1, c.b), Eigen::VectorXd::Constant(1, c.x0), options,
            [&seen](const nli::StepInfo<Eigen::VectorXd>& info) { seen = info.residual; });
        EXPECT_EQ(result.stopped_by, nli::StopReason::iteration_limit) << c.name;
        if (std::isinf(c.residual)) {
            EXPECT_EQ(seen, c.residual) << c.name;
        } else {
            EXPECT_NEAR(seen, c.residual, 1e-14 * c.residual) << c.name;
        }
    }
}

}  // namespace
