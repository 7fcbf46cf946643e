// SPDX-License-Identifier: MIT
// with_solver: other solvers than the default, the analysis kept for a
// solve, the matrix factorised as it stands, composition with other
// wrappers. Expected solutions come from dense LU solves, never from the
// sparse solvers under test.
#include <nonlinear_iterations/nonlinear_iteration.hpp>
#include <nonlinear_iterations/tridiagonal_problem.hpp>
#include <nonlinear_iterations/tridiagonal_solver.hpp>

#include "reference.hpp"
#include "support/problems.hpp"

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseLU>
#include <Eigen/SparseQR>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

template <typename Scalar>
using Sparse = Eigen::SparseMatrix<Scalar>;
template <typename Scalar>
using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
template <typename Scalar>
using Dense = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
using LDLT = Eigen::SimplicialLDLT<Sparse<double>>;

// The solution of (B + ||x|| I) x = b for a symmetric B with eigenvalues
// >= 1, found densely in long double. ||(B + s I)^{-1} b|| decreases in s
// and is at most ||b|| / (1 + s), so ||x|| = s has one root in [0, ||b||].
Vector<long double> exact_solution(const Dense<long double>& B, const Vector<long double>& b)
{
    const auto n = B.rows();
    const auto solve = [&](long double s) -> Vector<long double> {
        return (B + s * Dense<long double>::Identity(n, n)).partialPivLu().solve(b);
    };
    long double lo = 0, hi = std::sqrt(b.squaredNorm());
    for (int k = 0; k < 200; ++k) {
        const long double mid = (lo + hi) / 2;
        (std::sqrt(solve(mid).squaredNorm()) > mid ? lo : hi) = mid;
    }
    return solve((lo + hi) / 2);
}

// B: the path Laplacian of n nodes plus `shift` on the diagonal (shift 3
// and no Laplacian diagonal is the programs' T0 + 3I), or the Laplacian of a
// rows x cols grid plus I, whose entries reach `cols` beyond the diagonal.
template <typename Scalar>
Sparse<Scalar> grid_laplacian_plus_identity(int rows, int cols)
{
    std::vector<Eigen::Triplet<Scalar>> entries;
    const auto node = [cols](int r, int c) { return r * cols + c; };
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            Scalar degree = 1;
            for (const auto& [dr, dc] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
                if (r + dr >= 0 && r + dr < rows && c + dc >= 0 && c + dc < cols) {
                    entries.emplace_back(node(r, c), node(r + dr, c + dc), Scalar(-1));
                    degree += 1;
                }
            }
            entries.emplace_back(node(r, c), node(r, c), degree);
        }
    }
    Sparse<Scalar> B(rows * cols, rows * cols);
    B.setFromTriplets(entries.begin(), entries.end());
    return B;
}

// x -> B + ||x|| I, by value, built afresh.
template <typename Scalar>
struct ByValue {
    Sparse<Scalar> operator()(const Vector<Scalar>& x) const
    {
        Sparse<Scalar> I(B.rows(), B.cols());
        I.setIdentity();
        return B + x.norm() * I;
    }
    Sparse<Scalar> B;
};

// x -> B + ||x|| I in one compressed matrix whose diagonal is rewritten in
// place, returned by const reference: the pattern stays, nothing is built.
template <typename Scalar>
class InPlace {
public:
    explicit InPlace(const Sparse<Scalar>& B) : B_(B), M_(B)
    {
        M_.makeCompressed();
        for (Eigen::Index j = 0; j < M_.outerSize(); ++j) {
            diagonal_.push_back(&M_.coeffRef(j, j));
        }
    }
    const Sparse<Scalar>& operator()(const Vector<Scalar>& x) const
    {
        for (Eigen::Index j = 0; j < M_.outerSize(); ++j) {
            *diagonal_[std::size_t(j)] = B_.coeff(j, j) + x.norm();
        }
        return M_;
    }
    const Sparse<Scalar>& matrix() const { return M_; }

private:
    Sparse<Scalar> B_;
    mutable Sparse<Scalar> M_;
    std::vector<Scalar*> diagonal_;
};

Vector<double> smooth_rhs(Eigen::Index n)
{
    Vector<double> b(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        b(i) = std::sin(1.0 + double(i)) + 0.5;
    }
    return b;
}

enum class Method { fixed_point, newton_dense, newton_implicit };

