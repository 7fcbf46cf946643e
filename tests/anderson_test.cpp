// SPDX-License-Identifier: MIT
// Anderson acceleration of fixed_point_solve: its rule against a dense
// reference, its convergence on the benchmark's problem against the exact
// solution, the plain iteration at depth 0, the history cleared where the
// residual of the map grows, and the fall-back from a mixed iterate that is
// not finite.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include "support/laplacian.hpp"
#include "support/problems.hpp"
#include "support/reference_anderson.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <vector>

namespace nli = nonlinear_iterations;
namespace laplacian = test_support::laplacian;

namespace {

using Vector = Eigen::VectorXd;

// Every iterate that a solve's observer sees, in order.
struct Iterates {
    std::vector<Vector>* seen;
    void operator()(const nli::StepInfo<Vector>& info) const { seen->push_back(info.iterate); }
};

// Anderson's rule written out densely: G by a dense LU, the least squares by
// an unpivoted QR of the unscaled differences, no history rules. Valid while
// ||f_k|| does not grow and the columns are far from dependent, which the
// reference asserts.
std::vector<Vector> dense_anderson(const laplacian::Shift<double>& A, const Vector& b, int m,
                                   int steps)
{
    const auto G = [&](const Vector& x) -> Vector {
        return Eigen::MatrixXd(A(x)).partialPivLu().solve(b);
    };
    std::vector<Vector> xs{b}, gs, fs;
    for (int k = 0; k < steps; ++k) {
        gs.push_back(G(xs[k]));
        fs.push_back(gs[k] - xs[k]);
        if (k > 0) {
            EXPECT_LE(fs[k].norm(), fs[k - 1].norm()) << "the reference needs ||f|| not to grow";
        }
        const int columns = std::min(m, k);
        Eigen::MatrixXd dF(b.size(), columns), dG(b.size(), columns);
        for (int j = 0; j < columns; ++j) {
            const int i = k - columns + j;
            dF.col(j) = fs[i + 1] - fs[i];
            dG.col(j) = gs[i + 1] - gs[i];
        }
        const Vector gamma = dF.householderQr().solve(fs[k]);
        xs.push_back(gs[k] - dG * gamma);
    }
    return {xs.begin() + 1, xs.end()};
}

struct RuleCase {
    int m;
    Eigen::Index n;
    double shift;
};

void PrintTo(const RuleCase& c, std::ostream* os)
{
    *os << "m = " << c.m << ", n = " << c.n << ", shift " << c.shift;
}

// m = 2 wraps the history at the fourth step, m = 1 at the third. A solve of
// five steps holds at most four columns, and m = 4 and m = 7 mix its last
// step with all four; at n = 20 and a shift of 1/2 the iteration is still
// far from converged there, so that a column fewer shows. At n = 1029 the
// mixer's passes take their rows in several blocks and a last short one.
class RuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RuleTest, IteratesAreThoseOfTheDenseRule)
{
    const int m = GetParam().m;
    const laplacian::Shift<double> A{GetParam().shift};
    const Vector b = Vector::LinSpaced(GetParam().n, -1.0, 2.0);
    nli::SolveOptions options;
    options.anderson_depth = m;
    options.max_iterations = 5;
    options.atol = 0;
    options.rtol = 0;
    std::vector<Vector> seen;
    nli::fixed_point_solve(A, b, options, Iterates{&seen});
    const std::vector<Vector> expected = dense_anderson(A, b, m, 5);
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t k = 0; k < seen.size(); ++k) {
        EXPECT_LE((seen[k] - expected[k]).norm(), 1e-12 * expected[k].norm()) << "step " << k;
    }
    // The first step has no history: the plain step, bit for bit.
    Vector plain;
    nli::fixed_point_step(A, b, b, plain);
    EXPECT_EQ(seen[0], plain);
}

INSTANTIATE_TEST_SUITE_P(Depths, RuleTest,
                         ::testing::Values(RuleCase{1, 6, 4.0}, RuleCase{2, 6, 4.0},
                                           RuleCase{4, 20, 0.5}, RuleCase{7, 20, 0.5},
                                           RuleCase{3, 1029, 4.0}));

// The benchmark's problem at n = 3000: each depth converges, in fewer than
// half the plain iteration's steps, to the exact solution.
class ConvergenceTest : public ::testing::TestWithParam<int> {};

