// SPDX-License-Identifier: MIT
#include <nonlinear_iterations/detail/analysed_pattern.hpp>
#include <nonlinear_iterations/tridiagonal_solver.hpp>

#include "support/problems.hpp"
#include "support/reference_tridiagonal_lu.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

// From allocation_count.cpp: the calls of operator new so far.
namespace allocation_count {
std::size_t calls();
}  // namespace allocation_count

namespace {

using Eigen::Index;
using nonlinear_iterations::TridiagonalSolver;
using LongMatrix = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
template <typename S>
using Sparse = Eigen::SparseMatrix<S, Eigen::ColMajor, int>;
template <typename S>
using Dense = Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic>;

// A tridiagonal matrix by its diagonals: below (n - 1), on (n), above (n - 1).
struct Band {
    std::string name;
    std::vector<long double> below, on, above;
};

// Deterministic values in [lo, hi]: mt19937's output is fixed by the C++
// standard, unlike the distributions'.
std::vector<long double> values(std::size_t count, long double lo, long double hi, unsigned seed)
{
    std::mt19937 generator(seed);
    std::vector<long double> v(count);
    for (auto& entry : v) {
        entry = lo + (hi - lo) * static_cast<long double>(generator()) / 4294967295.0L;
    }
    return v;
}

// Values of magnitude in [lo, hi], each of a random sign.
std::vector<long double> signed_values(std::size_t count, long double lo, long double hi,
                                       unsigned seed)
{
    std::vector<long double> v = values(count, lo, hi, seed);
    std::mt19937 signs(seed + 1000);
    for (auto& entry : v) {
        entry = signs() % 2 == 0 ? entry : -entry;
    }
    return v;
}

// Matrices that elimination without row interchanges gets wrong or cannot
// factorise at all, and a well-conditioned one; the edge sizes 1 and 2.
std::vector<Band> solvable_cases()
{
    const long double tiny = 0x1p-20L;
    return {
        {"zero diagonal entries, stored", {1, 3, 1, 2, 1}, {0, 0, 2, 0, 1, 0}, {2, 1, 1, 3, 1}},
        {"tiny diagonal entries", {1, 1, 1, 1}, {tiny, 1, tiny, 1, 1}, {1, 2, 1, 1}},
        {"not diagonally dominant", signed_values(29, 1, 4, 1), values(30, -1, 1, 2),
         signed_values(29, 1, 4, 3)},
        {"random, diagonally dominant", values(39, -1, 1, 4), values(40, 2.5L, 4, 5),
         values(39, -1, 1, 6)},
        {"n = 1", {}, {-3}, {}},
        {"n = 2, rows swapped", {1}, {0, 0}, {2}},
        {"n = 2, a tiny pivot", {3}, {tiny, 1}, {1}},
    };
}

template <typename S>
Sparse<S> sparse(const Band& band)
{
    const Index n = static_cast<Index>(band.on.size());
    std::vector<Eigen::Triplet<S>> entries;
    for (Index i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        entries.emplace_back(i, i, static_cast<S>(band.on[k]));
        if (i + 1 < n) {
            entries.emplace_back(i + 1, i, static_cast<S>(band.below[k]));
            entries.emplace_back(i, i + 1, static_cast<S>(band.above[k]));
        }
    }
    Sparse<S> A(n, n);
    A.setFromTriplets(entries.begin(), entries.end());  // keeps the explicit zeros
    return A;
}

// Right-hand sides with entries in [-1, 1], one a column.
template <typename S>
Dense<S> rhs(Index n, Index k)
{
    Dense<S> B(n, k);
    const std::vector<long double> v = values(static_cast<std::size_t>(n * k), -1, 1, 7);
    for (Index i = 0; i < B.size(); ++i) {
        B.data()[i] = static_cast<S>(v[static_cast<std::size_t>(i)]);
    }
    return B;
}

long double norm_inf(const LongMatrix& M)
{
    return M.cwiseAbs().rowwise().sum().maxCoeff();
}

// Checks X against the dense solution of A X = B in long double (full
// pivoting): max-norm error within a modest multiple of eps times the
// condition number of A, relative to the solution's size.
template <typename S>
void expect_solves(const Sparse<S>& A, const Dense<S>& B, const Dense<S>& X)
{
    const LongMatrix dense = Dense<S>(A).template cast<long double>();
    const Eigen::FullPivLU<LongMatrix> lu(dense);
    ASSERT_TRUE(lu.isInvertible());
    const LongMatrix expected = lu.solve(B.template cast<long double>());
    const long double condition = norm_inf(dense) * norm_inf(lu.inverse());
    const long double eps = std::numeric_limits<S>::epsilon();
    ASSERT_EQ(X.rows(), B.rows());
    ASSERT_EQ(X.cols(), B.cols());
    const long double error = (X.template cast<long double>() - expected).cwiseAbs().maxCoeff();
    EXPECT_LE(error, 4 * eps * condition * expected.cwiseAbs().maxCoeff())
        << "condition " << condition;
}

template <typename S>
class TridiagonalSolverTest : public ::testing::Test {
};

using Scalars = ::testing::Types<float, double, long double>;
TYPED_TEST_SUITE(TridiagonalSolverTest, Scalars, test_support::ScalarName);

TYPED_TEST(TridiagonalSolverTest, AgreesWithADenseSolveForOneAndSeveralRightHandSides)
{
    using S = TypeParam;
    for (const Band& band : solvable_cases()) {
        SCOPED_TRACE(band.name);
        const Sparse<S> A = sparse<S>(band);
        TridiagonalSolver<S> solver;
        solver.compute(A);
        EXPECT_EQ(solver.info(), Eigen::Success);
        if (solver.info() != Eigen::Success) {
            continue;  // to the other cases
        }
        const Dense<S> B = rhs<S>(A.rows(), 3);
        expect_solves<S>(A, B, solver.solve(B));
        const Eigen::Matrix<S, Eigen::Dynamic, 1> b = B.col(1);
        expect_solves<S>(A, b, solver.solve(b));
    }
}

// Columns solved side by side are solved by the same operations as one at a
// time, so they must agree bit for bit, pivoting or not.
TYPED_TEST(TridiagonalSolverTest, SolvesInPlaceSideBySideAsOneAtATime)
{
    using S = TypeParam;
    using Vector = Eigen::Matrix<S, Eigen::Dynamic, 1>;
    for (const Band& band : solvable_cases()) {
        SCOPED_TRACE(band.name);
        const TridiagonalSolver<S> solver(sparse<S>(band));
        ASSERT_EQ(solver.info(), Eigen::Success);
        const Dense<S> B = rhs<S>(static_cast<Index>(band.on.size()), 5);
        Dense<S> one_at_a_time(B.rows(), B.cols());
        for (Index j = 0; j < B.cols(); ++j) {
            one_at_a_time.col(j) = solver.solve(Vector(B.col(j)));
        }
        Dense<S> X = B;
        auto middle = X.middleCols(1, 3);  // a pair, then one alone
        solver.solveInPlace(middle);
        EXPECT_EQ(X.col(0), B.col(0));  // outside the block: untouched
        EXPECT_EQ(X.middleCols(1, 3), one_at_a_time.middleCols(1, 3));
        EXPECT_EQ(X.col(4), B.col(4));
        Vector g = B.col(0);
        Vector v = B.col(4);
        solver.solveInPlace(g, v);
        EXPECT_EQ(g, one_at_a_time.col(0));
        EXPECT_EQ(v, one_at_a_time.col(4));
    }
}

TYPED_TEST(TridiagonalSolverTest, SolveInPlaceRefusesWhatItCannotWrite)
{
    using S = TypeParam;
    using Vector = Eigen::Matrix<S, Eigen::Dynamic, 1>;
    const Band band{"", {1, 1}, {4, 4, 4}, {1, 1}};
    const TridiagonalSolver<S> solver(sparse<S>(band));
    ASSERT_EQ(solver.info(), Eigen::Success);
    Vector v = Vector::Ones(3);
    Vector short_v = Vector::Ones(2);
    EXPECT_THROW(solver.solveInPlace(v, v), std::invalid_argument);
    EXPECT_EQ(v, Vector::Ones(3));  // refused before it wrote
    EXPECT_THROW(solver.solveInPlace(short_v), std::invalid_argument);
    EXPECT_THROW(solver.solveInPlace(v, short_v), std::invalid_argument);
    // Two views of one vector that share entries but start apart, in either
    // order: each solve would read entries that the other has overwritten.
    Vector w = Vector::Ones(6);
    auto head = w.head(3);
    auto shifted = w.segment(1, 3);
    auto last = w.segment(2, 3);
    EXPECT_THROW(solver.solveInPlace(head, shifted), std::invalid_argument);
    EXPECT_THROW(solver.solveInPlace(shifted, head), std::invalid_argument);
    EXPECT_THROW(solver.solveInPlace(last, head), std::invalid_argument);
    EXPECT_EQ(w, Vector::Ones(6));
    // Views side by side share no entry, and are solved.
    auto tail = w.tail(3);
    solver.solveInPlace(tail, head);
    const Vector one = solver.solve(Vector(Vector::Ones(3)));
    EXPECT_EQ(w.head(3), one);
    EXPECT_EQ(w.tail(3), one);
    Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rows(3, 2);
    EXPECT_THROW(solver.solveInPlace(rows), std::invalid_argument);  // columns strided
}

// What factorize must refuse, and how.
template <typename S>
struct Refusal {
    std::string name;
    Index rows, cols;
    std::vector<Eigen::Triplet<S>> entries;  // added to the tridiagonal of ones
    Eigen::ComputationInfo info;
};

template <typename S>
std::vector<Refusal<S>> refusals()
{
    const S nan = std::numeric_limits<S>::quiet_NaN();
    const S inf = std::numeric_limits<S>::infinity();
    const S huge = std::numeric_limits<S>::max();
    using T = Eigen::Triplet<S>;
    return {
        {"an entry at (0, 2)", 4, 4, {T(0, 2, 1)}, Eigen::InvalidInput},
        {"an entry at (2, 0)", 4, 4, {T(2, 0, 1)}, Eigen::InvalidInput},
        {"an explicit zero at (3, 0)", 4, 4, {T(3, 0, 0)}, Eigen::InvalidInput},
        {"3 x 4", 3, 4, {}, Eigen::InvalidInput},
        {"4 x 3", 4, 3, {}, Eigen::InvalidInput},
        {"a zero row", 4, 4, {T(1, 0, -1), T(1, 1, -1), T(1, 2, -1)}, Eigen::NumericalIssue},
        {"a zero column", 4, 4, {T(1, 2, -1), T(2, 2, -1), T(3, 2, -1)}, Eigen::NumericalIssue},
        {"singular after a swap",
         2,
         2,
         {T(0, 0, 1), T(1, 0, 3), T(1, 1, 1)},
         Eigen::NumericalIssue},
        {"1 x 1 zero", 1, 1, {T(0, 0, -1)}, Eigen::NumericalIssue},
        {"a NaN", 4, 4, {T(2, 2, nan)}, Eigen::NumericalIssue},
        {"an infinity", 4, 4, {T(3, 2, inf)}, Eigen::NumericalIssue},
        {"U overflows", 2, 2, {T(0, 1, huge), T(1, 1, -huge)}, Eigen::NumericalIssue},
    };
}

TYPED_TEST(TridiagonalSolverTest, RefusesWhatItCannotFactoriseAndSolvesToNaN)
{
    using S = TypeParam;
    for (const Refusal<S>& refusal : refusals<S>()) {
        SCOPED_TRACE(refusal.name);
        std::vector<Eigen::Triplet<S>> entries = refusal.entries;
        for (Index i = 0; i < refusal.rows; ++i) {
            for (Index j = std::max<Index>(i - 1, 0); j <= i + 1 && j < refusal.cols; ++j) {
                entries.emplace_back(i, j, S(1));
            }
        }
        Sparse<S> A(refusal.rows, refusal.cols);
        A.setFromTriplets(entries.begin(), entries.end());  // sums the entries at one place
        TridiagonalSolver<S> solver(A);
        EXPECT_EQ(solver.info(), refusal.info);
        const Dense<S> X = solver.solve(rhs<S>(refusal.rows, 2));
        ASSERT_EQ(X.rows(), refusal.rows);
        ASSERT_EQ(X.cols(), 2);
        EXPECT_TRUE(X.array().isNaN().all()) << X;
    }
}

TYPED_TEST(TridiagonalSolverTest, EmptyFixedSizeAndMismatchedRightHandSides)
{
    using S = TypeParam;
    TridiagonalSolver<S> solver;
    EXPECT_EQ(solver.info(), Eigen::InvalidInput);  // nothing factorised yet

    solver.compute(Sparse<S>(0, 0));
    EXPECT_EQ(solver.info(), Eigen::Success);
    EXPECT_EQ(solver.solve(Dense<S>(0, 3)).cols(), 3);

    const Band swap{"", {4}, {0, 0}, {2}};  // [0 2; 4 0]
    solver.compute(sparse<S>(swap));
    ASSERT_EQ(solver.info(), Eigen::Success);
    const Eigen::Matrix<S, 2, 1> x = solver.solve(Eigen::Matrix<S, 2, 1>(2, 8));
    EXPECT_EQ(x, (Eigen::Matrix<S, 2, 1>(2, 1)));  // exact: powers of two
    EXPECT_THROW(solver.solve(Dense<S>(3, 1)), std::invalid_argument);
}

// s [1.5 1; 1 1.5] x = s [1, -1], s half the largest scalar: x = [2, -2],
// but the back substitution's b_1 - U_12 x_2 = 3 s overflows. The second
// column, of moderate size, is solved as it is.
TYPED_TEST(TridiagonalSolverTest, SolvesAFiniteSystemWhoseSubstitutionOverflows)
{
    using S = TypeParam;
    const S s = std::numeric_limits<S>::max() / 2;
    Sparse<S> A(2, 2);
    A.insert(0, 0) = S(1.5) * s;
    A.insert(0, 1) = s;
    A.insert(1, 0) = s;
    A.insert(1, 1) = S(1.5) * s;
    const TridiagonalSolver<S> solver(A);
    ASSERT_EQ(solver.info(), Eigen::Success);
    Dense<S> B(2, 2);
    B << s, 2, -s, -2;
    const Dense<S> X = solver.solve(B);
    const S eps = std::numeric_limits<S>::epsilon();
    EXPECT_NEAR(X(0, 0), 2, 8 * eps) << X;
    EXPECT_NEAR(X(1, 0), -2, 8 * eps) << X;
    // [1.5 1; 1 1.5] x = [2, -2] / s: x = [4, -4] / s.
    EXPECT_NEAR(X(0, 1) * s, 4, 8 * eps) << X;
    EXPECT_NEAR(X(1, 1) * s, -4, 8 * eps) << X;
}

TYPED_TEST(TridiagonalSolverTest, SolvesAfterTheMatrixIsOverwrittenAndDestroyed)
{
    using S = TypeParam;
    const Band band = solvable_cases()[2];
    auto A = std::make_unique<Sparse<S>>(sparse<S>(band));
    const Sparse<S> copy = *A;
    TridiagonalSolver<S> solver(*A);
    ASSERT_EQ(solver.info(), Eigen::Success);
    std::fill(A->valuePtr(), A->valuePtr() + A->nonZeros(), std::numeric_limits<S>::quiet_NaN());
    A.reset();
    const Dense<S> B = rhs<S>(copy.rows(), 2);
    expect_solves<S>(copy, B, solver.solve(B));
}

// An uncompressed matrix whose free room holds entries off the band: they
// are not part of the matrix and must not be read.
TYPED_TEST(TridiagonalSolverTest, ReadsAnUncompressedMatrixWithoutItsFreeRoom)
{
    using S = TypeParam;
    const Sparse<S> compressed = sparse<S>(solvable_cases()[2]);
    const Index n = compressed.rows();
    Sparse<S> A(n, n);
    A.reserve(Eigen::VectorXi::Constant(n, 5));
    for (Index j = 0; j < n; ++j) {
        for (typename Sparse<S>::InnerIterator it(compressed, j); it; ++it) {
            A.insert(it.row(), j) = it.value();
        }
    }
    ASSERT_FALSE(A.isCompressed());
    for (Index j = 0; j < n; ++j) {
        for (int p = A.outerIndexPtr()[j] + A.innerNonZeroPtr()[j]; p < A.outerIndexPtr()[j + 1];
             ++p) {
            A.innerIndexPtr()[p] = static_cast<int>((j + n / 2) % n);
            A.valuePtr()[p] = std::numeric_limits<S>::quiet_NaN();
        }
    }
    TridiagonalSolver<S> solver(A);
    ASSERT_EQ(solver.info(), Eigen::Success);
    const Dense<S> B = rhs<S>(n, 2);
    expect_solves<S>(compressed, B, solver.solve(B));
}

// One solver, refactorised with matrices of one pattern: one that swaps rows
// at every step (filling U's second superdiagonal), one that never does, and
// a failure between them. Nothing of a previous factorisation may linger.
class RefactorizeTest : public ::testing::Test {
protected:
    static constexpr std::size_t n = 12;
    RefactorizeTest()
        : swaps(sparse<double>(
              {"", values(n - 1, 2, 3, 8), values(n, -1, 1, 9), values(n - 1, -1, 1, 10)})),
          keeps(sparse<double>(
              {"", values(n - 1, -1, 1, 11), values(n, 3, 4, 12), values(n - 1, -1, 1, 13)})),
          B(rhs<double>(n, 2))
    {
    }