template <typename Functor, typename Scalar>
nli::IterationResult<Vector<Scalar>> solve(Method method, const Functor& A, const Vector<Scalar>& b,
                                           nli::SolveOptions options)
{
    if (method == Method::fixed_point) {
        return nli::fixed_point_solve(A, b, options);
    }
    options.outer_product =
        method == Method::newton_dense ? nli::OuterProduct::dense : nli::OuterProduct::implicit;
    return nli::newton_solve(A, b, options);
}

const char* name(Method method)
{
    return method == Method::fixed_point    ? "fixed point"
           : method == Method::newton_dense ? "Newton, dense"
                                            : "Newton, implicit";
}

// ---------------------------------------------------------------------------
// Every solver reaches the default's solution, and the exact one.

template <typename Solver>
class EverySolver : public ::testing::Test {
};

using Solvers = ::testing::Types<Eigen::SparseLU<Sparse<double>, Eigen::NaturalOrdering<int>>, LDLT,
                                 Eigen::SimplicialLLT<Sparse<double>>,
                                 Eigen::SparseQR<Sparse<double>, Eigen::COLAMDOrdering<int>>>;
// Names the typed tests by the solver.
struct SolverName {
    template <typename S>
    static std::string GetName(int)
    {
        return std::is_same<S, LDLT>::value                                   ? "SimplicialLDLT"
               : std::is_same<S, Eigen::SimplicialLLT<Sparse<double>>>::value ? "SimplicialLLT"
               : std::is_same<S, Eigen::SparseQR<Sparse<double>, Eigen::COLAMDOrdering<int>>>::value
                   ? "SparseQR"
                   : "SparseLU_natural";
    }
};
TYPED_TEST_SUITE(EverySolver, Solvers, SolverName);

TYPED_TEST(EverySolver, ReachesTheDefaultsSolution)
{
    Sparse<double> T(9, 9);
    nli::insert_tridiagonal_pattern(T);  // uncompressed, by reference
    const nli::TridiagonalShift tridiagonal(T, 9);
    const Sparse<double> grid = grid_laplacian_plus_identity<double>(3, 4);
    const ByValue<double> by_value{grid};
    const InPlace<double> in_place(grid);
    nli::SolveOptions options;
    options.atol = 0;
    options.rtol = 1e-12;

    const auto check = [&](const char* problem, const auto& A, const Dense<long double>& B) {
        const Vector<double> b = smooth_rhs(B.rows());
        const Vector<long double> exact = exact_solution(B, b.cast<long double>());
        for (const Method method :
             {Method::fixed_point, Method::newton_dense, Method::newton_implicit}) {
            for (const nli::Analysis analysis : {nli::Analysis::every_step, nli::Analysis::once}) {
                SCOPED_TRACE(std::string(problem) + ", " + name(method) +
                             (analysis == nli::Analysis::once ? ", once" : ", every step"));
                const auto expected = solve(method, A, b, options);
                const auto result =
                    solve(method, nli::with_solver<TypeParam>(std::cref(A), analysis), b, options);
                ASSERT_TRUE(expected.converged());
                ASSERT_TRUE(result.converged()) << nli::to_string(result.stopped_by);
                const double size = result.solution.norm();
                EXPECT_LE((result.solution - expected.solution).norm(), 1e-10 * size);
                EXPECT_LE(
                    double(std::sqrt(
                        (result.solution.template cast<long double>() - exact).squaredNorm())),
                    1e-10 * size);
            }
        }
    };
    check("tridiagonal", tridiagonal, reference::dense_shifted<long double>(9, 0));
    Dense<long double> B = Dense<double>(grid).cast<long double>();
    check("grid, by value", by_value, B);
    check("grid, in place", in_place, B);
}

// ---------------------------------------------------------------------------
// float, double and long double, with SimplicialLDLT kept for the solve.

template <typename Scalar>
class EveryScalar : public ::testing::Test {
};

using Scalars = ::testing::Types<float, double, long double>;
TYPED_TEST_SUITE(EveryScalar, Scalars, test_support::ScalarName);

