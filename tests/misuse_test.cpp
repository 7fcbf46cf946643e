// SPDX-License-Identifier: MIT
// What a careless caller gets: calls that are legal C++ but easy to get
// wrong, each answered with a refusal, a failure that is reported, or the
// right result, never undefined behaviour or a wrong answer reported as
// converged. Typed over the three scalars where the fault depends on it.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include "support/problems.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

template <typename Scalar>
using Vec = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
template <typename Scalar>
using Sparse = Eigen::SparseMatrix<Scalar>;

template <typename Scalar>
class MisuseTest : public ::testing::Test {
};
using Scalars = ::testing::Types<float, double, long double>;
TYPED_TEST_SUITE(MisuseTest, Scalars, test_support::ScalarName);

// Eigen's recipe for filling a matrix, returned by value: reserve, insert,
// return. The result is uncompressed, and C++17 elides any copy of it.
template <typename Scalar>
struct InsertedDiagonal {
    Sparse<Scalar> operator()(const Vec<Scalar>& x) const
    {
        const Eigen::Index n = x.size();
        Sparse<Scalar> M(n, n);
        M.reserve(Eigen::VectorXi::Constant(n, 1));
        const Scalar s = Scalar(2) + x.norm();
        for (Eigen::Index i = 0; i < n; ++i) {
            M.insert(i, i) = s;
        }
        return M;
    }
};

// From n = 2^15 on, SparseLU's analysis of an uncompressed matrix writes past
// its buffers (AddressSanitizer sees it; a release build corrupts the heap).
// One step from b = 1 solves (2 + sqrt(n)) x = 1.
TYPED_TEST(MisuseTest, UncompressedMatrixByValueIsSolved)
{
    using Scalar = TypeParam;
    const Eigen::Index n = 32768;
    const Vec<Scalar> b = Vec<Scalar>::Ones(n);
    const Scalar expected = Scalar(1) / (Scalar(2) + std::sqrt(Scalar(n)));
    Vec<Scalar> x_new;
    nli::fixed_point_step(InsertedDiagonal<Scalar>{}, b, b, x_new);
    EXPECT_NEAR(static_cast<double>(x_new.maxCoeff()), static_cast<double>(expected), 1e-6);
    EXPECT_NEAR(static_cast<double>(x_new.minCoeff()), static_cast<double>(expected), 1e-6);
    nli::newton_step(InsertedDiagonal<Scalar>{}, b, b, x_new, nli::OuterProduct::implicit);
    EXPECT_TRUE(x_new.allFinite());
}

// diag(value, 1): SparseLU accepts an infinite pivot and solves to a finite
// (0, 2) whose residual is NaN. A non-finite A(x) is a failed factorisation.
template <typename Scalar>
struct DiagonalWith {
    Scalar value;
    Sparse<Scalar> operator()(const Vec<Scalar>&) const
    {
        Sparse<Scalar> M(2, 2);
        M.insert(0, 0) = value;
        M.insert(1, 1) = Scalar(1);
        return M;
    }
};

TYPED_TEST(MisuseTest, NonFiniteMatrixIsAFailedFactorisationNeverConverged)
{
    using Scalar = TypeParam;
    using Limits = std::numeric_limits<Scalar>;
    Vec<Scalar> b(2);
    b << Scalar(1), Scalar(2);
    for (const Scalar value : {Limits::infinity(), -Limits::infinity(), Limits::quiet_NaN()}) {
        const DiagonalWith<Scalar> A{value};
        for (const auto& result : {nli::fixed_point_solve(A, b, nli::SolveOptions{}),
                                   nli::newton_solve(A, b, nli::SolveOptions{})}) {
            EXPECT_EQ(result.stopped_by, nli::StopReason::factorization_failed) << value;
            EXPECT_FALSE(result.converged());
            EXPECT_EQ(result.steps, 1);
        }
        Vec<Scalar> x_new;
        nli::fixed_point_step(A, b, b, x_new);
        EXPECT_TRUE(x_new.array().isNaN().all()) << x_new.transpose();
        std::ostringstream trace;
        nli::fixed_point_method(A, b, 1e-13, 1e-11, 3, trace);
        EXPECT_EQ(trace.str().find("CONVERGED"), std::string::npos) << trace.str();
    }
}