    Sparse<double> swaps, keeps;
    Dense<double> B;
    TridiagonalSolver<double> solver;
};

TEST_F(RefactorizeTest, EachFactorisationStandsOnItsOwn)
{
    for (const Sparse<double>* A : {&swaps, &keeps, &swaps, &keeps}) {
        solver.factorize(*A);
        ASSERT_EQ(solver.info(), Eigen::Success);
        expect_solves<double>(*A, B, solver.solve(B));
    }
    Sparse<double> broken = keeps;
    broken.coeffRef(5, 5) = std::numeric_limits<double>::quiet_NaN();
    solver.factorize(broken);
    EXPECT_EQ(solver.info(), Eigen::NumericalIssue);
    solver.factorize(swaps);
    ASSERT_EQ(solver.info(), Eigen::Success);
    expect_solves<double>(swaps, B, solver.solve(B));
}

TEST_F(RefactorizeTest, RefactorisingAtTheSameSizeAllocatesNothing)
{
    solver.factorize(keeps);
    const std::size_t before = allocation_count::calls();
    solver.factorize(swaps);
    EXPECT_EQ(allocation_count::calls(), before);
    ASSERT_EQ(solver.info(), Eigen::Success);
    expect_solves<double>(swaps, B, solver.solve(B));
}

// The storage that the factorisation reads: Eigen's compressed band, read in
// place; the same matrix uncompressed, with room to spare; and compressed
// without the entries that are exact zeros, so that the band is not full.
enum class Storage { band, uncompressed, pruned };

template <typename S>
Sparse<S> stored(const Band& band, Storage storage)
{
    Sparse<S> A = sparse<S>(band);
    if (storage == Storage::uncompressed) {
        A.reserve(Eigen::VectorXi::Constant(A.cols(), 2));
    } else if (storage == Storage::pruned) {
        A.prune(S(0), S(0));
    }
    return A;
}

// Random bands of sizes 1 to 300 that pivot at about every other step, at
// every step, or never, with entries of magnitudes over 2^-20 to 2^20 and,
// in some, exact zeros (which pruning leaves out) and zero pivots.
Band random_band(unsigned seed)
{
    std::mt19937 generator(seed);
    const std::size_t sizes[] = {1, 2, 3, 4, 7, 31, 300};
    const std::size_t n = sizes[generator() % 7];
    const std::size_t m = n > 0 ? n - 1 : 0;
    const unsigned kind = generator() % 4;
    Band band{"seed " + std::to_string(seed), signed_values(m, 0.5L, 2, seed),
              signed_values(n, 0.5L, 2, seed + 1), signed_values(m, 0.5L, 2, seed + 2)};
    if (kind == 1) {  // every step pivots
        for (auto& v : band.below) {
            v *= 8;
        }
    } else if (kind == 2) {  // none does
        for (auto& v : band.on) {
            v *= 8;
        }
    } else if (kind == 3) {  // wide magnitudes, and zeros
        for (auto* diagonal : {&band.below, &band.on, &band.above}) {
            for (auto& v : *diagonal) {
                const unsigned r = generator();
                v = r % 7 == 0 ? 0 : std::ldexp(v, int(r % 41) - 20);
            }
        }
    }
    return band;
}

// Entry for entry the same value and sign (so that -0 is not 0), or both
// NaN: bit for bit but for a NaN's payload, and for long double's padding,
// which a byte comparison would read.
template <typename S>
bool same_bits(const S* a, const S* b, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const bool same = a[i] == b[i] ? std::signbit(a[i]) == std::signbit(b[i])
                                       : std::isnan(a[i]) && std::isnan(b[i]);
        if (!same) {
            return false;
        }
    }
    return true;
}