TYPED_TEST(EveryScalar, SimplicialLDLTReachesTheExactSolution)
{
    using Scalar = TypeParam;
    using Solver = Eigen::SimplicialLDLT<Sparse<Scalar>>;
    const Sparse<Scalar> grid = grid_laplacian_plus_identity<Scalar>(4, 3);
    const InPlace<Scalar> A(grid);
    const Vector<Scalar> b = smooth_rhs(grid.rows()).template cast<Scalar>();
    const Vector<long double> exact = exact_solution(
        Dense<Scalar>(grid).template cast<long double>(), b.template cast<long double>());
    const long double eps = std::numeric_limits<Scalar>::epsilon();
    nli::SolveOptions options;
    options.atol = 0;
    options.rtol = double(100 * eps);
    for (const Method method : {Method::fixed_point, Method::newton_implicit}) {
        SCOPED_TRACE(name(method));
        const auto result =
            solve(method, nli::with_solver<Solver>(std::cref(A), nli::Analysis::once), b, options);
        ASSERT_TRUE(result.converged()) << nli::to_string(result.stopped_by);
        const long double error =
            std::sqrt((result.solution.template cast<long double>() - exact).squaredNorm());
        EXPECT_LE(error, 1000 * eps * std::sqrt(exact.squaredNorm()));
    }
}

// TridiagonalSolver on the path Laplacian plus (1 + ||x||) I, rewritten in
// place, for every scalar and both methods, once and every step.
TYPED_TEST(EveryScalar, TridiagonalSolverReachesTheExactSolution)
{
    using Scalar = TypeParam;
    constexpr int n = 12;
    Dense<Scalar> B = 3 * Dense<Scalar>::Identity(n, n);
    for (int i = 0; i + 1 < n; ++i) {
        B(i, i + 1) = B(i + 1, i) = -1;
    }
    B(0, 0) = B(n - 1, n - 1) = 2;
    const InPlace<Scalar> A(Sparse<Scalar>(B.sparseView()));
    const Vector<Scalar> b = smooth_rhs(n).template cast<Scalar>();
    const Vector<long double> exact =
        exact_solution(B.template cast<long double>(), b.template cast<long double>());
    const long double eps = std::numeric_limits<Scalar>::epsilon();
    nli::SolveOptions options;
    options.atol = 0;
    options.rtol = double(100 * eps);
    for (const Method method :
         {Method::fixed_point, Method::newton_dense, Method::newton_implicit}) {
        for (const nli::Analysis analysis : {nli::Analysis::every_step, nli::Analysis::once}) {
            SCOPED_TRACE(name(method));
            const auto result = solve(
                method, nli::with_solver<nli::TridiagonalSolver<Scalar>>(std::cref(A), analysis), b,
                options);
            ASSERT_TRUE(result.converged()) << nli::to_string(result.stopped_by);
            const long double error =
                std::sqrt((result.solution.template cast<long double>() - exact).squaredNorm());
            EXPECT_LE(error, 1000 * eps * std::sqrt(exact.squaredNorm()));
        }
    }
}

// ---------------------------------------------------------------------------
// What the steps ask of the solver: SimplicialLDLT counting its analyses and
// factorisations, and checking the matrices it is given.

struct Record {
    int analyses = 0;
    int factorizations = 0;
    const void* last_factorized = nullptr;
    bool all_compressed = true;
};
Record record;

class RecordingLDLT : public LDLT {
public:
    void analyzePattern(const MatrixType& M)
    {
        ++record.analyses;
        LDLT::analyzePattern(M);
    }
    void factorize(const MatrixType& M)
    {
        ++record.factorizations;
        record.last_factorized = &M;
        record.all_compressed = record.all_compressed && M.isCompressed();
        LDLT::factorize(M);
    }
};

// The 4 x 4 system B_k + ||x|| I whose pattern changes after `change_at`
// calls: B_1 couples 0-1 and 2-3, B_2 couples 0-3 and 1-2, so the two
// patterns have the same size and the same outer index array, and differ
// in their inner indices only.
class ChangingPattern {
public:
    explicit ChangingPattern(int change_at) : change_at_(change_at) {}
    Sparse<double> operator()(const Vector<double>& x) const
    {
        return ByValue<double>{calls_++ < change_at_ ? first() : second()}(x);
    }
    static Sparse<double> coupled(int a, int b, int c, int d)
    {
        Dense<double> B = 3 * Dense<double>::Identity(4, 4);
        B(a, b) = B(b, a) = B(c, d) = B(d, c) = -1;
        return B.sparseView();
    }
    static Sparse<double> first() { return coupled(0, 1, 2, 3); }
    static Sparse<double> second() { return coupled(0, 3, 1, 2); }

private:
    int change_at_;
    mutable int calls_ = 0;
};

struct AnalysisCase {
    const char* name;
    nli::Analysis analysis;
    int change_at;                  // calls of A before its pattern changes
    bool driver;                    // fixed_point_method rather than fixed_point_solve
    int analyses;                   // expected; 0 for one a step
    double residual_tolerance = 0;  // > 0: the solve calls A through its kept matrix
};

class AnalysisTest : public ::testing::TestWithParam<AnalysisCase> {};

