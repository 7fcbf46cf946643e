// SPDX-License-Identifier: MIT
#include <nonlinear_iterations/nonlinear_iteration.hpp>
#include "reference.hpp"
#include <nonlinear_iterations/tridiagonal_problem.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

// The tridiagonal problem of size n with a smooth, deterministic b and a
// trial iterate x that is not a solution.
class StepTest : public ::testing::TestWithParam<int> {
protected:
    StepTest() : n(GetParam()), T(n, n), A(T, n), b(n), x(n)
    {
        nli::insert_tridiagonal_pattern(T);
        for (int i = 0; i < n; ++i) {
            b(i) = std::sin(1.0 + i);
            x(i) = 0.3 * std::cos(0.7 * i) - 0.1;
        }
    }

    int n;
    Eigen::SparseMatrix<double> T;
    nli::TridiagonalShift A;
    Eigen::VectorXd b;
    Eigen::VectorXd x;
};

constexpr double tight = 1e-13;  // relative, in the 2-norm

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
    const double inf = std::numeric_limits<double>::infinity();
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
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

// Finite inputs at the ends of the range, as fuzzing found them: a b near
// the largest double, where the triangular solves overflow unless b is
// scaled, and an x whose plain norm overflows although ||x|| is finite. The
// fixed-point step must still be A(x)^{-1} b, here found densely in long
// double, whose range holds every intermediate.
struct ExtremeCase {
    const char* name;
    std::vector<double> b;
    std::vector<double> x;
};