// The factorisation read in place, or fused with a solve, against the
// reference's band copy, elimination and substitution: the same outcome,
// factors and solutions, bit for bit, for every storage, one solver
// refactorised throughout so that nothing lingers from a previous matrix.
TYPED_TEST(TridiagonalSolverTest, FactorsAndSolutionsAreTheReferenceBitForBit)
{
    using S = TypeParam;
    using Vector = Eigen::Matrix<S, Eigen::Dynamic, 1>;
    TridiagonalSolver<S> solver;
    nonlinear_iterations::detail::TridiagonalLU<S> lu;
    int pivoting = 0;
    for (unsigned seed = 0; seed < 400; ++seed) {
        const Band band = random_band(seed);
        for (const Storage storage : {Storage::band, Storage::uncompressed, Storage::pruned}) {
            SCOPED_TRACE(band.name + ", storage " + std::to_string(int(storage)));
            const Sparse<S> A = stored<S>(band, storage);
            const auto n = static_cast<std::size_t>(A.rows());
            test_support::reference_tridiagonal::ReferenceLU<S> reference;
            Eigen::ComputationInfo expected = reference.read(A);
            if (expected == Eigen::Success) {
                expected = reference.eliminate();
            }
            ASSERT_EQ(lu.factorize(A), expected);
            const Dense<S> B = rhs<S>(A.rows(), 2);
            Vector fused = solver.factorizeAndSolve(A, Vector(B.col(0)));
            ASSERT_EQ(solver.info(), expected);
            if (expected != Eigen::Success) {
                EXPECT_TRUE(fused.array().isNaN().all());
                continue;
            }
            pivoting += std::count(reference.swapped.begin(), reference.swapped.end(), 1);
            EXPECT_TRUE(same_bits(lu.d.data(), reference.d.data(), n));
            EXPECT_TRUE(same_bits(lu.dl.data(), reference.dl.data(), lu.dl.size()));
            EXPECT_TRUE(same_bits(lu.du.data(), reference.du.data(), lu.du.size()));
            EXPECT_TRUE(same_bits(lu.du2.data(), reference.du2.data(), lu.du2.size()));
            EXPECT_EQ(lu.swapped, reference.swapped);

            Dense<S> X = B;
            S* const columns[2] = {X.col(0).data(), X.col(1).data()};
            for (S* column : columns) {
                S* const one[1] = {column};
                reference.template substitute<1>(one);
            }
            EXPECT_TRUE(same_bits(fused.data(), X.col(0).data(), n));
            const Vector solved = solver.solve(Vector(B.col(0)));
            EXPECT_TRUE(same_bits(solved.data(), X.col(0).data(), n));
            Vector g = B.col(0);
            Vector v = B.col(1);
            solver.solveInPlace(g, v);
            EXPECT_TRUE(same_bits(g.data(), X.col(0).data(), n));
            EXPECT_TRUE(same_bits(v.data(), X.col(1).data(), n));
        }
    }
    EXPECT_GT(pivoting, 10000);  // the cases interchange rows, and often
}

