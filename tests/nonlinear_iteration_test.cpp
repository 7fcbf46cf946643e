#include "nonlinear_iteration.hpp"
#include "reference.hpp"
#include "tridiagonal_problem.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The tridiagonal problem of size n with a smooth, deterministic b and a
// trial iterate x that is not a solution.
class StepTest : public ::testing::TestWithParam<int> {
protected:
    StepTest() : n(GetParam()), T(n, n), A(T, n), b(n), x(n)
    {
        insert_tridiagonal_pattern(T);
        for (int i = 0; i < n; ++i) {
            b(i) = std::sin(1.0 + i);
            x(i) = 0.3 * std::cos(0.7 * i) - 0.1;
        }
    }

    int n;
    Eigen::SparseMatrix<double> T;
    TridiagonalShift A;
    Eigen::VectorXd b;
    Eigen::VectorXd x;
};

constexpr double tight = 1e-13;  // relative, in the 2-norm

TEST_P(StepTest, FixedPointStepSolvesTheDenseSystem)
{
    Eigen::VectorXd x_new;
    fixed_point_step(A, b, x, x_new);
    const Eigen::VectorXd expected = reference::dense_A(x).partialPivLu().solve(b);
    ASSERT_EQ(x_new.size(), n);
    EXPECT_LE((x_new - expected).norm(), tight * expected.norm());
}

TEST_P(StepTest, NewtonStepEqualsTheStepWithTheDenseJacobian)
{
    Eigen::VectorXd x_new;
    newton_step(A, b, x, x_new);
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
    fixed_point_step(A, b, x_star, fixed);
    newton_step(A, b, x_star, newton);
    EXPECT_LE((fixed - x_star).norm(), tight * x_star.norm());
    EXPECT_LE((newton - x_star).norm(), tight * x_star.norm());
}