// An empty b, never filled, against a 5 x 5 A(x): a size mismatch, not the
// empty system.
TEST(EmptyRightHandSide, AgainstANonEmptyMatrixIsRefused)
{
    const test_support::ConstantDiagonal five_by_five(1.0, 5);
    const Eigen::VectorXd b;
    Eigen::VectorXd x_new;
    EXPECT_THROW(nli::fixed_point_step(five_by_five, b, b, x_new), std::invalid_argument);
    EXPECT_THROW(nli::newton_step(five_by_five, b, b, x_new), std::invalid_argument);
    EXPECT_THROW(nli::fixed_point_solve(five_by_five, b, nli::SolveOptions{}),
                 std::invalid_argument);
    EXPECT_THROW(nli::newton_solve(five_by_five, b, nli::SolveOptions{}), std::invalid_argument);
    std::ostringstream trace;
    EXPECT_THROW(nli::newton_method(five_by_five, b, 1e-13, 1e-11, 5, trace),
                 std::invalid_argument);
}

// The functor refers to T, which an observer (or anyone) may shrink.
TEST(TridiagonalShiftMisuse, RefusesAMatrixThatShrankAfterConstruction)
{
    test_support::Tridiagonal problem(6);
    const Eigen::VectorXd x = Eigen::VectorXd::Ones(6);
    EXPECT_NO_THROW(problem.A(x));
    problem.T.resize(3, 3);
    try {
        problem.A(x);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "nonlinear_iterations::TridiagonalShift: n = 6, but T is now 3 x 3");
    }
}

template <typename Scalar>
struct TwiceIdentity {
    Sparse<Scalar> operator()(const Vec<Scalar>& x) const
    {
        Sparse<Scalar> M(x.size(), x.size());
        M.setIdentity();
        return Scalar(2) * M;
    }
};

// With atol = rtol = 0 no tolerance can stop; an update of exactly 0 means x
// is a fixed point of the step, and the solve ends there. From b = 1 the
// fixed point of 2x = 1 is reached in one step and confirmed by the second;
// from x0 = 1/2 the first step confirms it.
TYPED_TEST(MisuseTest, ExactFixedPointStopsTheSolveAsStationary)
{
    using Scalar = TypeParam;
    const Vec<Scalar> b = Vec<Scalar>::Ones(3);
    nli::SolveOptions options;
    options.atol = 0;
    options.rtol = 0;
    options.max_iterations = std::numeric_limits<int>::max();
    const auto from_b = nli::fixed_point_solve(TwiceIdentity<Scalar>{}, b, options);
    EXPECT_EQ(from_b.stopped_by, nli::StopReason::stationary);
    EXPECT_TRUE(from_b.converged());
    EXPECT_EQ(from_b.steps, 2);
    EXPECT_EQ(from_b.solution, Vec<Scalar>::Constant(3, Scalar(0.5)));
    const Vec<Scalar> half = Vec<Scalar>::Constant(3, Scalar(0.5));
    const auto from_root = nli::fixed_point_solve(TwiceIdentity<Scalar>{}, b, half, options);
    EXPECT_EQ(from_root.stopped_by, nli::StopReason::stationary);
    EXPECT_EQ(from_root.steps, 1);
    EXPECT_EQ(from_root.last_update, 0.0);
}

// A(x) = B + (c + ||x||) I with B a random sparse matrix whose diagonal
// outweighs its rows, or the path Laplacian: A(x) is strictly diagonally
// dominant with a margin of at least c, so the fixed-point map contracts,
// and A(x) has the form that Newton's step is exact for.
template <typename Scalar>
struct ShiftedSparse {
    Sparse<Scalar> B;
    Scalar c;
    Sparse<Scalar> operator()(const Vec<Scalar>& x) const
    {
        Sparse<Scalar> M = B;
        const Scalar s = c + x.norm();
        for (Eigen::Index i = 0; i < M.rows(); ++i) {
            M.coeffRef(i, i) += s;
        }
        return M;
    }
};

template <typename Scalar>
ShiftedSparse<Scalar> path_laplacian(Eigen::Index n, Scalar c)
{
    std::vector<Eigen::Triplet<Scalar>> entries;
    for (Eigen::Index i = 0; i < n; ++i) {
        entries.emplace_back(i, i, Scalar(2));
        if (i + 1 < n) {
            entries.emplace_back(i, i + 1, Scalar(-1));
            entries.emplace_back(i + 1, i, Scalar(-1));
        }
    }
    Sparse<Scalar> B(n, n);
    B.setFromTriplets(entries.begin(), entries.end());
    return {B, c};
}