// The fused solve rescues an overflowing substitution as solve does, and
// refuses a right-hand side of the wrong size, leaving the factors as they
// were.
TYPED_TEST(TridiagonalSolverTest, FactorizeAndSolveRescuesAndRefusesAsSolveDoes)
{
    using S = TypeParam;
    using Vector = Eigen::Matrix<S, Eigen::Dynamic, 1>;
    const S s = std::numeric_limits<S>::max() / 2;
    const Band band{"", {1}, {1.5L, 1.5L}, {1}};
    const Sparse<S> A = S(s) * sparse<S>(band);
    const Vector b = s * Vector::LinSpaced(2, 1, -1);
    TridiagonalSolver<S> solver;
    const Vector x = solver.factorizeAndSolve(A, b);
    ASSERT_EQ(solver.info(), Eigen::Success);
    const S eps = std::numeric_limits<S>::epsilon();
    EXPECT_NEAR(x(0), 2, 8 * eps) << x;  // [1.5 1; 1 1.5] [2, -2] = [1, -1]
    EXPECT_NEAR(x(1), -2, 8 * eps) << x;
    EXPECT_EQ(x, solver.solve(b));
    EXPECT_THROW(solver.factorizeAndSolve(A, Vector::Ones(3)), std::invalid_argument);
    EXPECT_EQ(solver.rows(), 2);
    EXPECT_EQ(solver.info(), Eigen::Success);
    EXPECT_EQ(x, solver.solve(b));
}

