// SPDX-License-Identifier: MIT
// Numerics at the bottom of the range: the norm that the Newton step divides
// by must be accurate wherever the squares of the entries lose digits, which
// starts at sqrt(DBL_MIN), not at DBL_MIN; and the dense step whose
// denominator underflows to 0 at an x != 0 must still take the Newton step,
// not the step from x = 0.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

using LongVector = Eigen::Matrix<long double, Eigen::Dynamic, 1>;
using LongMatrix = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;

long double long_norm(const Eigen::VectorXd& v)
{
    return std::sqrt(v.cast<long double>().squaredNorm());  // long double's range holds v's squares
}

Eigen::VectorXd vector_of(const std::vector<double>& entries)
{
    return Eigen::Map<const Eigen::VectorXd>(entries.data(), Eigen::Index(entries.size()));
}

const double eps = std::numeric_limits<double>::epsilon();
const double sqrt_min = std::sqrt(std::numeric_limits<double>::min());  // 2^-511

// Below sqrt(DBL_MIN) the squares are subnormal and the plain norm is off
// by up to half a subnormal's spacing over the norm's square: for entries
// near 1e-160 about 1e-5 relatively. Each case's plain norm is measurably
// wrong, and full_range_norm must be within a few roundings.
TEST(FullRangeNorm, IsAccurateBelowTheSquareRootOfTheSmallestNormal)
{
    const std::vector<std::vector<double>> cases = {
        {1e-160, -2e-160, 3e-160},
        {1.5e-155},
        {0x1.23456789abcdep-515, -0x1.fedcba9876543p-516},
        {1e-300, 1e-310, -4e-320}};
    for (const auto& entries : cases) {
        const Eigen::VectorXd v = vector_of(entries);
        const long double exact = long_norm(v);
        ASSERT_LT(exact, sqrt_min);
        ASSERT_GT(std::fabs(v.norm() - exact), 4 * eps * exact)
            << "the plain norm of " << v.transpose() << " is accurate: no test of the threshold";
        EXPECT_LE(std::fabs(nli::detail::full_range_norm(v) - exact), 4 * eps * exact)
            << v.transpose();
    }
}

// From sqrt(DBL_MIN) up the squares are normal and the plain norm, with its
// bits, is returned as it is.
TEST(FullRangeNorm, IsThePlainNormFromTheSquareRootOfTheSmallestNormalUp)
{
    const std::vector<std::vector<double>> cases = {{0x1p-511},
                                                    {0x1p-511, 0x1p-600},
                                                    {1e-150, -2e-150, 3e-150},
                                                    {1.0, 2.0, -2.0},
                                                    {0.0, 3e-152}};
    for (const auto& entries : cases) {
        const Eigen::VectorXd v = vector_of(entries);
        ASSERT_GE(v.norm(), sqrt_min);
        const double plain = v.norm(), full = nli::detail::full_range_norm(v);
        EXPECT_EQ(std::memcmp(&plain, &full, sizeof plain), 0) << v.transpose();
    }
}

// Above about 1e154 the squares overflow and the plain norm is infinite
// although the norm may be representable: then overflow_safe_norm scales.
// Compared at 2^-600, where the norm and its reference are both in range
// (the scaling by a power of two is exact); a norm past the largest double
// is infinite.
TEST(OverflowSafeNorm, IsAccurateWhereThePlainNormOverflows)
{
    const double largest = std::numeric_limits<double>::max();
    const std::vector<std::vector<double>> cases = {{1e200, -2e200, 3e200},
                                                    {1e160, 1e-160, 0.0},
                                                    {largest, 1e-300},
                                                    {-largest / 2, largest / 2, 0x1p-1074},
                                                    {0.0, 1e155, 1e155, -1e155, 1e155}};
    for (const auto& entries : cases) {
        const Eigen::VectorXd v = vector_of(entries);
        ASSERT_TRUE(std::isinf(v.norm())) << v.transpose();
        const long double exact = long_norm(std::ldexp(1.0, -600) * v);
        EXPECT_LE(std::fabs(std::ldexp(nli::detail::overflow_safe_norm(v), -600) - exact),
                  4 * eps * exact)
            << v.transpose();
    }
    const Eigen::VectorXd beyond = vector_of({largest, largest});
    EXPECT_TRUE(std::isinf(nli::detail::overflow_safe_norm(beyond)));
}