template <typename Scalar>
ShiftedSparse<Scalar> random_dominant(Eigen::Index n, std::mt19937& random)
{
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<Eigen::Triplet<Scalar>> entries;
    double widest_row = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        double row = 0;
        for (Eigen::Index j = 0; j < n; ++j) {
            if (i != j && u(random) > 0.6) {
                const double value = 3 * u(random);
                entries.emplace_back(i, j, static_cast<Scalar>(value));
                row += std::fabs(value);
            }
        }
        widest_row = std::max(widest_row, row);
    }
    for (Eigen::Index i = 0; i < n; ++i) {
        entries.emplace_back(i, i, static_cast<Scalar>(widest_row * (1 + std::fabs(u(random)))));
    }
    Sparse<Scalar> B(n, n);
    B.setFromTriplets(entries.begin(), entries.end());
    return {B, static_cast<Scalar>(1 + 2 * std::fabs(u(random)))};
}

// The default rtol, 1e-11, lies below float's resolution: once converged in
// rounding, an iterate still moves by a few units in its last place. The
// solves raise it to what float can meet, so that every well-posed system
// ends converged.
TEST(FloatDefaults, WellPosedSystemsConverge)
{
    Vec<float> b = Vec<float>::LinSpaced(5, 1, 2);
    const auto laplacian = path_laplacian<float>(5, 1);
    EXPECT_TRUE(nli::fixed_point_solve(laplacian, b, nli::SolveOptions{}).converged());
    EXPECT_TRUE(nli::newton_solve(laplacian, b, nli::SolveOptions{}).converged());

    std::mt19937 random(7);
    std::uniform_real_distribution<double> u(-1, 1);
    nli::SolveOptions implicit;
    implicit.outer_product = nli::OuterProduct::implicit;
    for (int trial = 0; trial < 300; ++trial) {
        const Eigen::Index n = 2 + trial % 49;
        const auto A =
            trial % 3 == 0 ? path_laplacian<float>(n, 1.5f) : random_dominant<float>(n, random);
        b.resize(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            b(i) = static_cast<float>(u(random) * std::pow(10.0, 2 * u(random)));
        }
        const auto fixed = nli::fixed_point_solve(A, b, nli::SolveOptions{});
        const auto newton = nli::newton_solve(A, b, trial % 2 ? implicit : nli::SolveOptions{});
        ASSERT_TRUE(fixed.converged())
            << "trial " << trial << ", n = " << n << ": " << nli::to_string(fixed.stopped_by);
        ASSERT_TRUE(newton.converged())
            << "trial " << trial << ", n = " << n << ": " << nli::to_string(newton.stopped_by);
        // Both end at the same root, found two ways.
        EXPECT_LE((fixed.solution - newton.solution).norm(), 1e-4f * (1 + newton.solution.norm()))
            << "trial " << trial;
    }
}

// A bounded x_new is refused by its capacity, which the message gives.
TEST(BoundedOutput, IsRefusedByItsCapacityAndAcceptedAtIt)
{
    using Bounded = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 3, 1>;
    const Eigen::VectorXd five = Eigen::VectorXd::Ones(5);
    const test_support::Tridiagonal five_unknowns(5);
    Bounded x_new;
    try {
        nli::fixed_point_step(five_unknowns.A, five, five, x_new);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "nonlinear_iterations::fixed_point_step: x_new has room for 3 entries, but b "
                     "has 5 entries");
    }
    const Eigen::VectorXd three = Eigen::VectorXd::Ones(3);
    const test_support::Tridiagonal three_unknowns(3);
    Eigen::VectorXd expected;
    nli::fixed_point_step(three_unknowns.A, three, three, expected);
    nli::fixed_point_step(three_unknowns.A, three, three, x_new);
    EXPECT_EQ(Eigen::VectorXd(x_new), expected);
}

void no_observer(int, double) {}

TEST(NullObserver, IsRefused)
{
    const Eigen::VectorXd b = Eigen::VectorXd::Ones(2);
    const TwiceIdentity<double> A;
    void (*null_pointer)(int, double) = nullptr;
    const std::function<void(int, double)> empty;
    EXPECT_THROW(nli::fixed_point_solve(A, b, b, nli::SolveOptions{}, null_pointer),
                 std::invalid_argument);
    EXPECT_THROW(nli::newton_solve(A, b, b, nli::SolveOptions{}, empty), std::invalid_argument);
    EXPECT_TRUE(nli::newton_solve(A, b, b, nli::SolveOptions{}, &no_observer).converged());
    EXPECT_TRUE(nli::fixed_point_solve(A, b, b, nli::SolveOptions{},
                                       std::function<void(int, double)>(no_observer))
                    .converged());
}

}  // namespace