// A kept solver's pattern check, recorded from a full band (kept as that
// fact) or from any other pattern (kept as copies): it matches exactly the
// matrices of the recorded pattern, whatever their values.
struct PatternCase {
    const char* name;
    int n_recorded;
    std::vector<std::pair<int, int>> recorded;
    int n_given;
    std::vector<std::pair<int, int>> given;
    bool matches;
};

Sparse<double> pattern(int n, const std::vector<std::pair<int, int>>& entries)
{
    std::vector<Eigen::Triplet<double>> triplets;
    for (const auto& [row, col] : entries) {
        triplets.emplace_back(row, col, 1.0 + row + 2 * col);
    }
    Sparse<double> M(n, n);
    M.setFromTriplets(triplets.begin(), triplets.end());
    return M;
}

std::vector<std::pair<int, int>> band_entries(int n)
{
    std::vector<std::pair<int, int>> entries;
    for (int i = 0; i < n; ++i) {
        for (int j = std::max(0, i - 1); j <= std::min(n - 1, i + 1); ++j) {
            entries.emplace_back(i, j);
        }
    }
    return entries;
}

TEST(AnalysedPattern, MatchesExactlyTheRecordedPattern)
{
    std::vector<std::pair<int, int>> moved = band_entries(5);  // (1, 0) moved to (0, 2)
    moved.erase(std::find(moved.begin(), moved.end(), std::pair<int, int>(1, 0)));
    moved.emplace_back(0, 2);
    std::vector<std::pair<int, int>> short_band = band_entries(5);
    short_band.pop_back();
    const std::vector<std::pair<int, int>> diagonal = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}};
    std::vector<std::pair<int, int>> shifted = diagonal;  // one entry in another row
    shifted[2] = {3, 2};
    const std::vector<PatternCase> cases = {
        {"the same band", 5, band_entries(5), 5, band_entries(5), true},
        {"a band of a row more", 5, band_entries(5), 6, band_entries(6), false},
        {"the band without an entry", 5, band_entries(5), 5, short_band, false},
        {"an entry of the band moved off it", 5, band_entries(5), 5, moved, false},
        {"the band recorded, a moved entry given", 5, moved, 5, band_entries(5), false},
        {"the same moved entry", 5, moved, 5, moved, true},
        {"a diagonal, the same", 5, diagonal, 5, diagonal, true},
        {"a diagonal, one entry in another row", 5, diagonal, 5, shifted, false},
        {"n = 1, the same", 1, band_entries(1), 1, band_entries(1), true},
    };
    for (const PatternCase& c : cases) {
        SCOPED_TRACE(c.name);
        nonlinear_iterations::detail::AnalysedPattern<Sparse<double>> analysed;
        const Sparse<double> recorded = pattern(c.n_recorded, c.recorded);
        EXPECT_FALSE(analysed.matches(recorded));  // nothing recorded yet
        analysed.record(recorded);
        EXPECT_TRUE(analysed.matches(recorded));
        EXPECT_EQ(analysed.matches(pattern(c.n_given, c.given)), c.matches);
        analysed.forget();
        EXPECT_FALSE(analysed.matches(recorded));
    }
}

}  // namespace