TEST_P(ConvergenceTest, ConvergesFasterToTheExactSolution)
{
    const laplacian::Shift<double> A{4.0};
    const Vector b = Vector::LinSpaced(3000, -1.0, 2.0);
    nli::SolveOptions options;
    options.max_iterations = 1000;
    const auto plain = nli::fixed_point_solve(A, b, options);
    options.anderson_depth = GetParam();
    const auto accelerated = nli::fixed_point_solve(A, b, options);

    const laplacian::LongVector exact = laplacian::solution(b.cast<long double>(), 4.0L);
    const Vector x_star = exact.cast<double>();
    ASSERT_TRUE(plain.converged());
    ASSERT_TRUE(accelerated.converged()) << nli::to_string(accelerated.stopped_by);
    EXPECT_LT(2 * accelerated.steps, plain.steps);
    // Both end within the tolerances' reach of x*: the plain iteration
    // contracts by about 0.8 a step, so its error is a few updates, rtol
    // ||x|| each.
    EXPECT_LE((plain.solution - x_star).norm(), 1e-10 * x_star.norm());
    EXPECT_LE((accelerated.solution - x_star).norm(), 1e-10 * x_star.norm());
    EXPECT_LE((accelerated.solution - plain.solution).norm(), 1e-10 * x_star.norm());
}

INSTANTIATE_TEST_SUITE_P(Depths, ConvergenceTest, ::testing::Values(1, 3, 5));

// A depth of 0 is the plain iteration of fixed_point_step, bit for bit, and
// so is a depth whose history is never used (one step).
TEST(AndersonDepth, ZeroIsThePlainIterationBitForBit)
{
    const laplacian::Shift<double> A{0.5};
    const Vector b = Vector::LinSpaced(40, -1.0, 2.0);
    nli::SolveOptions options;
    options.rtol = 1e-12;
    options.max_iterations = 1000;
    std::vector<Vector> plain{b};
    for (int k = 0; k < options.max_iterations; ++k) {
        Vector x_new;
        nli::fixed_point_step(A, b, plain.back(), x_new);
        const double update = (plain.back() - x_new).norm();
        plain.push_back(x_new);
        if (update < options.atol || update < options.rtol * x_new.norm()) {
            break;
        }
    }
    ASSERT_LT(int(plain.size()) - 1, options.max_iterations) << "the reference did not converge";
    options.anderson_depth = 0;
    std::vector<Vector> seen;
    const auto result = nli::fixed_point_solve(A, b, options, Iterates{&seen});
    EXPECT_EQ(result.steps, int(plain.size()) - 1);
    EXPECT_EQ(result.stopped_by, nli::StopReason::rtol);
    ASSERT_EQ(seen.size(), plain.size() - 1);
    for (std::size_t k = 0; k < seen.size(); ++k) {
        EXPECT_EQ(seen[k], plain[k + 1]) << "step " << k;
    }

    options.anderson_depth = 4;
    options.max_iterations = 1;
    EXPECT_EQ(nli::fixed_point_solve(A, b, options).solution, plain[1]);
}

// A 1 x 1 system whose map G(x) = 1 / a(x) the test chooses piece by piece.
template <typename Map>
struct Scalar1 {
    Eigen::SparseMatrix<double> operator()(const Vector& x) const
    {
        Eigen::SparseMatrix<double> M(1, 1);
        M.insert(0, 0) = 1.0 / map(x(0));
        return M;
    }
    Map map;
};
template <typename Map>
Scalar1<Map> scalar_map(Map map)
{
    return Scalar1<Map>{map};
}

struct HistoryCase {
    const char* name;
    double (*map)(double);  // G, as the matrix 1 / G(x)
    int steps;
};

void PrintTo(const HistoryCase& c, std::ostream* os)
{
    *os << c.name;
}

// Where every step is the plain one, as each case forces, the accelerated
// solve is the plain solve, bit for bit, and reports no convergence.
class PlainStepTest : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(PlainStepTest, TakesThePlainStepsAndDoesNotConverge)
{
    const auto A = scalar_map(GetParam().map);
    const Vector b = Vector::Ones(1);
    nli::SolveOptions options;
    options.max_iterations = GetParam().steps;
    std::vector<Vector> plain, accelerated;
    const auto without = nli::fixed_point_solve(A, b, options, Iterates{&plain});
    options.anderson_depth = 3;
    const auto with = nli::fixed_point_solve(A, b, options, Iterates{&accelerated});
    EXPECT_EQ(accelerated, plain);
    EXPECT_EQ(with.stopped_by, nli::StopReason::iteration_limit);
    EXPECT_EQ(without.stopped_by, nli::StopReason::iteration_limit);
    for (const Vector& x : accelerated) {
        EXPECT_TRUE(x.allFinite());
    }
}