// A NaN iterate puts NaN on the diagonal and the factorisation fails; the
// steps must hand back NaNs instead of solving. An infinite iterate gives an
// infinite diagonal, which factorises, and must not crash either.
TEST_P(StepTest, NonFiniteIterateDoesNotCrash)
{
    const double inf = std::numeric_limits<double>::infinity();
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
        Eigen::VectorXd x_bad = x;
        x_bad(0) = bad;
        Eigen::VectorXd fixed(1), newton(n + 3);  // wrong sizes on purpose
        fixed_point_step(A, b, x_bad, fixed);
        newton_step(A, b, x_bad, newton);
        ASSERT_EQ(fixed.size(), n);
        ASSERT_EQ(newton.size(), n);
        if (std::isnan(bad)) {
            EXPECT_TRUE(fixed.array().isNaN().all());
            EXPECT_TRUE(newton.array().isNaN().all());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, StepTest, ::testing::Values(1, 2, 8, 31));

// The steps are generic over the vector type: a fixed-size vector gives the
// same steps as the dynamic one, up to rounding.
TEST(FixedSizeVector, StepsMatchTheDenseReference)
{
    Eigen::SparseMatrix<double> T(3, 3);
    insert_tridiagonal_pattern(T);
    const TridiagonalShift A(T, 3);
    const Eigen::Vector3d b(0.5, -0.25, 1.0);
    const Eigen::Vector3d x(0.1, 0.2, -0.3);
    Eigen::Vector3d fixed, newton;
    fixed_point_step(A, b, x, fixed);
    newton_step(A, b, x, newton);

    const Eigen::MatrixXd Ax = reference::dense_A(x);
    const Eigen::MatrixXd J = Ax + x * x.transpose() / x.norm();
    const Eigen::Vector3d expected_fixed = Ax.partialPivLu().solve(b);
    const Eigen::Vector3d expected_newton = x - J.partialPivLu().solve(Ax * x - b);
    EXPECT_LE((fixed - expected_fixed).norm(), tight * expected_fixed.norm());
    EXPECT_LE((newton - expected_newton).norm(), tight * expected_newton.norm());
}

// A(x) = c I whatever x is: from x = b = (1) with c = 2 the fixed-point
// iteration moves to 0.5 (err = 0.5) and then stays (err = 0), all exact.
struct ConstantDiagonal {
    explicit ConstantDiagonal(double c) : M(1, 1) { M.insert(0, 0) = c; }
    const Eigen::SparseMatrix<double>& operator()(const Eigen::VectorXd&) const { return M; }
    Eigen::SparseMatrix<double> M;
};

enum class Method { fixed_point, newton };

struct DriverCase {
    const char* name;
    Method method;
    double atol;
    double rtol;
    int max_itr;
    const char* expected;
};

void PrintTo(const DriverCase& c, std::ostream* os)
{
    *os << c.name;
}

class DriverTest : public ::testing::TestWithParam<DriverCase> {};

TEST_P(DriverTest, PrintsTheTrace)
{
    const DriverCase& c = GetParam();
    const ConstantDiagonal A(2.0);
    const Eigen::VectorXd b = Eigen::VectorXd::Constant(1, 1.0);
    std::ostringstream out;
    if (c.method == Method::fixed_point) {
        fixed_point_method(A, b, c.atol, c.rtol, c.max_itr, out);
    } else {
        newton_method(A, b, c.atol, c.rtol, c.max_itr, out);
    }
    EXPECT_EQ(out.str(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DriverTest,
    ::testing::Values(
        DriverCase{"ErrEqualToAtolGoesOn", Method::fixed_point, 0.5, 0.0, 5,
                   "[Step 0] Error: 0.5\n[Step 1] Error: 0\n"
                   "[CONVERGED] in 1 it. due to atol. err = 0 < 0.5.\n\nx^*_fix = \n0.5\n"},
        DriverCase{"ErrEqualToRelativeBoundGoesOn", Method::fixed_point, 0.0, 1.0, 5,
                   "[Step 0] Error: 0.5\n[Step 1] Error: 0\n"
                   "[CONVERGED] in 1 it. due to rtol. err = 0 < 0.5.\n\nx^*_fix = \n0.5\n"},
        DriverCase{"FirstStepAtolReportsIndexZero", Method::fixed_point, 0.75, 0.0, 5,
                   "[Step 0] Error: 0.5\n"
                   "[CONVERGED] in 0 it. due to atol. err = 0.5 < 0.75.\n\nx^*_fix = \n0.5\n"},
        DriverCase{"FirstStepRtolReportsIndexZero", Method::fixed_point, 0.0, 1.5, 5,
                   "[Step 0] Error: 0.5\n"
                   "[CONVERGED] in 0 it. due to rtol. err = 0.5 < 0.75.\n\nx^*_fix = \n0.5\n"},
        DriverCase{"AbsoluteBeforeRelative", Method::fixed_point, 0.75, 1.5, 5,
                   "[Step 0] Error: 0.5\n"
                   "[CONVERGED] in 0 it. due to atol. err = 0.5 < 0.75.\n\nx^*_fix = \n0.5\n"},
        DriverCase{"LimitEndsSilently", Method::fixed_point, 0.0, 0.0, 2,
                   "[Step 0] Error: 0.5\n[Step 1] Error: 0\n\nx^*_fix = \n0.5\n"},
        DriverCase{"NoStepsPrintsB", Method::fixed_point, 1.0, 1.0, 0, "\nx^*_fix = \n1\n"},
        DriverCase{"NegativeLimitPrintsB", Method::fixed_point, 1.0, 1.0, -3, "\nx^*_fix = \n1\n"},
        DriverCase{"NewtonLabel", Method::newton, 1.0, 1.0, 0, "\nx^*_newt = \n1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FormatCase {
    std::vector<double> entries;
    const char* printed;
};

void PrintTo(const FormatCase& c, std::ostream* os)
{
    for (const double e : c.entries) {
        *os << e << ' ';
    }
}

class VectorFormatTest : public ::testing::TestWithParam<FormatCase> {};

// Entries are right-aligned to the widest one as printed at 6 digits.
TEST_P(VectorFormatTest, RightAlignsToTheWidestEntry)
{
    const FormatCase& c = GetParam();
    const Eigen::VectorXd b =
        Eigen::Map<const Eigen::VectorXd>(c.entries.data(), Eigen::Index(c.entries.size()));
    std::ostringstream out;
    fixed_point_method(ConstantDiagonal(1.0), b, 0.0, 0.0, 0, out);
    EXPECT_EQ(out.str(), std::string("\nx^*_fix = \n") + c.printed + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Widths, VectorFormatTest,
    ::testing::Values(FormatCase{{1.0, 2.0, 3.0}, "1\n2\n3"}, FormatCase{{-1.5, 1.5}, "-1.5\n 1.5"},
                      FormatCase{{0.25, 0.5, 0.125}, " 0.25\n  0.5\n0.125"},
                      FormatCase{{1e-20, -3.0, 1.0 / 3.0}, "   1e-20\n      -3\n0.333333"}));

bool is_nan_text(const std::string& s)
{
    return s == "nan" || s == "-nan";
}

// Newton's step from x = 0 divides 0 by 0. The NaN iterate must not crash the
// next step; no tolerance accepts a NaN error, so the loop runs to its limit.
TEST(NewtonMethod, ZeroRightHandSideRunsToTheLimitWithNaNs)
{
    const int n = 8;
    Eigen::SparseMatrix<double> T(n, n);
    insert_tridiagonal_pattern(T);
    const Eigen::VectorXd b = Eigen::VectorXd::Zero(n);
    std::ostringstream out;
    newton_method(TridiagonalShift(T, n), b, 1e-13, 1e-11, 3, out);

    std::istringstream in(out.str());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 3u + 2u + n);
    for (int i = 0; i < 3; ++i) {
        const std::string prefix = "[Step " + std::to_string(i) + "] Error: ";
        ASSERT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
        EXPECT_TRUE(is_nan_text(lines[i].substr(prefix.size()))) << lines[i];
    }
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "x^*_newt = ");
    for (int k = 0; k < n; ++k) {
        const std::string entry = lines[5 + k].substr(lines[5 + k].find_first_not_of(' '));
        EXPECT_TRUE(is_nan_text(entry)) << lines[5 + k];
    }
}

}  // namespace
