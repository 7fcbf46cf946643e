// SPDX-License-Identifier: MIT
#include <nonlinear_iterations/tridiagonal_problem.hpp>

#include "support/problems.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace nli = nonlinear_iterations;

namespace {

using Entries = std::map<std::pair<Eigen::Index, Eigen::Index>, double>;

// Every stored entry, explicit zeros included, read through the storage.
Entries stored_entries(const Eigen::SparseMatrix<double>& T)
{
    Entries entries;
    for (Eigen::Index col = 0; col < T.outerSize(); ++col) {
        for (Eigen::SparseMatrix<double>::InnerIterator it(T, col); it; ++it) {
            entries[{it.row(), it.col()}] = it.value();
        }
    }
    return entries;
}

class PatternTest : public ::testing::TestWithParam<int> {};

TEST_P(PatternTest, StoresExactlyTheTridiagonalWithExplicitZeroDiagonal)
{
    const int n = GetParam();
    Eigen::SparseMatrix<double> T(n, n);
    nli::insert_tridiagonal_pattern(T);

    Entries expected;
    for (int i = 0; i < n; ++i) {
        expected[{i, i}] = 0.0;
        if (i + 1 < n) {
            expected[{i, i + 1}] = 1.0;
            expected[{i + 1, i}] = 1.0;
        }
    }
    EXPECT_EQ(stored_entries(T), expected);
    EXPECT_EQ(T.nonZeros(), 3 * n - 2);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PatternTest, ::testing::Values(1, 2, 3, 8, 40));

class FunctorTest : public ::testing::Test, protected test_support::Tridiagonal {
protected:
    static constexpr int n = 8;
    FunctorTest() : Tridiagonal(n) {}
};

TEST_F(FunctorTest, ZeroVectorGivesExactlyThreeOnTheDiagonal)
{
    const Eigen::SparseMatrix<double>& M = A(Eigen::VectorXd::Zero(n));
    EXPECT_EQ(&M, &T);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(M.coeff(i, i), 3.0);
    }
}

TEST_F(FunctorTest, RewritesInPlaceSoAnEarlierReferenceShowsTheLatestCall)
{
    const Eigen::SparseMatrix<double>& first = A(Eigen::VectorXd::Constant(n, 1.0));
    Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
    x(2) = 3.0;
    x(5) = 4.0;  // ||x|| = 5
    A(x);

    Eigen::SparseMatrix<double> fresh(n, n);
    nli::insert_tridiagonal_pattern(fresh);
    Entries expected = stored_entries(fresh);
    for (int i = 0; i < n; ++i) {
        expected[{i, i}] = 8.0;  // 3 + ||x||, and no entry added or lost
    }
    EXPECT_EQ(stored_entries(first), expected);
}

// n must be T's size: a smaller one would leave part of the diagonal stale
// and a larger one would index past it. Both are refused in every build.
class FunctorSizeTest : public ::testing::TestWithParam<int> {};

TEST_P(FunctorSizeTest, RejectsAnNThatIsNotTheMatrixSize)
{
    Eigen::SparseMatrix<double> T(8, 8);
    nli::insert_tridiagonal_pattern(T);
    try {
        nli::TridiagonalShift(T, GetParam());
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), "nonlinear_iterations::TridiagonalShift: n = " +
                                std::to_string(GetParam()) + ", but T is 8 x 8");
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FunctorSizeTest, ::testing::Values(0, 4, 9));

}  // namespace
