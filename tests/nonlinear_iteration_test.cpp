// SPDX-License-Identifier: MIT
#include <nonlinear_iterations/nonlinear_iteration.hpp>
#include <nonlinear_iterations/tridiagonal_problem.hpp>

#include "reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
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

// Finite and non-finite inputs at the ends of the range, as fuzzing and
// sweeps found them: a b near the largest double, where the triangular
// solves overflow unless b is scaled; an x whose plain norm overflows
// although ||x|| is finite; x and b where Newton's outer product overflows
// or underflows although the step is representable. The steps must still be
// A(x)^{-1} b and J^{-1} (b + ||x|| x), here found densely in long double,
// whose range holds every intermediate. For A = I the fixed-point step is b
// itself, bit for bit, NaNs and subnormals included: nothing may rescale a
// solve that was finite, or a b that is not. `shifted` is A(x) = B + ||x|| I
// with B = shift I, of the form that Newton's step is written for, with a
// B that may be tiny or negative.
enum class Matrix { tridiagonal, identity, shifted };

struct ExtremeCase {
    const char* name;
    Matrix matrix;
    std::vector<double> b;
    std::vector<double> x;
    bool x_new_is_b = false;  // the step writes its result over b
    double shift = 0.0;       // B = shift I, for Matrix::shifted
};

// A(x) = shift I + ||x|| I, with ||x|| computed without underflow.
struct ShiftedIdentity {
    Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd& x) const
    {
        Eigen::SparseMatrix<double> M(x.size(), x.size());
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            M.insert(i, i) = shift + x.stableNorm();
        }
        return M;
    }
    double shift;
};