TEST_P(AnalysisTest, AnalysesOnceAPattern)
{
    const AnalysisCase& c = GetParam();
    record = Record{};
    const ChangingPattern A(c.change_at);
    const auto wrapped = nli::with_solver<RecordingLDLT>(std::cref(A), c.analysis);
    const Vector<double> b = smooth_rhs(4);
    if (c.driver) {
        std::ostringstream out;
        nli::fixed_point_method(wrapped, b, 0.0, 1e-12, 100, out);
    } else {
        nli::SolveOptions options;
        options.atol = 0;
        options.rtol = 1e-12;
        options.residual_tolerance = c.residual_tolerance;
        const auto result = nli::fixed_point_solve(wrapped, b, options);
        ASSERT_TRUE(result.converged());
        // the last pattern's solution: a stale analysis would not reach it
        const Dense<long double> B = Dense<double>(ChangingPattern::second()).cast<long double>();
        const Vector<long double> exact = exact_solution(B, b.cast<long double>());
        EXPECT_LE(double(std::sqrt((result.solution.cast<long double>() - exact).squaredNorm())),
                  1e-10 * result.solution.norm());
        EXPECT_EQ(record.factorizations, result.steps);
    }
    ASSERT_GT(record.factorizations, c.change_at + 1);
    EXPECT_EQ(record.analyses, c.analyses == 0 ? record.factorizations : c.analyses);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, AnalysisTest,
    ::testing::Values(AnalysisCase{"EveryStep", nli::Analysis::every_step, 0, false, 0},
                      AnalysisCase{"OnceFixedPattern", nli::Analysis::once, 0, false, 1},
                      AnalysisCase{"OnceChangingPattern", nli::Analysis::once, 3, false, 2},
                      AnalysisCase{"OnceWithResidualTest", nli::Analysis::once, 0, false, 1, 1e-14},
                      AnalysisCase{"OnceChangingPatternWithResidualTest", nli::Analysis::once, 3,
                                   false, 2, 1e-14},
                      AnalysisCase{"DriverOnceFixedPattern", nli::Analysis::once, 0, true, 1},
                      AnalysisCase{"DriverOnceChangingPattern", nli::Analysis::once, 3, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A matrix that is ready is factorised as it stands; any other is copied
// and compressed, and the functor's own matrix is left as it was.

TEST(ReadyMatrix, IsFactorisedWithoutACopy)
{
    const Sparse<double> grid = grid_laplacian_plus_identity<double>(3, 3);
    const InPlace<double> compressed(grid);
    Sparse<double> T(9, 9);
    nli::insert_tridiagonal_pattern(T);
    const nli::TridiagonalShift uncompressed(T, 9);
    struct RowMajor {
        Eigen::SparseMatrix<double, Eigen::RowMajor> operator()(const Vector<double>& x) const
        {
            return ByValue<double>{B}(x);
        }
        Sparse<double> B;
    };
    struct Uncompressed {  // returned by value, left uncompressed by insert
        Sparse<double> operator()(const Vector<double>& x) const
        {
            Sparse<double> M = ByValue<double>{B}(x);
            M.uncompress();
            return M;
        }
        Sparse<double> B;
    };

    // own: the functor's own matrix, where it has one; as_it_stands: whether
    // that is the matrix factorised.
    const auto check = [](const char* name, const auto& A, const Dense<double>& B, const void* own,
                          bool as_it_stands) {
        SCOPED_TRACE(name);
        record = Record{};
        const Vector<double> b = smooth_rhs(B.rows());
        const auto result = nli::newton_solve(nli::with_solver<RecordingLDLT>(std::cref(A)), b,
                                              nli::SolveOptions{});
        ASSERT_TRUE(result.converged());
        EXPECT_TRUE(record.all_compressed);
        if (own != nullptr) {
            EXPECT_EQ(record.last_factorized == own, as_it_stands);
        }
        const Vector<long double> exact =
            exact_solution(B.cast<long double>(), b.cast<long double>());
        EXPECT_LE(
            double(std::sqrt((result.solution.template cast<long double>() - exact).squaredNorm())),
            1e-10 * result.solution.norm());
    };
    check("const reference, compressed", compressed, Dense<double>(grid), &compressed.matrix(),
          true);
    check("reference, uncompressed", uncompressed, reference::dense_shifted(9, 0.0), &T, false);
    EXPECT_FALSE(T.isCompressed());
    check("row-major, by value", RowMajor{grid}, Dense<double>(grid), nullptr, false);
    check("uncompressed, by value", Uncompressed{grid}, Dense<double>(grid), nullptr, false);
}

// ---------------------------------------------------------------------------
// A failed factorisation ends the solve, kept solver or not.

TEST(FailedFactorization, EndsTheSolve)
{
    struct Singular {  // [1 1; 1 1]: LDLT meets a zero pivot
        Sparse<double> operator()(const Vector<double>&) const
        {
            return Dense<double>::Ones(2, 2).sparseView();
        }
    };
    const Vector<double> b = Vector<double>::Ones(2);
    for (const Method method : {Method::fixed_point, Method::newton_dense}) {
        for (const nli::Analysis analysis : {nli::Analysis::every_step, nli::Analysis::once}) {
            SCOPED_TRACE(name(method));
            const auto result =
                solve(method, nli::with_solver<LDLT>(Singular{}, analysis), b, nli::SolveOptions{});
            EXPECT_EQ(result.stopped_by, nli::StopReason::factorization_failed);
            EXPECT_EQ(result.steps, 1);
            EXPECT_EQ(result.solution, b);  // the start, the last finite iterate
        }
    }
    // The driver carries on, and its kept solver analyses afresh each time.
    std::ostringstream out;
    nli::newton_method(nli::with_solver<LDLT>(Singular{}, nli::Analysis::once), b, 1e-13, 1e-11, 3,
                       out);
    EXPECT_NE(out.str().find("[Step 2] Error: nan"), std::string::npos) << out.str();
}

// TridiagonalSolver has no analysis to redo, so a kept solver never
// compares patterns: after three calls B loses the coupling of rows 1 and
// 2, a band that is no longer stored in full, and is factorised as it
// stands.
TEST(TridiagonalSolverSteps, AKeptSolverFollowsAChangingBand)
{
    const auto band = [](bool coupled) {
        Dense<double> B = 3 * Dense<double>::Identity(4, 4);
        for (int i = 0; i < 3; ++i) {
            B(i, i + 1) = B(i + 1, i) = (i == 1 && !coupled) ? 0.0 : -1.0;
        }
        return B;
    };
    const Sparse<double> first = band(true).sparseView();
    const Sparse<double> second = band(false).sparseView();
    ASSERT_EQ(second.nonZeros(), 8);
    int calls = 0;
    const auto A = [&](const Vector<double>& x) -> Sparse<double> {
        return ByValue<double>{calls++ < 3 ? first : second}(x);
    };
    const Vector<double> b = smooth_rhs(4);
    nli::SolveOptions options;
    options.atol = 0;
    options.rtol = 1e-12;
    const auto result = nli::fixed_point_solve(
        nli::with_solver<nli::TridiagonalSolver<double>>(std::cref(A), nli::Analysis::once), b,
        options);
    ASSERT_TRUE(result.converged());
    ASSERT_GT(calls, 4);
    const Vector<long double> exact =
        exact_solution(band(false).cast<long double>(), b.cast<long double>());
    EXPECT_LE(double(std::sqrt((result.solution.cast<long double>() - exact).squaredNorm())),
              1e-10 * result.solution.norm());
}

// ---------------------------------------------------------------------------
// TridiagonalSolver on the programs' kind of problem: T0 + (3 + ||x||) I from
// the programs' own functor (by reference, uncompressed) and L + (1 + ||x||) I
// rewritten in place (by const reference, compressed), for every method and
// both analyses, from the programs' right-hand side and tolerances.

TEST(TridiagonalSolverSteps, BothMethodsReachTheDefaultsSolution)
{
    using Tridiagonal = nli::TridiagonalSolver<double>;
    constexpr int n = 100;
    Sparse<double> T(n, n);
    nli::insert_tridiagonal_pattern(T);
    const nli::TridiagonalShift program(T, n);
    Dense<double> laplacian = 2 * Dense<double>::Identity(n, n);
    for (int i = 0; i + 1 < n; ++i) {
        laplacian(i, i + 1) = laplacian(i + 1, i) = -1;
    }
    const Dense<double> B = laplacian + Dense<double>::Identity(n, n);  // + (3 + ||x||) I
    const InPlace<double> in_place(Sparse<double>(B.sparseView()));
    const Vector<double> b = reference::program_rhs(n);

    const auto check = [&](const char* problem, const auto& A, const Dense<long double>& B) {
        const Vector<long double> exact = exact_solution(B, b.cast<long double>());
        for (const Method method :
             {Method::fixed_point, Method::newton_dense, Method::newton_implicit}) {
            for (const nli::Analysis analysis : {nli::Analysis::every_step, nli::Analysis::once}) {
                SCOPED_TRACE(std::string(problem) + ", " + name(method) +
                             (analysis == nli::Analysis::once ? ", once" : ", every step"));
                const auto expected = solve(method, A, b, nli::SolveOptions{});
                const auto result =
                    solve(method, nli::with_solver<Tridiagonal>(std::cref(A), analysis), b,
                          nli::SolveOptions{});
                ASSERT_TRUE(expected.converged());
                ASSERT_TRUE(result.converged()) << nli::to_string(result.stopped_by);
                // Both stop on the same tolerances, within a few steps of each other.
                EXPECT_LE(std::abs(result.steps - expected.steps), 1);
                const double size = result.solution.norm();
                EXPECT_LE((result.solution - expected.solution).norm(), 1e-9 * size);
                EXPECT_LE(
                    double(std::sqrt(
                        (result.solution.template cast<long double>() - exact).squaredNorm())),
                    1e-9 * size);
            }
        }
    };
    check("program's functor", program, reference::dense_shifted<long double>(n, 0));
    check("Laplacian in place", in_place, B.cast<long double>());
}

// TridiagonalSolver with Eigen's interface alone, without solveInPlace, so
// that Newton's step solves for b and x one after the other.
struct OneAtATime {
    using MatrixType = nli::TridiagonalSolver<double>::MatrixType;
    void analyzePattern(const MatrixType& A) { solver.analyzePattern(A); }
    void factorize(const MatrixType& A) { solver.factorize(A); }
    Eigen::ComputationInfo info() const { return solver.info(); }
    template <typename Rhs>
    Dense<double> solve(const Eigen::MatrixBase<Rhs>& B) const
    {
        return solver.solve(B);
    }
    nli::TridiagonalSolver<double> solver;
};

// A(x) = 3 I with -1 beside the diagonal, n = 8, by reference: a b near
// the top of the range overflows in its forward sweep, while A^{-1} b is
// finite, so the solves rescale it. b is of size 1, 1e300 or 1e308, and only
// the last overflows.
class TridiagonalSolverOverflow : public ::testing::Test {
protected:
    static constexpr int n = 8;
    static constexpr double sizes[] = {1.0, 1e300, 1e308};

    TridiagonalSolverOverflow() : M(band()), A_x(M.sparseView()) {}

    static Dense<double> band()
    {
        Dense<double> B = 3 * Dense<double>::Identity(n, n);
        for (int i = 0; i + 1 < n; ++i) {
            B(i, i + 1) = B(i + 1, i) = -1;
        }
        return B;
    }
    // b of the given size, and whether its plain substitution overflows
    // (solveInPlace keeps no copy to rescale from), checked as the rescaled
    // path taken, and only for 1e308.
    Vector<double> rhs(double size) const
    {
        const Vector<double> b = size / 2 * (Vector<double>::Ones(n) + reference::program_rhs(n));
        Vector<double> unscaled = b;
        nli::TridiagonalSolver<double>(A_x).solveInPlace(unscaled);
        EXPECT_EQ(!unscaled.allFinite(), size == 1e308);
        return b;
    }
    auto A() const
    {
        return [this](const Vector<double>&) -> const Sparse<double>& { return A_x; };
    }

    const Dense<double> M;
    const Sparse<double> A_x;
};

// With TridiagonalSolver the implicit step solves for b and x side by side,
// and that must change no bit of the step, also where a solve overflows and
// is rescaled.
TEST_F(TridiagonalSolverOverflow, SolvingSideBySideChangesNoBitOfTheImplicitStep)
{
    const auto A = this->A();
    Vector<double> x = Vector<double>::Zero(n);
    x(0) = 3;
    x(5) = -4;
    for (const double size : sizes) {
        SCOPED_TRACE(size);
        const Vector<double> b = rhs(size);
        Vector<double> paired(n);
        Vector<double> single(n);
        nli::newton_step(nli::with_solver<nli::TridiagonalSolver<double>>(A), b, x, paired,
                         nli::OuterProduct::implicit);
        nli::newton_step(nli::with_solver<OneAtATime>(A), b, x, single,
                         nli::OuterProduct::implicit);
        ASSERT_TRUE(single.allFinite()) << single;
        EXPECT_EQ(paired, single);
        // And the step is Newton's: x_new = J^{-1} (b + ||x|| x), J = A + x x^T / ||x||,
        // solved densely in long double.
        const long double s = std::sqrt((x.cast<long double>()).squaredNorm());
        const Dense<long double> J =
            M.cast<long double>() + x.cast<long double>() * x.cast<long double>().transpose() / s;
        const Vector<long double> expected =
            J.fullPivLu().solve(b.cast<long double>() + s * x.cast<long double>());
        EXPECT_LE(double((paired.cast<long double>() - expected).cwiseAbs().maxCoeff()),
                  1e-14 * double(expected.cwiseAbs().maxCoeff()));
    }
}

// With TridiagonalSolver the fixed-point step factorises and solves for b
// in one pass, which must change no bit of the step against factorising
// and then solving, also where the substitution overflows and is rescaled;
// nor of a solve's iterates, where the kept solver does the same.
TEST_F(TridiagonalSolverOverflow, SolvingWhileFactorisingChangesNoBitOfTheFixedPointStep)
{
    const auto A = this->A();
    const Vector<double> x = Vector<double>::Ones(n);
    for (const double size : sizes) {
        SCOPED_TRACE(size);
        const Vector<double> b = rhs(size);
        Vector<double> fused(n);
        Vector<double> apart(n);
        nli::fixed_point_step(nli::with_solver<nli::TridiagonalSolver<double>>(A), b, x, fused);
        nli::fixed_point_step(nli::with_solver<OneAtATime>(A), b, x, apart);
        ASSERT_TRUE(apart.allFinite()) << apart;
        EXPECT_EQ(fused, apart);
        const Vector<long double> expected =
            M.cast<long double>().fullPivLu().solve(b.cast<long double>());
        EXPECT_LE(double((fused.cast<long double>() - expected).cwiseAbs().maxCoeff()),
                  1e-15 * double(expected.cwiseAbs().maxCoeff()));
    }
    Sparse<double> T(n, n);
    nli::insert_tridiagonal_pattern(T);
    const nli::TridiagonalShift program(T, n);
    const Vector<double> b = reference::program_rhs(n);
    nli::SolveOptions options;
    options.residual_tolerance = 1e-13;  // the kept solver's path, with the residual test
    for (const nli::Analysis analysis : {nli::Analysis::every_step, nli::Analysis::once}) {
        const auto fused = nli::fixed_point_solve(
            nli::with_solver<nli::TridiagonalSolver<double>>(std::cref(program), analysis), b,
            options);
        const auto apart = nli::fixed_point_solve(
            nli::with_solver<OneAtATime>(std::cref(program), analysis), b, options);
        ASSERT_TRUE(apart.converged());
        EXPECT_EQ(fused.steps, apart.steps);
        EXPECT_EQ(fused.stopped_by, apart.stopped_by);
        EXPECT_EQ(fused.solution, apart.solution);
    }
}

// A matrix that TridiagonalSolver cannot take, or an A(x) that is not finite,
// ends the solve with factorization_failed for a named solver as for the
// default one; the printing driver carries on to its limit with NaN.
struct RefusedCase {
    const char* name;
    Dense<double> matrix;
};

template <typename Solver>
void expect_failed_factorization(const RefusedCase& c)
{
    const Sparse<double> M = c.matrix.sparseView();
    const auto A = [&M](const Vector<double>&) -> const Sparse<double>& { return M; };
    const Vector<double> b = Vector<double>::Ones(M.rows());
    for (const Method method :
         {Method::fixed_point, Method::newton_dense, Method::newton_implicit}) {
        for (const nli::Analysis analysis : {nli::Analysis::every_step, nli::Analysis::once}) {
            SCOPED_TRACE(std::string(c.name) + ", " + name(method));
            const auto result =
                solve(method, nli::with_solver<Solver>(A, analysis), b, nli::SolveOptions{});
            EXPECT_EQ(result.stopped_by, nli::StopReason::factorization_failed);
            EXPECT_EQ(result.steps, 1);
            EXPECT_EQ(result.solution, b);  // the start, the last finite iterate
        }
    }
    Vector<double> x_new;
    nli::fixed_point_step(nli::with_solver<Solver>(A), b, b, x_new);
    EXPECT_TRUE(x_new.array().isNaN().all());
}

std::vector<RefusedCase> refused_cases()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Dense<double> penta = 6 * Dense<double>::Identity(6, 6);
    for (int i = 0; i + 2 < 6; ++i) {
        penta(i, i + 2) = penta(i + 2, i) = 1;
    }
    Dense<double> with_nan = reference::dense_shifted(5, 0.0);
    with_nan(2, 2) = nan;
    Dense<double> with_inf = reference::dense_shifted(5, 0.0);
    with_inf(3, 4) = with_inf(4, 3) = inf;
    return {{"pentadiagonal", penta}, {"NaN", with_nan}, {"infinity", with_inf}};
}

TEST(FailedFactorization, TridiagonalSolverRefusesWhatItCannotTake)
{
    for (const RefusedCase& c : refused_cases()) {
        expect_failed_factorization<nli::TridiagonalSolver<double>>(c);
    }
}

TEST(FailedFactorization, ANonFiniteMatrixFailsWithEverySolver)
{
    for (const RefusedCase& c : refused_cases()) {
        if (std::string(c.name) != "pentadiagonal") {
            expect_failed_factorization<LDLT>(c);
            expect_failed_factorization<Eigen::SparseLU<Sparse<double>>>(c);
        }
    }
}

// The size checks hold for a named solver: A(x) against b, even when b is
// empty, in which case nothing is factorised.
TEST(NamedSolver, ChecksTheSizeOfAxAndSolvesTheEmptySystem)
{
    const auto sized = [](Eigen::Index n) {
        return [n](const Vector<double>&) -> Sparse<double> {
            Sparse<double> M(n, n);
            M.setIdentity();
            return M;
        };
    };
    const Vector<double> three = Vector<double>::Ones(3);
    const Vector<double> empty(0);
    Vector<double> x_new;
    EXPECT_THROW(nli::fixed_point_step(nli::with_solver<LDLT>(sized(4)), three, three, x_new),
                 std::invalid_argument);
    EXPECT_THROW(nli::newton_solve(nli::with_solver<nli::TridiagonalSolver<double>>(
                                       sized(2), nli::Analysis::once),
                                   three, nli::SolveOptions{}),
                 std::invalid_argument);
    EXPECT_THROW(nli::fixed_point_step(nli::with_solver<LDLT>(sized(1)), empty, empty, x_new),
                 std::invalid_argument);
    nli::newton_step(nli::with_solver<LDLT>(sized(0)), empty, empty, x_new);
    EXPECT_EQ(x_new.size(), 0);
}

// ---------------------------------------------------------------------------
// Composition: the choice is found through other wrappers and references,
// and jacobian(x) is passed on where the wrapped functor has one.

template <typename F>
struct Outer {  // a wrapper of some other kind, keeping to the protocol
    using wrapped_type = F;
    const F& wrapped() const { return f; }
    template <typename X>
    auto operator()(const X& x) const -> decltype(std::declval<const F&>()(x))
    {
        return f(x);
    }
    F f;
};

struct WithJacobian {
    Sparse<double> operator()(const Vector<double>& x) const { return ByValue<double>{B}(x); }
    int jacobian(const Vector<double>&) const { return 7; }
    Sparse<double> B;
};

template <typename F, typename = void>
struct has_jacobian : std::false_type {
};
template <typename F>
struct has_jacobian<F, std::void_t<decltype(std::declval<const F&>().jacobian(Vector<double>()))>>
    : std::true_type {
};

static_assert(has_jacobian<nli::WithSolver<LDLT, WithJacobian>>::value,
              "with_solver passes jacobian(x) on");
static_assert(!has_jacobian<nli::WithSolver<LDLT, ByValue<double>>>::value,
              "and has none where the wrapped functor has none");

TEST(Composition, TheChoiceIsFoundThroughOtherWrappers)
{
    const ChangingPattern A(0);
    const Vector<double> b = smooth_rhs(4);
    const auto inner = nli::with_solver<RecordingLDLT>(std::cref(A), nli::Analysis::once);
    record = Record{};
    const auto result =
        nli::fixed_point_solve(Outer<std::decay_t<decltype(inner)>>{inner}, b, nli::SolveOptions{});
    ASSERT_TRUE(result.converged());
    EXPECT_EQ(record.analyses, 1);
    EXPECT_EQ(record.factorizations, result.steps);

    record = Record{};
    nli::fixed_point_solve(std::cref(inner), b, nli::SolveOptions{});
    EXPECT_EQ(record.analyses, 1);
}

TEST(Composition, StdRefRefersAndAPlainArgumentIsCopied)
{
    WithJacobian A{ChangingPattern::first()};
    const auto referring = nli::with_solver<LDLT>(std::ref(A));
    const auto copying = nli::with_solver<LDLT>(A);
    EXPECT_EQ(&referring.wrapped(), &A);
    EXPECT_NE(&copying.wrapped(), &A);
    EXPECT_EQ(referring.jacobian(Vector<double>()), 7);
}

}  // namespace