// A(x) = ||x|| I, with ||x|| computed without underflow, and b = 0: then
// J = s I + x x^T / s maps x to 2 s x, so the Newton step J^{-1} (s x) is
// exactly x / 2. The step divides by ||x||, whose plain value for these x
// is off by about 1e-5: both products must give x / 2 to within roundings.
struct NormTimesIdentity {
    Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd& x) const
    {
        Eigen::SparseMatrix<double> M(x.size(), x.size());
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            M.insert(i, i) = x.stableNorm();
        }
        return M;
    }
};

TEST(TinyIterate, NewtonStepDividesByAnAccurateNorm)
{
    for (const auto& entries :
         std::vector<std::vector<double>>{{1e-160, -2e-160, 3e-160}, {1.5e-155, 2e-156}}) {
        const Eigen::VectorXd x = vector_of(entries);
        const Eigen::VectorXd b = Eigen::VectorXd::Zero(x.size());
        const Eigen::VectorXd half = x / 2;  // exact
        for (const auto product : {nli::OuterProduct::dense, nli::OuterProduct::implicit}) {
            Eigen::VectorXd x_new;
            nli::newton_step(NormTimesIdentity{}, b, x, x_new, product);
            EXPECT_LE(long_norm(x_new - half), 8 * eps * long_norm(half))
                << x_new.transpose() << (product == nli::OuterProduct::dense ? " dense" : "");
        }
    }
}

// A = a R with R the rotation [[0, 1], [-1, 0]] and a = 2^-560, whatever x
// is, and x = (2^-560, 2^-561). The dense form's denominator
// d = x^T A^{-1} x + ||x|| is exactly 0: A^{-1} x = (-1/2, 1) is orthogonal
// to x, and the plain ||x|| underflows (the squares are about 2^-1120). The
// step is J^{-1} (b + s x), J = A + x x^T / s, s = ||x|| = 2^-561 sqrt(5);
// for b = 0 it is s A^{-1} x, since J (s A^{-1} x) = s x + x (x^T A^{-1} x).
// The step from x = 0, A^{-1} b, would be 0, and the plain form 0 / 0.
struct ScaledRotation {
    Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd&) const
    {
        Eigen::SparseMatrix<double> M(2, 2);
        M.insert(0, 1) = 0x1p-560;
        M.insert(1, 0) = -0x1p-560;
        return M;
    }
};

TEST(DenseStepDenominator, UnderflowToZeroAtANonzeroXTakesTheNewtonStep)
{
    Eigen::VectorXd x(2);
    x << 0x1p-560, 0x1p-561;
    Eigen::VectorXd v(2);  // A^{-1} x, exactly
    v << -0.5, 1.0;
    ASSERT_EQ(x.norm(), 0.0);
    ASSERT_EQ(x.dot(v), 0.0);

    const long double s = std::ldexp(std::sqrt(5.0L), -561);
    const LongVector closed_form = s * v.cast<long double>();
    // and J^{-1} (b + s x) densely, a second derivation
    LongMatrix J = LongMatrix(Eigen::MatrixXd(ScaledRotation{}(x)).cast<long double>());
    const LongVector xl = x.cast<long double>();
    J += xl * xl.transpose() / s;
    const LongVector dense_solve = J.partialPivLu().solve(s * xl);
    ASSERT_LE(std::sqrt((dense_solve - closed_form).squaredNorm()),
              1e-15L * std::sqrt(closed_form.squaredNorm()));

    const Eigen::VectorXd b = Eigen::VectorXd::Zero(2);
    for (const bool implicit : {false, true}) {
        Eigen::VectorXd x_new;
        if (implicit) {
            nli::newton_step(ScaledRotation{}, b, x, x_new, nli::OuterProduct::implicit);
        } else {
            nli::newton_step(ScaledRotation{}, b, x, x_new);
        }
        ASSERT_TRUE(x_new.allFinite()) << x_new.transpose();
        EXPECT_LE(std::sqrt((x_new.cast<long double>() - closed_form).squaredNorm()),
                  8 * eps * std::sqrt(closed_form.squaredNorm()))
            << (implicit ? "implicit: " : "dense: ") << x_new.transpose();
    }
}

}  // namespace