void PrintTo(const ExtremeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExtremeInputTest : public ::testing::TestWithParam<ExtremeCase> {
protected:
    using LongVector = Eigen::Matrix<long double, Eigen::Dynamic, 1>;
    using LongMatrix = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;

    ExtremeInputTest()
        : c(GetParam()),
          n(int(c.b.size())),
          T(n, n),
          b(Eigen::Map<const Eigen::VectorXd>(c.b.data(), n)),
          x(Eigen::Map<const Eigen::VectorXd>(c.x.data(), n)),
          x_long(x.cast<long double>()),
          s(std::sqrt(x_long.squaredNorm()))
    {
        nli::insert_tridiagonal_pattern(T);
    }

    // Runs step(A, b, x, x_new) with the case's matrix, into b itself when
    // the case says so.
    template <typename Step>
    Eigen::VectorXd run(const Step& step)
    {
        Eigen::VectorXd rhs = b, x_new;
        Eigen::VectorXd& out = c.x_new_is_b ? rhs : x_new;
        if (c.matrix == Matrix::identity) {
            step(ConstantDiagonal(1.0, n), rhs, x, out);
        } else if (c.matrix == Matrix::shifted) {
            step(ShiftedIdentity{c.shift}, rhs, x, out);
        } else {
            step(nli::TridiagonalShift(T, n), rhs, x, out);
        }
        return out;
    }

    LongMatrix dense_A() const
    {
        if (c.matrix == Matrix::tridiagonal) {
            return reference::dense_shifted(n, s);
        }
        const long double diagonal = c.matrix == Matrix::identity ? 1.0L : c.shift + s;
        return diagonal * LongMatrix::Identity(n, n);
    }

    static long double norm(const LongVector& v) { return std::sqrt(v.squaredNorm()); }

    // x_new = J^{-1} (b + s x), or A^{-1} b at x = 0, found densely.
    void expect_newton_step(const Eigen::VectorXd& x_new) const;

    // |x_new - expected| within a few roundings of |expected|, with a floor
    // of a few subnormals per entry for the parts that underflow.
    static void expect_close(const Eigen::VectorXd& x_new, const LongVector& expected)
    {
        const long double error = norm(x_new.cast<long double>() - expected);
        const long double floor =
            16.0L * expected.size() * std::numeric_limits<double>::denorm_min();
        EXPECT_LE(error, 1e-14L * norm(expected) + floor) << x_new.transpose();
    }

    const ExtremeCase& c;
    const int n;
    Eigen::SparseMatrix<double> T;
    const Eigen::VectorXd b, x;
    const LongVector x_long;
    const long double s;
};

TEST_P(ExtremeInputTest, FixedPointStepIsTheExactSolveInLongDouble)
{
    const Eigen::VectorXd x_new = run([](const auto& A, const auto& rhs, const auto& x_,
                                         auto& out) { nli::fixed_point_step(A, rhs, x_, out); });
    ASSERT_EQ(x_new.size(), n);
    if (c.matrix == Matrix::identity) {
        for (int k = 0; k < n; ++k) {
            EXPECT_TRUE(std::memcmp(&x_new(k), &b(k), sizeof(double)) == 0)
                << k << ": " << x_new(k) << " for " << b(k);
        }
        return;
    }
    ASSERT_TRUE(x_new.allFinite()) << x_new.transpose();
    expect_close(x_new, dense_A().partialPivLu().solve(b.cast<long double>()));
}

// x_new = x - J^{-1} (A x - b) = J^{-1} (b + s x) with J = A + x x^T / s;
// at x = 0 the step is A^{-1} b. Both forms of the outer product, the dense
// one through the four-argument step and the implicit one through the
// overload, must be that step.
TEST_P(ExtremeInputTest, NewtonStepIsTheDenseStepInLongDouble)
{
    if (!b.allFinite()) {
        return;  // only the fixed-point step's rules concern such a b
    }
    for (const bool implicit : {false, true}) {
        const Eigen::VectorXd x_new =
            implicit ? run([](const auto& A, const auto& rhs, const auto& x_, auto& out) {
                nli::newton_step(A, rhs, x_, out, nli::OuterProduct::implicit);
            })
                     : run([](const auto& A, const auto& rhs, const auto& x_, auto& out) {
                           nli::newton_step(A, rhs, x_, out);
                       });
        SCOPED_TRACE(implicit ? "implicit" : "dense");
        expect_newton_step(x_new);
    }
}

void ExtremeInputTest::expect_newton_step(const Eigen::VectorXd& x_new) const
{
    const LongVector b_long = b.cast<long double>();
    const LongVector expected = s == 0 ? LongVector(dense_A().partialPivLu().solve(b_long))
                                       : LongVector((dense_A() + x_long * x_long.transpose() / s)
                                                        .partialPivLu()
                                                        .solve(b_long + s * x_long));
    ASSERT_EQ(x_new.size(), n);
    ASSERT_TRUE(x_new.allFinite()) << x_new.transpose();
    expect_close(x_new, expected);
}

const double max_double = std::numeric_limits<double>::max();
const double nan = std::numeric_limits<double>::quiet_NaN();
const std::vector<double> zeros4(4, 0.0), zeros8(8, 0.0);

INSTANTIATE_TEST_SUITE_P(
    Ranges, ExtremeInputTest,
    ::testing::Values(
        ExtremeCase{"AlternatingHugeB",
                    Matrix::tridiagonal,
                    {max_double, -max_double, max_double, -max_double},
                    zeros4},
        ExtremeCase{"AlternatingHugeBIntoB",
                    Matrix::tridiagonal,
                    {max_double, -max_double, max_double, -max_double},
                    zeros4,
                    true},
        ExtremeCase{"HugeAndTinyB",
                    Matrix::tridiagonal,
                    {-1.5729160338680566e+308, 2.9788754e-317, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
                    zeros8},
        ExtremeCase{
            "NormOfXOverflows", Matrix::tridiagonal, {0.5, -0.25, 1.0}, {1e200, -3e200, 2e200}},
        // x x^T (x - u) grows like |x|^3: it overflows from ||x|| of about 1e102
        ExtremeCase{"NewtonFromHugeB", Matrix::tridiagonal, std::vector<double>(8, 3e102),
                    std::vector<double>(8, 3e102)},
        ExtremeCase{"NewtonHugeBModerateX",
                    Matrix::tridiagonal,
                    {1.5e308, -1e308, 1.2e308},
                    {1e20, 3e19, -2e20}},
        ExtremeCase{
            "NewtonNearTheLargestNorm", Matrix::tridiagonal, {1.0, -2.0}, {1e308, -1.2e308}},
        // w = x x^T (x - u) underflows although the correction w / d is the step
        ExtremeCase{"NewtonOuterProductUnderflows",
                    Matrix::tridiagonal,
                    {3e-232, -1e-232, 2e-232},
                    {1e-112, 2e-112, -1.5e-112}},
        // A^{-1} b overflows in the triangular solves although x_new is finite
        // (about 5.16e307 in its first entry): the scaled form must rescale it
        ExtremeCase{"NewtonScaledFormSolvesAHugeB",
                    Matrix::tridiagonal,
                    {max_double, -max_double, max_double, -max_double},
                    {1.0, 0.0, 0.0, 0.0}},
        // d = x^T A^{-1} x + ||x|| = 2^-531 (1 - 2) < 0 magnifies w's underflow
        // error by 1 / |d|; the step is exactly 2^-530
        ExtremeCase{
            "NewtonNegativeDenominator", Matrix::shifted, {0.0}, {0x1p-531}, false, -0x1.8p-531},
        // the same below the plain norm's range: x^2 = 2^-1082 vanishes, the
        // step is exactly 2^-540
        ExtremeCase{"NewtonNegativeDenominatorTinyNorm",
                    Matrix::shifted,
                    {0.0},
                    {0x1p-541},
                    false,
                    -0x1.8p-541},
        // ||x|| = 1.2e-162 vanishes in the plain norm although x^T A^{-1} x does
        // not; A = 1e-5 + ||x||, and the step is 1e5 to within 3e-157
        ExtremeCase{
            "NewtonWhereThePlainNormUnderflows", Matrix::shifted, {1.0}, {1.2e-162}, false, 1e-5},
        ExtremeCase{"IdentityNaNInB", Matrix::identity, {1e300, 1e-300, nan}, {0.0, 0.0, 0.0}},
        ExtremeCase{"IdentitySubnormalInB", Matrix::identity, {1.0, 4.9e-324}, {0.0, 0.0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Vector kinds a caller may pass for b, x and x_new: each views entries 1..3
// of a storage vector of 5, whose ends must stay untouched. `temporary_output`
// says whether the steps get the output view as a temporary in the call.
struct ViewKind {
    static constexpr bool temporary_output = false;
};
struct PlainDynamic : ViewKind {
    static constexpr const char* name = "VectorXd";
    static Eigen::VectorXd view(Eigen::VectorXd& s) { return s.segment(1, 3); }
};
struct PlainFixed : ViewKind {
    static constexpr const char* name = "Vector3d";
    static Eigen::Vector3d view(Eigen::VectorXd& s) { return s.segment(1, 3); }
};
struct MapView : ViewKind {
    static constexpr const char* name = "Map";
    static Eigen::Map<Eigen::VectorXd> view(Eigen::VectorXd& s)
    {
        return Eigen::Map<Eigen::VectorXd>(s.data() + 1, 3);
    }
};
struct Segment : ViewKind {
    static constexpr const char* name = "Segment";
    static auto view(Eigen::VectorXd& s) { return s.segment(1, 3); }
};
// The output passed as a temporary view, y.segment(1, 3) in the call itself.
struct TemporarySegment : Segment {
    static constexpr const char* name = "TemporarySegment";
    static constexpr bool temporary_output = true;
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

using VectorKinds = ::testing::Types<PlainDynamic, PlainFixed, MapView, Segment, TemporarySegment>;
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
    if constexpr (TypeParam::temporary_output) {
        nli::fixed_point_step(this->A, b_view, x_view, fixed_store.segment(1, 3));
        nli::newton_step(this->A, b_view, x_view, newton_store.segment(1, 3));
    } else {
        nli::fixed_point_step(this->A, b_view, x_view, fixed);
        nli::newton_step(this->A, b_view, x_view, newton);
    }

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

enum class Method { fixed_point, newton };

// A(x) = diagonal I and b = (b_value, ..., b_value), passed as an
// expression, which the drivers evaluate once. Each row gives the whole
// trace and what the silent solve returns for the same run.
struct DriverCase {
    const char* name;
    Method method;
    int n;
    double atol;
    double rtol;
    int max_itr;
    const char* expected;
    nli::StopReason stopped_by;
    int steps;
    double last_update;  // NaN when no step is taken
    double diagonal = 2.0;
    double b_value = 1.0;
};

void PrintTo(const DriverCase& c, std::ostream* os)
{
    *os << c.name;
}

class DriverTest : public ::testing::TestWithParam<DriverCase> {
protected:
    const DriverCase& c = GetParam();
    const ConstantDiagonal A{c.diagonal, c.n};
    const Eigen::VectorXd b = Eigen::VectorXd::Constant(c.n, c.b_value);
};

// A string buffer that records how much had been written at each sync, which
// is what a flush of its stream does.
class SyncRecorder : public std::stringbuf {
public:
    std::vector<size_t> syncs;

protected:
    int sync() override
    {
        syncs.push_back(str().size());
        return 0;
    }
};

// Every line of the trace ends with a flush but those between the entries
// of the printed vector (the last n lines): a caller that reads the trace
// as it is written sees each step as it is taken.
TEST_P(DriverTest, PrintsTheTraceFlushingAfterEachLine)
{
    SyncRecorder buffer;
    std::ostream out(&buffer);
    const auto b_expression = Eigen::VectorXd::Constant(c.n, c.b_value);
    if (c.method == Method::fixed_point) {
        nli::fixed_point_method(A, b_expression, c.atol, c.rtol, c.max_itr, out);
    } else {
        nli::newton_method(A, b_expression, c.atol, c.rtol, c.max_itr, out);
    }
    const std::string expected = c.expected;
    EXPECT_EQ(buffer.str(), expected);
    std::vector<size_t> line_ends;
    for (size_t k = 0; k < expected.size(); ++k) {
        if (expected[k] == '\n') {
            line_ends.push_back(k + 1);
        }
    }
    if (c.n > 1) {
        line_ends.erase(line_ends.end() - c.n, line_ends.end() - 1);
    }
    EXPECT_EQ(buffer.syncs, line_ends);
}

// With a constant A every step lands on the solution b / diagonal, exactly
// where the division is exact; with no step the result is b.
TEST_P(DriverTest, ReturnsTheSolutionStepsStopReasonAndLastUpdate)
{
    const auto result = c.method == Method::fixed_point
                            ? nli::fixed_point_solve(A, b, c.atol, c.rtol, c.max_itr)
                            : nli::newton_solve(A, b, c.atol, c.rtol, c.max_itr);
    EXPECT_EQ(result.stopped_by, c.stopped_by);
    EXPECT_EQ(result.converged(), c.stopped_by == nli::StopReason::atol ||
                                      c.stopped_by == nli::StopReason::rtol ||
                                      c.stopped_by == nli::StopReason::stationary);
    EXPECT_EQ(result.steps, c.steps);
    if (std::isnan(c.last_update)) {
        EXPECT_TRUE(std::isnan(result.last_update)) << result.last_update;
    } else {
        EXPECT_EQ(result.last_update, c.last_update);
    }
    const Eigen::VectorXd expected = c.steps == 0 ? b : Eigen::VectorXd(b / c.diagonal);
    EXPECT_EQ(result.solution, expected);
}

const double no_step = std::numeric_limits<double>::quiet_NaN();
using nli::StopReason;

INSTANTIATE_TEST_SUITE_P(
    Rules, DriverTest,
    ::testing::Values(
        DriverCase{"ErrEqualToAtolGoesOn", Method::fixed_point, 1, 0.5, 0.0, 5,
                   "[Step 0] Error: 0.5\n[Step 1] Error: 0\n"
                   "[CONVERGED] in 1 it. due to atol. err = 0 < 0.5.\n\nx^*_fix = \n0.5\n",
                   StopReason::atol, 2, 0.0},
        DriverCase{"ErrEqualToRelativeBoundGoesOn", Method::fixed_point, 1, 0.0, 1.0, 5,
                   "[Step 0] Error: 0.5\n[Step 1] Error: 0\n"
                   "[CONVERGED] in 1 it. due to rtol. err = 0 < 0.5.\n\nx^*_fix = \n0.5\n",
                   StopReason::rtol, 2, 0.0},
        DriverCase{"FirstStepAtolReportsIndexZero", Method::fixed_point, 1, 0.75, 0.0, 5,
                   "[Step 0] Error: 0.5\n"
                   "[CONVERGED] in 0 it. due to atol. err = 0.5 < 0.75.\n\nx^*_fix = \n0.5\n",
                   StopReason::atol, 1, 0.5},
        DriverCase{"FirstStepRtolReportsIndexZero", Method::fixed_point, 1, 0.0, 1.5, 5,
                   "[Step 0] Error: 0.5\n"
                   "[CONVERGED] in 0 it. due to rtol. err = 0.5 < 0.75.\n\nx^*_fix = \n0.5\n",
                   StopReason::rtol, 1, 0.5},
        DriverCase{"AbsoluteBeforeRelative", Method::fixed_point, 1, 0.75, 1.5, 5,
                   "[Step 0] Error: 0.5\n"
                   "[CONVERGED] in 0 it. due to atol. err = 0.5 < 0.75.\n\nx^*_fix = \n0.5\n",
                   StopReason::atol, 1, 0.5},
        // The driver runs to its limit; the solve stops at the exact fixed point.
        DriverCase{"LimitEndsSilently", Method::fixed_point, 1, 0.0, 0.0, 2,
                   "[Step 0] Error: 0.5\n[Step 1] Error: 0\n\nx^*_fix = \n0.5\n",
                   StopReason::stationary, 2, 0.0},
        DriverCase{"NoStepsPrintsB", Method::fixed_point, 1, 1.0, 1.0, 0, "\nx^*_fix = \n1\n",
                   StopReason::iteration_limit, 0, no_step},
        DriverCase{"NegativeLimitPrintsB", Method::fixed_point, 1, 1.0, 1.0, -3,
                   "\nx^*_fix = \n1\n", StopReason::iteration_limit, 0, no_step},
        DriverCase{"NewtonLabel", Method::newton, 1, 1.0, 1.0, 0, "\nx^*_newt = \n1\n",
                   StopReason::iteration_limit, 0, no_step},
        DriverCase{"EmptySystemFixedPoint", Method::fixed_point, 0, 0.5, 0.0, 5,
                   "[Step 0] Error: 0\n"
                   "[CONVERGED] in 0 it. due to atol. err = 0 < 0.5.\n\nx^*_fix = \n\n",
                   StopReason::atol, 1, 0.0},
        DriverCase{"EmptySystemNewton", Method::newton, 0, 0.5, 0.0, 5,
                   "[Step 0] Error: 0\n"
                   "[CONVERGED] in 0 it. due to atol. err = 0 < 0.5.\n\nx^*_newt = \n\n",
                   StopReason::atol, 1, 0.0},
        // ||x_new|| = 2e160 / (1 + 1e-7) overflows in the plain norm, but the
        // relative change, about 1e-7, is far above rtol: the first step goes
        // on, and the second, which changes nothing, meets rtol with a finite
        // bound. err = 2 (1e160 - 1e160 / (1 + 1e-7)).
        DriverCase{"RtolWhereTheNormOverflows", Method::fixed_point, 4, 0.0, 1e-11, 5,
                   "[Step 0] Error: 2e+153\n[Step 1] Error: 0\n"
                   "[CONVERGED] in 1 it. due to rtol. err = 0 < 2e+149.\n\nx^*_fix = \n"
                   "1e+160\n1e+160\n1e+160\n1e+160\n",
                   StopReason::rtol, 2, 0.0, 1 + 1e-7, 1e160},
        // Every entry of the update is 5e159, so its plain norm overflows: the
        // update size is 1e160 all the same, below atol at once.
        DriverCase{"UpdateSizeWhereThePlainNormOverflows", Method::fixed_point, 4, 1e200, 0.0, 5,
                   "[Step 0] Error: 1e+160\n"
                   "[CONVERGED] in 0 it. due to atol. err = 1e+160 < 1e+200.\n\nx^*_fix = \n"
                   "5e+159\n5e+159\n5e+159\n5e+159\n",
                   StopReason::atol, 1, 1e160, 2.0, 1e160}),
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

// Calls that the library cannot serve are refused in every build, with a
// message that names the routine, the argument and the sizes, before
// anything is computed or written.
namespace {

// A(x) = the rows x cols matrix with ones on its diagonal, whatever x is.
struct SizedMatrix {
    Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd&) const
    {
        Eigen::SparseMatrix<double> M(rows, cols);
        for (int i = 0; i < std::min(rows, cols); ++i) {
            M.insert(i, i) = 1.0;
        }
        return M;
    }
    int rows, cols;
};

struct RefusedCall {
    const char* name;
    std::function<void()> call;
    const char* message;
};

void PrintTo(const RefusedCall& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedCallTest : public ::testing::TestWithParam<RefusedCall> {};

TEST_P(RefusedCallTest, ThrowsInvalidArgumentNamingTheSizes)
{
    try {
        GetParam().call();
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
}

const Eigen::VectorXd b8 = Eigen::VectorXd::LinSpaced(8, -1.0, 1.0);
const SizedMatrix square8{8, 8};

INSTANTIATE_TEST_SUITE_P(
    Calls, RefusedCallTest,
    ::testing::Values(
        RefusedCall{"FixedPointSolveSmallMatrix",
                    [] {
                        nli::fixed_point_solve(SizedMatrix{5, 5}, b8, 1e-13, 1e-11, 100);
                    },
                    "nonlinear_iterations::fixed_point_solve: A(x) is 5 x 5, but b has 8 entries"},
        RefusedCall{"NewtonSolveSmallMatrix",
                    [] {
                        nli::newton_solve(SizedMatrix{5, 5}, b8, 1e-13, 1e-11, 100);
                    },
                    "nonlinear_iterations::newton_solve: A(x) is 5 x 5, but b has 8 entries"},
        RefusedCall{"LargeMatrix",
                    [] {
                        Eigen::VectorXd x_new;
                        nli::fixed_point_step(SizedMatrix{12, 12}, b8, b8, x_new);
                    },
                    "nonlinear_iterations::fixed_point_step: A(x) is 12 x 12, but b has 8 entries"},
        RefusedCall{"TallMatrix",
                    [] {
                        Eigen::VectorXd x_new;
                        nli::newton_step(SizedMatrix{8, 5}, b8, b8, x_new);
                    },
                    "nonlinear_iterations::newton_step: A(x) is 8 x 5, but b has 8 entries"},
        RefusedCall{"WideMatrix",
                    [] {
                        nli::fixed_point_method(SizedMatrix{5, 8}, b8, 1e-13, 1e-11, 100);
                    },
                    "nonlinear_iterations::fixed_point_method: A(x) is 5 x 8, but b has 8 entries"},
        RefusedCall{"FixedSizeOutput",
                    [] {
                        Eigen::Vector3d x_new;
                        nli::fixed_point_step(square8, b8, b8, x_new);
                    },
                    "nonlinear_iterations::fixed_point_step: x_new has room for 3 entries, but b "
                    "has 8 entries"},
        RefusedCall{"FixedSegmentOutput",
                    [] {
                        Eigen::VectorXd y(8);
                        nli::newton_step(square8, b8, b8, y.segment<3>(0));
                    },
                    "nonlinear_iterations::newton_step: x_new has room for 3 entries, but b has 8 "
                    "entries"},
        RefusedCall{"SegmentOutput",
                    [] {
                        Eigen::VectorXd y(8);
                        nli::newton_step(square8, b8, b8, y.segment(0, 3),
                                         nli::OuterProduct::implicit);
                    },
                    "nonlinear_iterations::newton_step: x_new has room for 3 entries, but b has 8 "
                    "entries"},
        RefusedCall{"ShortIterate",
                    [] {
                        Eigen::VectorXd x_new;
                        nli::newton_step(square8, b8, Eigen::VectorXd::Ones(5), x_new);
                    },
                    "nonlinear_iterations::newton_step: x has 5 entries, but b has 8 entries"},
        RefusedCall{"NegativeTolerances", [] { nli::newton_solve(square8, b8, -1.0, -1.0, 100); },
                    "nonlinear_iterations::newton_solve: atol = -1 and rtol = -1 must both be >= 0 "
                    "and not NaN"},
        RefusedCall{
            "NaNTolerance",
            [] {
                nli::SolveOptions options;
                options.rtol = std::numeric_limits<double>::quiet_NaN();
                nli::fixed_point_solve(square8, b8, options);
            },
            "nonlinear_iterations::fixed_point_solve: atol = 1e-13 and rtol = nan must both "
            "be >= 0 and not NaN"},
        RefusedCall{"NegativeAndersonDepth",
                    [] {
                        nli::SolveOptions options;
                        options.anderson_depth = -1;
                        nli::fixed_point_solve(square8, b8, options);
                    },
                    "nonlinear_iterations::fixed_point_solve: anderson_depth = -1 must be >= 0"},
        RefusedCall{"AndersonDepthForNewton",
                    [] {
                        nli::SolveOptions options;
                        options.anderson_depth = 2;
                        nli::newton_solve(square8, b8, options);
                    },
                    "nonlinear_iterations::newton_solve: anderson_depth = 2 must be 0: only "
                    "fixed_point_solve takes Anderson acceleration"},
        RefusedCall{"NegativeResidualTolerance",
                    [] {
                        nli::SolveOptions options;
                        options.residual_tolerance = -1e-12;
                        nli::newton_solve(square8, b8, options);
                    },
                    "nonlinear_iterations::newton_solve: residual_tolerance = -1e-12 must be >= 0 "
                    "and not NaN"},
        RefusedCall{"NaNResidualTolerance",
                    [] {
                        nli::SolveOptions options;
                        options.residual_tolerance = std::numeric_limits<double>::quiet_NaN();
                        options.anderson_depth = 3;
                        nli::fixed_point_solve(square8, b8, options);
                    },
                    "nonlinear_iterations::fixed_point_solve: residual_tolerance = nan must be >= "
                    "0 and not NaN"},
        RefusedCall{
            "ShortStart",
            [] { nli::newton_solve(square8, b8, Eigen::VectorXd::Ones(5), nli::SolveOptions{}); },
            "nonlinear_iterations::newton_solve: x0 has 5 entries, but b has 8 entries"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// A failed solve ends the silent solves at the step where it happens, with a
// reason of its own; the printing drivers take every step up to their limit.
namespace {

using MatrixOf = std::function<Eigen::SparseMatrix<double>(const Eigen::VectorXd&)>;

// The n x n matrix with `value(x)` on the diagonal.
MatrixOf diagonal(std::function<double(const Eigen::VectorXd&)> value)
{
    return [value](const Eigen::VectorXd& x) {
        Eigen::SparseMatrix<double> M(x.size(), x.size());
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            M.insert(i, i) = value(x);
        }
        return M;
    };
}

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

void PrintTo(const FailedSolveCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailedSolveTest : public ::testing::TestWithParam<FailedSolveCase> {
protected:
    const FailedSolveCase& c = GetParam();
    const Eigen::VectorXd b =
        Eigen::Map<const Eigen::VectorXd>(c.b.data(), Eigen::Index(c.b.size()));
};

TEST_P(FailedSolveTest, SolveStopsAtTheFailingStepWithItsReason)
{
    std::vector<int> seen;
    const auto observe = [&seen](int step, double) { seen.push_back(step); };
    const auto result = c.method == Method::fixed_point
                            ? nli::fixed_point_solve(c.A, b, nli::SolveOptions{}, observe)
                            : nli::newton_solve(c.A, b, nli::SolveOptions{}, observe);
    EXPECT_EQ(nli::to_string(result.stopped_by), nli::to_string(c.stopped_by));
    EXPECT_EQ(result.steps, c.steps);
    EXPECT_FALSE(result.converged());
    EXPECT_FALSE(result.solution.allFinite());
    EXPECT_EQ(seen.size(), size_t(c.steps));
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

const double inf = std::numeric_limits<double>::infinity();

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
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The named options, a start vector, an observer and the reason's name.
namespace {

class SolveOptionsTest : public ::testing::Test {
protected:
    SolveOptionsTest() : T(8, 8), A(T, 8), b(reference::program_rhs(8))
    {
        nli::insert_tridiagonal_pattern(T);
    }
    Eigen::SparseMatrix<double> T;
    nli::TridiagonalShift A;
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
        {StopReason::stationary, "stationary"}};
    for (const auto& [reason, name] : names) {
        EXPECT_EQ(nli::to_string(reason), name);
    }
}

// A(x) = L + (c + ||x||) I with L the path Laplacian (-1, 2, -1): Newton's
// method with the implicit product takes the dense form's steps and ends
// within a few roundings of its solution.
struct LaplacianShift {
    Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd& x) const
    {
        const Eigen::Index n = x.size();
        Eigen::SparseMatrix<double> M(n, n);
        M.reserve(Eigen::VectorXi::Constant(n, 3));
        for (Eigen::Index i = 0; i < n; ++i) {
            if (i > 0) {
                M.insert(i - 1, i) = -1.0;
            }
            M.insert(i, i) = 2.0 + c + x.norm();
            if (i + 1 < n) {
                M.insert(i + 1, i) = -1.0;
            }
        }
        return M;
    }
    double c;
};

struct ProductCase {
    int n;
    double c;
};

void PrintTo(const ProductCase& p, std::ostream* os)
{
    *os << "n = " << p.n << ", c = " << p.c;
}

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
                         ::testing::Values(ProductCase{1, 4.0}, ProductCase{2, 4.0},
                                           ProductCase{8, 4.0}, ProductCase{100, 4.0},
                                           ProductCase{1000, 4.0}, ProductCase{100, 2.5},
                                           ProductCase{100, 0.001}, ProductCase{1000, 0.001}));

}  // namespace
