// SPDX-License-Identifier: MIT
// The steps at the ends of the range of double, against dense solves in
// long double, and Newton's step at a zero norm.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include "reference.hpp"
#include "support/problems.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

using test_support::ConstantDiagonal;
using test_support::max_double;
using test_support::nan;
using test_support::ShiftedIdentity;
using test_support::operator<<;  // the rows print as their names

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

class ExtremeInputTest : public ::testing::TestWithParam<ExtremeCase> {
protected:
    using LongVector = Eigen::Matrix<long double, Eigen::Dynamic, 1>;
    using LongMatrix = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;

    ExtremeInputTest()
        : c(GetParam()),
          n(int(c.b.size())),
          tridiagonal(n),
          b(Eigen::Map<const Eigen::VectorXd>(c.b.data(), n)),
          x(Eigen::Map<const Eigen::VectorXd>(c.x.data(), n)),
          x_long(x.cast<long double>()),
          s(std::sqrt(x_long.squaredNorm()))
    {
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
            step(tridiagonal.A, rhs, x, out);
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
    test_support::Tridiagonal tridiagonal;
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
    test_support::CaseName());

// At x = 0 the Newton step's correction is 0/0, a removable singularity: the
// step there is u = A(0)^{-1} b. From b = 0 the exact solution 0 is reached
// at once; a b whose norm underflows to 0 gives u, which is its solution to
// within rounding, because ||x*|| is far below any rounding of 3 + ||x*||,
// and the tiny update ||b - u|| ends the solve by atol.
struct ZeroNormCase {
    const char* name;
    double scale;  // b = scale * (1, -2, 3, ...)
};

class NewtonAtZeroNormTest : public ::testing::TestWithParam<ZeroNormCase> {};

TEST_P(NewtonAtZeroNormTest, StepsToTheSolutionAndConvergesAtOnce)
{
    const int n = 8;
    test_support::Tridiagonal problem(n);
    const nli::TridiagonalShift& A = problem.A;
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

    // The update is measured below the plain norm's range too: 0 only where
    // b is 0.
    const double update = (b - expected).stableNorm();
    const auto result = nli::newton_solve(A, b, nli::SolveOptions{});
    EXPECT_EQ(result.stopped_by, nli::StopReason::atol);
    EXPECT_NEAR(result.last_update, update, 1e-12 * update);

    std::ostringstream out;
    nli::newton_method(A, b, 1e-13, 1e-11, 3, out);
    std::ostringstream first;
    first << "[Step 0] Error: " << result.last_update << "\n[CONVERGED] in 0 it. due to atol.";
    EXPECT_EQ(out.str().rfind(first.str(), 0), 0u) << out.str();
    EXPECT_EQ(out.str().find("nan"), std::string::npos) << out.str();
}

INSTANTIATE_TEST_SUITE_P(Rhs, NewtonAtZeroNormTest,
                         ::testing::Values(ZeroNormCase{"Zero", 0.0},
                                           ZeroNormCase{"NormUnderflows", 1e-165}),
                         test_support::CaseName());

}  // namespace