// A(x) = 1 / x from b = 1e100: x = 1e200, then 1e300 (a larger f, which
// clears the history), then infinity. The accelerated solve stops there as
// the plain one does, with the last finite iterate.
TEST(AndersonFailure, ANonFiniteStepStopsTheSolveAsThePlainOne)
{
    const auto A = scalar_map([](double x) { return x; });
    const Vector b = Vector::Constant(1, 1e100);
    nli::SolveOptions options;
    options.max_iterations = 10;
    const auto plain = nli::fixed_point_solve(A, b, options);
    for (const int m : {1, 3}) {
        options.anderson_depth = m;
        const auto accelerated = nli::fixed_point_solve(A, b, options);
        EXPECT_EQ(plain.stopped_by, nli::StopReason::non_finite_iterate);
        EXPECT_EQ(accelerated.stopped_by, plain.stopped_by) << "m = " << m;
        EXPECT_EQ(accelerated.steps, 3) << "m = " << m;
        EXPECT_EQ(accelerated.solution, Vector::Constant(1, 1e300)) << "m = " << m;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlainStepTest,
                         ::testing::Values(
                             // G(x) = x^2 + 1 from 1: f = 1, 3, 21, ... grows at every step, so
                             // the history is cleared each time; the secant would step to 0.5.
                             HistoryCase{"ResidualGrows", [](double x) { return x * x + 1; }, 4},
                             // G(1) = 1e300, then G(x) = x + c, c = 1e300 (1 - 2^-30): f shrinks
                             // by 2^-30 once, and the secant through it steps to about 1e309,
                             // beyond the doubles. Later steps change f only by rounding, whose
                             // secant overflows too, or leave it as it was.
                             HistoryCase{"MixedIterateOverflows",
                                         [](double x) {
                                             return x > 1e200
                                                        ? x + 1e300 * (1 - std::ldexp(1.0, -30))
                                                        : 1e300;
                                         },
                                         6}),
                         [](const auto& info) { return std::string(info.param.name); });

// float, double and long double: the accelerated solve converges to the
// exact solution in fewer steps than the plain one.
template <typename Scalar>
class ScalarTest : public ::testing::Test {
};

using Scalars = ::testing::Types<float, double, long double>;
TYPED_TEST_SUITE(ScalarTest, Scalars, test_support::ScalarName);

TYPED_TEST(ScalarTest, ConvergesToTheExactSolution)
{
    using Scalar = TypeParam;
    using V = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    const Scalar eps = std::numeric_limits<Scalar>::epsilon();
    const laplacian::Shift<Scalar> A{Scalar(4)};
    const V b = V::LinSpaced(200, Scalar(-1), Scalar(2));
    nli::SolveOptions options;
    options.atol = 0;
    options.rtol = double(64 * eps);
    options.max_iterations = 1000;
    const auto plain = nli::fixed_point_solve(A, b, options);
    options.anderson_depth = 3;
    const auto accelerated = nli::fixed_point_solve(A, b, options);
    ASSERT_TRUE(plain.converged());
    ASSERT_TRUE(accelerated.converged()) << nli::to_string(accelerated.stopped_by);
    EXPECT_LT(accelerated.steps, plain.steps);
    const laplacian::LongVector exact = laplacian::solution(b.template cast<long double>(), 4.0L);
    const laplacian::LongVector x = accelerated.solution.template cast<long double>();
    EXPECT_LE(laplacian::norm(x - exact), 1024 * eps * laplacian::norm(exact));
}

// -div(k(u) grad u) = f on the unit square, u = 0 on its boundary: N x N
// cells of spacing h = 1 / (N + 1), the 5-point stencil, k = 1 + 100 u^2,
// each face's conductivity the mean of k at its two cells (k = 1 on the
// boundary). Anderson's mixture stalls here far from the solution.
struct Heat2D {
    int N;
    Eigen::SparseMatrix<double> operator()(const Vector& u) const
    {
        const double h2 = 1.0 / ((N + 1.0) * (N + 1.0));
        const auto k = [](double v) { return 1 + 100 * v * v; };
        std::vector<Eigen::Triplet<double>> entries;
        for (int i = 0; i < N; ++i) {
            for (int j = 0; j < N; ++j) {
                const int p = i * N + j;
                const int neighbours[4][2] = {{i - 1, j}, {i + 1, j}, {i, j - 1}, {i, j + 1}};
                for (const auto& q : neighbours) {
                    const bool inside = q[0] >= 0 && q[0] < N && q[1] >= 0 && q[1] < N;
                    const double face = (k(u(p)) + (inside ? k(u(q[0] * N + q[1])) : 1.0)) / 2;
                    entries.emplace_back(p, p, face / h2);
                    if (inside) {
                        entries.emplace_back(p, q[0] * N + q[1], -face / h2);
                    }
                }
            }
        }
        Eigen::SparseMatrix<double> M(N * N, N * N);
        M.setFromTriplets(entries.begin(), entries.end());
        return M;
    }
};

// A stalled mixture is no solution: whatever the depth, the solve either
// ends unconverged or at a point whose residual, computed here, is small.
TEST(AndersonStall, IsNotReportedAsConvergence)
{
    const Heat2D A{32};
    const Vector b = Vector::Constant(32 * 32, 1000.0);
    for (int m = 2; m <= 10; ++m) {
        nli::SolveOptions options;
        options.anderson_depth = m;
        const auto result = nli::fixed_point_solve(A, b, options);
        if (result.converged()) {
            const Vector& u = result.solution;
            EXPECT_LT((A(u) * u - b).norm(), 1e-8 * b.norm())
                << "depth " << m << ": " << nli::to_string(result.stopped_by) << " at step "
                << result.steps << ", max u " << u.maxCoeff();
        }
    }
}

// The maps that the incremental mixer and the reference's (the history's
// columns and a pivoted QR of them formed afresh at each step) are fed:
// the Laplacian shift's G, whose differences line up as the iteration
// converges, and linear contractions with a spread and a clustered spectrum.
struct MixCase {
    const char* name;
    int m;
    std::function<Vector(const Vector&)> G;
    Eigen::Index n;
    int steps;
};

void PrintTo(const MixCase& c, std::ostream* os)
{
    *os << c.name << ", m = " << c.m;
}

Vector laplacian_map(const Vector& x)
{
    const laplacian::Shift<double> A{4.0};
    const Vector b = Vector::LinSpaced(x.size(), -1.0, 2.0);
    return Eigen::MatrixXd(A(x)).partialPivLu().solve(b);
}

// x -> D x + c with D's diagonal rising from 0 to `top` as (i / n)^power.
std::function<Vector(const Vector&)> linear_map(double top, double power)
{
    return [top, power](const Vector& x) -> Vector {
        const Eigen::Index n = x.size();
        const Vector d = top * Eigen::ArrayXd::LinSpaced(n, 0, 1).pow(power).matrix();
        return d.cwiseProduct(x) + Vector::LinSpaced(n, 1.0, -1.0);
    };
}

class IncrementalRuleTest : public ::testing::TestWithParam<MixCase> {};

// Both mixers take the same x_k and G(x_k) at every step, so that their
// histories hold the same columns to rounding, and the mixed iterates must
// agree within the least-squares problem's own sensitivity to rounding.
TEST_P(IncrementalRuleTest, MixesAsThePivotedQRDoesToRounding)
{
    const MixCase& c = GetParam();
    using test_support::reference_anderson::ReferenceMixer;
    ReferenceMixer<Vector> reference(c.m, 100, c.n);
    nli::detail::AndersonMixer<Vector> mixer(c.m, 100, c.n);
    Vector x = Vector::Zero(c.n);
    for (int k = 0; k < c.steps; ++k) {
        const Vector g = c.G(x);
        Vector expected = g;
        Vector mixed = g;
        reference.mix(x, expected);
        mixer.mix(x, mixed);
        const double difference = (mixed - expected).norm();
        // Where f_k is far above the rounding of x_k and G(x_k), the columns
        // are those of the problem; below, both rules mix rounding noise,
        // and agree only to about that noise times the columns' condition.
        if ((g - x).norm() > 1e-6 * x.norm()) {
            EXPECT_LE(difference, 1e-8 * (expected - g).norm()) << "step " << k;
        }
        EXPECT_LE(difference, 1e-11 * expected.norm()) << "step " << k;
        x = expected;
    }
}

INSTANTIATE_TEST_SUITE_P(Maps, IncrementalRuleTest,
                         ::testing::Values(MixCase{"laplacian", 1, laplacian_map, 200, 9},
                                           MixCase{"laplacian", 3, laplacian_map, 200, 9},
                                           MixCase{"laplacian", 5, laplacian_map, 200, 9},
                                           MixCase{"spread", 3, linear_map(0.95, 1.0), 300, 12},
                                           MixCase{"clustered", 3, linear_map(0.9, 8.0), 300, 12},
                                           MixCase{"clustered", 6, linear_map(0.9, 8.0), 300, 14}));

// G(x_0) beyond the range whose squares sum finitely, then a G(x_1) within
// it, with ||f_1|| = ||f_0||: the new column's dG is tested entry by entry,
// and the column kept; both mixers step to (G(x_0) + G(x_1)) / 2.
TEST(AndersonHistory, AStepBackFromBeyondTheRangeOfSquaresMixesAsTheReference)
{
    using test_support::reference_anderson::ReferenceMixer;
    const Vector x0 = Vector::Zero(2);
    const Vector g0 = (Vector(2) << 1e200, 3e199).finished();
    const Vector g1 = (Vector(2) << 1.0, 2.0).finished();
    ReferenceMixer<Vector> reference(1, 100, 2);
    nli::detail::AndersonMixer<Vector> mixer(1, 100, 2);
    Vector mixed = g0, expected = g0;
    mixer.mix(x0, mixed);
    reference.mix(x0, expected);
    ASSERT_EQ(mixed, g0);
    const Vector x1 = mixed;
    mixed = g1;
    expected = g1;
    mixer.mix(x1, mixed);
    reference.mix(x1, expected);
    EXPECT_LE((mixed - expected).norm(), 1e-15 * expected.norm());
    EXPECT_LE((mixed - (g0 + g1) / 2).norm(), 1e-15 * g0.norm());
}

// The corrections' stop measures sizes in the columns' span as x^T S x from
// S's pivoted LDL^T. Against x^T S x formed from S itself in long double:
// Gram matrices whose largest diagonal entry is not the first (so the pivots
// reorder), of unit columns nearly parallel, and x along S's near null space.
TEST(SmallLdlt, QuadraticFormIsThatOfTheMatrixFactorised)
{
    struct FormCase {
        const char* name;
        Eigen::MatrixXd columns;  // S = columns^T columns
        Eigen::VectorXd x;
    };
    const Eigen::Index n = 30;
    const Eigen::ArrayXd t = Eigen::ArrayXd::LinSpaced(n, 0, 1);
    const Eigen::VectorXd u = t.sin().matrix().normalized();
    const Eigen::VectorXd v = (3 * t).cos().matrix().normalized();
    Eigen::MatrixXd spread(n, 3);
    spread << 0.5 * u, 3 * v, (t * t).matrix();
    Eigen::MatrixXd parallel(n, 3);
    parallel << u, (u + 1e-5 * v).normalized(), (u - 2e-5 * v + 1e-6 * t.matrix()).normalized();
    const std::vector<FormCase> cases = {
        {"spread", spread, Eigen::Vector3d(1.0, -2.0, 0.5)},
        {"nearly parallel", parallel, Eigen::Vector3d(0.3, -1.0, 0.7)},
        {"nearly parallel, x near their null space", parallel, Eigen::Vector3d(1.0, -1.0, 0.0)},
        {"one column", spread.leftCols(1), Eigen::VectorXd::Constant(1, -3.0)},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::MatrixXd S = c.columns.transpose() * c.columns;
        const Eigen::Index k = S.rows();
        Eigen::MatrixXd factors = S;
        std::vector<Eigen::Index> order(static_cast<std::size_t>(k));
        nli::detail::SmallMatrix<double> LD(factors.data(), k, k);
        ASSERT_GT(nli::detail::pivoted_ldlt(LD, k, order.data()), 0.0);
        const long double exact =
            (c.x.cast<long double>().transpose() * S.cast<long double>() * c.x.cast<long double>())
                .value();
        const double form = nli::detail::ldlt_quadratic_form(LD, k, order.data(), c.x.data());
        EXPECT_GE(form, 0.0);
        EXPECT_LE(std::abs(static_cast<long double>(form) - exact),
                  8 * std::numeric_limits<double>::epsilon() * c.x.squaredNorm() * S.norm());
    }
}

// An affine map G(x) = s + D (x - s), I - D invertible: dF = (D - I) dX and
// dG = D dX, so columns dF that are dependent have dG dependent alike, and
// every least-squares gamma mixes to the one iterate
//   G(x_3) - D (D - I)^-1 P f_3,
// P the projection onto the span of the columns that the rule keeps. The
// mixer is fed x_0 .. x_3 whose third difference is 0.2 times the first
// plus `off` ||s|| along a generic w: its part orthogonal to the others is
// about 10 off of its norm, exactly 0 to rounding for off = 0; below the
// drop threshold (1.5e-8) the column must go, above it stay, whether the
// Gram matrix (pivot above 2^-40) or the pivoted QR decides.
struct DependenceCase {
    const char* name;
    double off;
    bool kept;
};

void PrintTo(const DependenceCase& c, std::ostream* os)
{
    *os << c.name;
}

class DependentHistoryTest : public ::testing::TestWithParam<DependenceCase> {};

TEST_P(DependentHistoryTest, MixesByTheColumnsKept)
{
    const DependenceCase& c = GetParam();
    const Eigen::Index n = 40;
    const Eigen::ArrayXd i = Eigen::ArrayXd::LinSpaced(n, 0, double(n - 1));
    const Vector d = Vector::LinSpaced(n, 0.2, 0.6);
    const Vector s = Vector::LinSpaced(n, 1.0, 2.0);
    const Vector w = ((0.7 * i).sin() + (0.1 * i * i).cos()).matrix().normalized();
    const auto G = [&](const Vector& x) -> Vector { return s + d.cwiseProduct(x - s); };
    const Vector dx0 = 0.5 * s + 0.05 * i.sin().matrix();
    const Vector dx1 = 0.2 * s + 0.05 * (3 * i).cos().matrix();
    const Vector dx2 = 0.2 * dx0 + c.off * s.norm() * w;
    const std::vector<Vector> xs{Vector::Zero(n), dx0, dx0 + dx1, dx0 + dx1 + dx2};

    test_support::reference_anderson::ReferenceMixer<Vector> reference(3, 100, n);
    nli::detail::AndersonMixer<Vector> mixer(3, 100, n);
    Vector mixed, by_reference;
    for (const Vector& x : xs) {
        mixed = G(x);
        by_reference = mixed;
        mixer.mix(x, mixed);
        reference.mix(x, by_reference);
    }
    const Vector g = G(xs[3]);
    const Vector f = g - xs[3];
    const Vector shift = d - Vector::Ones(n);
    Eigen::MatrixXd dF(n, 3);
    dF << shift.cwiseProduct(dx0), shift.cwiseProduct(dx1), shift.cwiseProduct(dx2);
    const auto mixture = [&](const Eigen::MatrixXd& columns) -> Vector {
        const Vector projected = columns * columns.householderQr().solve(f);
        return g - d.cwiseProduct(projected).cwiseQuotient(shift);
    };
    const Vector expected = mixture(c.kept ? dF : Eigen::MatrixXd(dF.leftCols(2)));
    const double scale = (expected - g).norm();
    if (c.off > 0) {
        // The other decision mixes far from this one, so that it shows.
        const Vector other = mixture(c.kept ? Eigen::MatrixXd(dF.leftCols(2)) : dF);
        ASSERT_GT((other - expected).norm(), 1e-3 * scale);
    }
    EXPECT_LE((mixed - expected).norm(), 1e-8 * scale);
    EXPECT_LE((mixed - by_reference).norm(), 1e-8 * scale);
}

INSTANTIATE_TEST_SUITE_P(Columns, DependentHistoryTest,
                         ::testing::Values(DependenceCase{"Dependent", 0, false},
                                           DependenceCase{"BelowTheThreshold", 1e-11, false},
                                           DependenceCase{"AboveTheThresholdByQR", 1e-8, true},
                                           DependenceCase{"NearlyDependentByGram", 1e-5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