void PrintTo(const ExtremeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExtremeInputTest : public ::testing::TestWithParam<ExtremeCase> {};

TEST_P(ExtremeInputTest, FixedPointStepIsTheExactSolveInLongDouble)
{
    using LongVector = Eigen::Matrix<long double, Eigen::Dynamic, 1>;
    const ExtremeCase& c = GetParam();
    const int n = int(c.b.size());
    const Eigen::VectorXd b = Eigen::Map<const Eigen::VectorXd>(c.b.data(), n);
    const Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(c.x.data(), n);
    Eigen::SparseMatrix<double> T(n, n);
    nli::insert_tridiagonal_pattern(T);
    Eigen::VectorXd x_new;
    nli::fixed_point_step(nli::TridiagonalShift(T, n), b, x, x_new);
    ASSERT_TRUE(x_new.allFinite()) << x_new.transpose();

    const LongVector x_long = x.cast<long double>();
    const LongVector expected = reference::dense_shifted(n, std::sqrt(x_long.squaredNorm()))
                                    .partialPivLu()
                                    .solve(b.cast<long double>());
    const long double error = std::sqrt((x_new.cast<long double>() - expected).squaredNorm());
    EXPECT_LE(error, 1e-13L * std::sqrt(expected.squaredNorm()));
}

const double max_double = std::numeric_limits<double>::max();

INSTANTIATE_TEST_SUITE_P(
    Ranges, ExtremeInputTest,
    ::testing::Values(ExtremeCase{"AlternatingHugeB",
                                  {max_double, -max_double, max_double, -max_double},
                                  {0.0, 0.0, 0.0, 0.0}},
                      ExtremeCase{
                          "HugeAndTinyB",
                          {-1.5729160338680566e+308, 2.9788754e-317, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
                          {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
                      ExtremeCase{"NormOfXOverflows", {0.5, -0.25, 1.0}, {1e200, -3e200, 2e200}}),
    [](const auto& info) { return std::string(info.param.name); });

// Vector kinds a caller may pass for b, x and x_new: each views entries 1..3
// of a storage vector of 5, whose ends must stay untouched.
struct PlainDynamic {
    static constexpr const char* name = "VectorXd";
    static Eigen::VectorXd view(Eigen::VectorXd& s) { return s.segment(1, 3); }
};
struct PlainFixed {
    static constexpr const char* name = "Vector3d";
    static Eigen::Vector3d view(Eigen::VectorXd& s) { return s.segment(1, 3); }
};
struct MapView {
    static constexpr const char* name = "Map";
    static Eigen::Map<Eigen::VectorXd> view(Eigen::VectorXd& s)
    {
        return Eigen::Map<Eigen::VectorXd>(s.data() + 1, 3);
    }
};
struct Segment {
    static constexpr const char* name = "Segment";
    static auto view(Eigen::VectorXd& s) { return s.segment(1, 3); }
};

template <typename Kind>
class VectorKindTest : public ::testing::Test {
protected:
    VectorKindTest() : T(3, 3), A(T, 3), b_store(5), x_store(5)
    {
        nli::insert_tridiagonal_pattern(T);
        b_store << 9.0, 0.5, -0.25, 1.0, 9.0;
        x_store << 7.0, 0.1, 0.2, -0.3, 7.0;
    }

    Eigen::SparseMatrix<double> T;
    nli::TridiagonalShift A;
    Eigen::VectorXd b_store, x_store;
};

using VectorKinds = ::testing::Types<PlainDynamic, PlainFixed, MapView, Segment>;
// Names the typed tests by their parameter's `name`.
struct TypeName {
    template <typename T>
    static std::string GetName(int)
    {
        return T::name;
    }
};
TYPED_TEST_SUITE(VectorKindTest, VectorKinds, TypeName);

TYPED_TEST(VectorKindTest, StepsMatchTheDenseReferenceAndWriteOnlyTheirOutput)
{
    const Eigen::VectorXd b_before = this->b_store, x_before = this->x_store;
    const Eigen::VectorXd b = this->b_store.segment(1, 3), x = this->x_store.segment(1, 3);
    Eigen::VectorXd fixed_store = Eigen::VectorXd::Constant(5, 5.0);
    Eigen::VectorXd newton_store = fixed_store;
    auto b_view = TypeParam::view(this->b_store);
    auto x_view = TypeParam::view(this->x_store);
    auto fixed = TypeParam::view(fixed_store);
    auto newton = TypeParam::view(newton_store);
    nli::fixed_point_step(this->A, b_view, x_view, fixed);
    nli::newton_step(this->A, b_view, x_view, newton);

    const Eigen::MatrixXd Ax = reference::dense_A(x);
    const Eigen::MatrixXd J = Ax + x * x.transpose() / x.norm();
    const Eigen::VectorXd expected_fixed = Ax.partialPivLu().solve(b);
    const Eigen::VectorXd expected_newton = x - J.partialPivLu().solve(Ax * x - b);
    EXPECT_LE((Eigen::VectorXd(fixed) - expected_fixed).norm(), tight * expected_fixed.norm());
    EXPECT_LE((Eigen::VectorXd(newton) - expected_newton).norm(), tight * expected_newton.norm());
    EXPECT_EQ(this->b_store, b_before);
    EXPECT_EQ(this->x_store, x_before);
    for (const Eigen::VectorXd* out : {&fixed_store, &newton_store}) {
        EXPECT_EQ((*out)(0), 5.0);
        EXPECT_EQ((*out)(4), 5.0);
    }
}

// A view b must not become the drivers' iterates: the trace is the one that
// a plain copy of b gives, and b is left as it was.
TYPED_TEST(VectorKindTest, DriversPrintWhatAPlainCopyOfBGives)
{
    const Eigen::VectorXd b_before = this->b_store;
    const Eigen::VectorXd b = this->b_store.segment(1, 3);
    std::ostringstream fixed_plain, newton_plain, fixed_view, newton_view;
    nli::fixed_point_method(this->A, b, 1e-13, 1e-11, 50, fixed_plain);
    nli::newton_method(this->A, b, 1e-13, 1e-11, 50, newton_plain);
    const auto b_view = TypeParam::view(this->b_store);
    nli::fixed_point_method(this->A, b_view, 1e-13, 1e-11, 50, fixed_view);
    nli::newton_method(this->A, b_view, 1e-13, 1e-11, 50, newton_view);
    EXPECT_EQ(fixed_view.str(), fixed_plain.str());
    EXPECT_EQ(newton_view.str(), newton_plain.str());
    EXPECT_EQ(this->b_store, b_before);
    EXPECT_NE(fixed_plain.str().find("[CONVERGED] in 1"), std::string::npos);  // a real run
}

// SparseLU needs column-major storage; a row-major A(x) from the functor must
// be solved as the same matrix. A = [[2, 1], [0, 4]] is constant, so the
// fixed-point step is A^{-1} b = (1, 1), and the Newton step is the
// rank-one-corrected step x - (A + x x^T / ||x||)^{-1} (A x - b).
template <int Order>
struct ConstantUpperTriangular {
    static constexpr const char* name = Order == Eigen::RowMajor ? "RowMajor" : "ColMajor";
    ConstantUpperTriangular() : M(2, 2)
    {
        M.insert(0, 0) = 2.0;
        M.insert(0, 1) = 1.0;
        M.insert(1, 1) = 4.0;
        M.makeCompressed();
    }
    const Eigen::SparseMatrix<double, Order>& operator()(const Eigen::VectorXd&) const { return M; }
    Eigen::SparseMatrix<double, Order> M;
};

template <typename Functor>
class StorageOrderTest : public ::testing::Test {
};

using StorageOrders = ::testing::Types<ConstantUpperTriangular<Eigen::ColMajor>,
                                       ConstantUpperTriangular<Eigen::RowMajor>>;
TYPED_TEST_SUITE(StorageOrderTest, StorageOrders, TypeName);

TYPED_TEST(StorageOrderTest, StepsSolveTheMatrixTheFunctorReturns)
{
    const TypeParam A;
    const Eigen::Vector2d b(3.0, 4.0), x(1.0, 2.0);
    Eigen::Vector2d fixed, newton;
    nli::fixed_point_step(A, b, x, fixed);
    nli::newton_step(A, b, x, newton);

    Eigen::Matrix2d dense;
    dense << 2.0, 1.0, 0.0, 4.0;
    const Eigen::Matrix2d J = dense + x * x.transpose() / x.norm();
    const Eigen::Vector2d expected_newton = x - J.partialPivLu().solve(dense * x - b);
    EXPECT_LE((fixed - Eigen::Vector2d(1.0, 1.0)).norm(), tight);
    EXPECT_LE((newton - expected_newton).norm(), tight * expected_newton.norm());
}

// A(x) = c I whatever x is: from x = b = (1) with c = 2 the fixed-point
// iteration moves to 0.5 (err = 0.5) and then stays (err = 0), all exact.
// With n = 0 it is the empty system, whose solution is the empty vector.
struct ConstantDiagonal {
    explicit ConstantDiagonal(double c, int n = 1) : M(n, n)
    {
        for (int i = 0; i < n; ++i) {
            M.insert(i, i) = c;
        }
    }
    const Eigen::SparseMatrix<double>& operator()(const Eigen::VectorXd&) const { return M; }
    Eigen::SparseMatrix<double> M;
};

enum class Method { fixed_point, newton };

struct DriverCase {
    const char* name;
    Method method;
    int n;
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
    const ConstantDiagonal A(2.0, c.n);
    std::ostringstream out;
    // b = (1, ..., 1) passed as an expression, which the drivers evaluate once
    if (c.method == Method::fixed_point) {
        nli::fixed_point_method(A, Eigen::VectorXd::Ones(c.n), c.atol, c.rtol, c.max_itr, out);
    } else {
        nli::newton_method(A, Eigen::VectorXd::Ones(c.n), c.atol, c.rtol, c.max_itr, out);
    }
    EXPECT_EQ(out.str(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DriverTest,
    ::testing::Values(
        DriverCase{"ErrEqualToAtolGoesOn", Method::fixed_point, 1, 0.5, 0.0, 5,
                   "[Step 0] Error: 0.5\n[Step 1] Error: 0\n"
                   "[CONVERGED] in 1 it. due to atol. err = 0 < 0.5.\n\nx^*_fix = \n0.5\n"},
        DriverCase{"ErrEqualToRelativeBoundGoesOn", Method::fixed_point, 1, 0.0, 1.0, 5,
                   "[Step 0] Error: 0.5\n[Step 1] Error: 0\n"
                   "[CONVERGED] in 1 it. due to rtol. err = 0 < 0.5.\n\nx^*_fix = \n0.5\n"},
        DriverCase{"FirstStepAtolReportsIndexZero", Method::fixed_point, 1, 0.75, 0.0, 5,
                   "[Step 0] Error: 0.5\n"
                   "[CONVERGED] in 0 it. due to atol. err = 0.5 < 0.75.\n\nx^*_fix = \n0.5\n"},
        DriverCase{"FirstStepRtolReportsIndexZero", Method::fixed_point, 1, 0.0, 1.5, 5,
                   "[Step 0] Error: 0.5\n"
                   "[CONVERGED] in 0 it. due to rtol. err = 0.5 < 0.75.\n\nx^*_fix = \n0.5\n"},
        DriverCase{"AbsoluteBeforeRelative", Method::fixed_point, 1, 0.75, 1.5, 5,
                   "[Step 0] Error: 0.5\n"
                   "[CONVERGED] in 0 it. due to atol. err = 0.5 < 0.75.\n\nx^*_fix = \n0.5\n"},
        DriverCase{"LimitEndsSilently", Method::fixed_point, 1, 0.0, 0.0, 2,
                   "[Step 0] Error: 0.5\n[Step 1] Error: 0\n\nx^*_fix = \n0.5\n"},
        DriverCase{"NoStepsPrintsB", Method::fixed_point, 1, 1.0, 1.0, 0, "\nx^*_fix = \n1\n"},
        DriverCase{"NegativeLimitPrintsB", Method::fixed_point, 1, 1.0, 1.0, -3,
                   "\nx^*_fix = \n1\n"},
        DriverCase{"NewtonLabel", Method::newton, 1, 1.0, 1.0, 0, "\nx^*_newt = \n1\n"},
        DriverCase{"EmptySystemFixedPoint", Method::fixed_point, 0, 0.5, 0.0, 5,
                   "[Step 0] Error: 0\n"
                   "[CONVERGED] in 0 it. due to atol. err = 0 < 0.5.\n\nx^*_fix = \n\n"},
        DriverCase{"EmptySystemNewton", Method::newton, 0, 0.5, 0.0, 5,
                   "[Step 0] Error: 0\n"
                   "[CONVERGED] in 0 it. due to atol. err = 0 < 0.5.\n\nx^*_newt = \n\n"}),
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
    nli::fixed_point_method(ConstantDiagonal(1.0), b, 0.0, 0.0, 0, out);
    EXPECT_EQ(out.str(), std::string("\nx^*_fix = \n") + c.printed + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Widths, VectorFormatTest,
    ::testing::Values(FormatCase{{1.0, 2.0, 3.0}, "1\n2\n3"}, FormatCase{{-1.5, 1.5}, "-1.5\n 1.5"},
                      FormatCase{{0.25, 0.5, 0.125}, " 0.25\n  0.5\n0.125"},
                      FormatCase{{1e-20, -3.0, 1.0 / 3.0}, "   1e-20\n      -3\n0.333333"}));

// At x = 0 the Newton step's correction is 0/0, a removable singularity: the
// step there is u = A(0)^{-1} b. From b = 0 the exact solution 0 is reached
// at once; a b whose norm underflows to 0 gives u, which is its solution to
// within rounding, because ||x*|| is far below any rounding of 3 + ||x*||.
struct ZeroNormCase {
    const char* name;
    double scale;  // b = scale * (1, -2, 3, ...)
};

void PrintTo(const ZeroNormCase& c, std::ostream* os)
{
    *os << c.name;
}

class NewtonAtZeroNormTest : public ::testing::TestWithParam<ZeroNormCase> {};

TEST_P(NewtonAtZeroNormTest, StepsToTheSolutionAndConvergesAtOnce)
{
    const int n = 8;
    Eigen::SparseMatrix<double> T(n, n);
    nli::insert_tridiagonal_pattern(T);
    const nli::TridiagonalShift A(T, n);
    Eigen::VectorXd b(n);
    for (int k = 0; k < n; ++k) {
        b(k) = GetParam().scale * (k % 2 == 0 ? k + 1 : -(k + 1));
    }
    ASSERT_EQ(b.norm(), 0.0);
    const Eigen::VectorXd expected = reference::dense_shifted(n, 0.0).partialPivLu().solve(b);

    Eigen::VectorXd x_new;
    nli::newton_step(A, b, b, x_new);
    ASSERT_TRUE(x_new.allFinite());
    for (int k = 0; k < n; ++k) {
        EXPECT_NEAR(x_new(k), expected(k), 1e-13 * std::fabs(expected(k))) << k;
    }

    std::ostringstream out;
    nli::newton_method(A, b, 1e-13, 1e-11, 3, out);
    EXPECT_EQ(out.str().rfind("[Step 0] Error: 0\n[CONVERGED] in 0 it. due to atol.", 0), 0u)
        << out.str();
    EXPECT_EQ(out.str().find("nan"), std::string::npos) << out.str();
}

INSTANTIATE_TEST_SUITE_P(Rhs, NewtonAtZeroNormTest,
                         ::testing::Values(ZeroNormCase{"Zero", 0.0},
                                           ZeroNormCase{"NormUnderflows", 1e-165}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
