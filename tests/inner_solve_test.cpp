// SPDX-License-Identifier: MIT
// matrix_free's inner solve, read through the step it takes: the forcing
// term at both of its bounds and between them, GMRES's restart length and
// its iteration limit. The problems put the step at a point where the
// preconditioner A(x) is I and J(x) is a chosen K, so that the inner solve
// is GMRES on K d = r without preconditioning; its iterates are derived
// independently, as the minimal residuals over the Krylov spaces of K and r.
#include <nonlinear_iterations/matrix_free.hpp>
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

using Vector = Eigen::VectorXd;
using Sparse = Eigen::SparseMatrix<double>;
using LongVector = Eigen::Matrix<long double, Eigen::Dynamic, 1>;
using LongMatrix = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;

Sparse identity(Eigen::Index n)
{
    Sparse I(n, n);
    I.setIdentity();
    return I;
}

// A(x) = I + (K - I) diag(x - 1): F(x) = x + (K - I) ((x - 1) .* x) - b, whose
// Jacobian is J(x) = K + 2 (K - I) diag(x - 1). At x = 1, A = I and J = K
// exactly, written so that no rounding of 1 + (k - 1) blurs a small K.
struct Pinned {
    Sparse K;
    Sparse operator()(const Vector& x) const
    {
        const Vector shift = x - Vector::Ones(x.size());
        return identity(K.rows()) + Sparse((K - identity(K.rows())) * shift.asDiagonal());
    }
};

struct PinnedJacobian {
    Sparse K;
    Sparse operator()(const Vector& x) const
    {
        const Vector shift = 2 * (x - Vector::Ones(x.size()));
        return K + Sparse((K - identity(K.rows())) * shift.asDiagonal());
    }
};

// sigma diag(lambda), lambda evenly spaced from 1 to top.
Sparse spread_diagonal(Eigen::Index n, double top, double sigma)
{
    Sparse K(n, n);
    for (Eigen::Index i = 0; i < n; ++i) {
        K.insert(i, i) = sigma * (1 + (top - 1) * double(i) / double(n - 1));
    }
    return K;
}

// The cyclic shift e_j -> e_{j+1}, e_{n-1} -> e_0: from r = e_0, GMRES's
// residual stays ||r|| until its Krylov space is the whole space, at n
// iterations, where it is 0.
Sparse cyclic_shift(Eigen::Index n)
{
    Sparse P(n, n);
    for (Eigen::Index j = 0; j < n; ++j) {
        P.insert((j + 1) % n, j) = 1;
    }
    return P;
}

// GMRES from 0 on K d = r, restarted every `restart` iterations from its
// last iterate: the residual ||r - K d_j|| / ||r|| after each iteration j,
// d_j minimising it over the cycle's Krylov space, in long double.
std::vector<long double> gmres_residuals(const LongMatrix& K, const LongVector& r, int restart,
                                         int iterations)
{
    std::vector<long double> residuals;
    LongVector d = LongVector::Zero(r.size());
    while (int(residuals.size()) < iterations) {
        const LongVector start = r - K * d;
        LongMatrix Q(r.size(), 0);
        LongVector q = start / start.norm();
        LongVector y;
        for (int j = 1; j <= restart && int(residuals.size()) < iterations; ++j) {
            Q.conservativeResize(Eigen::NoChange, j);
            Q.col(j - 1) = q;
            const LongMatrix W = K * Q;
            y = W.householderQr().solve(start);
            residuals.push_back((start - W * y).norm() / r.norm());
            LongVector w = K * q;
            for (int pass = 0; pass < 2; ++pass) {
                w -= Q * (Q.transpose() * w);
            }
            if (j == r.size()) {
                break;  // the whole space: d_j solves
            }
            q = w / w.norm();
        }
        d += Q * y;
        if (Q.cols() == r.size()) {
            break;
        }
    }
    return residuals;
}

// The first iteration, from 1, whose residual falls strictly below eta:
// where GMRES stops when it is asked for eta. Asserts that neither residual
// beside eta is within 5% of it, so that rounding cannot move the stop.
int stop_at(const std::vector<long double>& residuals, long double eta)
{
    for (std::size_t j = 0; j < residuals.size(); ++j) {
        if (residuals[j] < eta) {
            EXPECT_LT(residuals[j], eta / 1.05L) << "iteration " << j + 1;
            if (j > 0) {
                EXPECT_GT(residuals[j - 1], 1.05L * eta) << "iteration " << j;
            }
            return int(j) + 1;
        }
    }
    return 0;
}

// One Newton step of matrix_free from x = 1 with r = b - A(1) 1 = c 1, as
// the solve of one step reports it: its stop reason and its iterate.
struct Step {
    nli::StopReason stopped_by;
    Vector x_new;
};

Step one_step(const Sparse& K, double c, bool exact_products)
{
    const Eigen::Index n = K.rows();
    const Vector x = Vector::Ones(n);
    const Vector b = x + Vector::Constant(n, c);
    nli::SolveOptions options;
    options.max_iterations = 1;
    options.atol = 0;
    options.rtol = 0;
    const auto result =
        exact_products
            ? nli::newton_solve(nli::matrix_free(nli::with_jacobian(Pinned{K}, PinnedJacobian{K})),
                                b, x, options)
            : nli::newton_solve(nli::matrix_free(Pinned{K}), b, x, options);
    return {result.stopped_by, result.solution};
}

// ||r - K d|| / ||r|| of the step from 1 to x_new, in long double.
long double linear_residual(const Sparse& K, double c, const Vector& x_new)
{
    const Eigen::Index n = K.rows();
    const Vector b = Vector::Ones(n) + Vector::Constant(n, c);
    const LongVector r = (b - Vector::Ones(n)).cast<long double>();  // exact: b is near 1
    const LongVector d = (x_new - Vector::Ones(n)).cast<long double>();
    const LongMatrix Kl = Eigen::MatrixXd(K).cast<long double>();
    return (r - Kl * d).norm() / r.norm();
}

// The forcing term as stated: eta = rho = ||r|| / (||b|| + ||A(x) x||), kept
// between eta_min (100 sqrt(eps) for difference products, eps^(3/4) for
// J's) and 1/10.
long double stated_forcing_term(Eigen::Index n, double c, bool exact_products, long double* rho)
{
    const Vector b = Vector::Ones(n) + Vector::Constant(n, c);
    const Vector r = b - Vector::Ones(n);
    *rho = (long double)r.norm() / ((long double)b.norm() + std::sqrt((long double)n));
    const long double eps = std::numeric_limits<double>::epsilon();
    const long double eta_min = exact_products ? std::pow(eps, 0.75L) : 100 * std::sqrt(eps);
    return std::min(0.1L, std::max(eta_min, *rho));
}

enum class Bound { upper, between, lower };

struct ForcingCase {
    const char* name;
    bool exact_products;
    double c;      // r = c 1: rho = c / (2 + c)
    double sigma;  // K's scale: a small J makes d large enough to measure at x = 1
    Bound bound;   // where eta is: 1/10, rho, or eta_min
};

void PrintTo(const ForcingCase& c, std::ostream* os)
{
    *os << c.name;
}

// K has 20 distinct eigenvalues evenly spread over [1, 3], so GMRES's
// residual falls by a factor of 3 to 8 an iteration, and each bound of eta
// stops it at an iteration of its own.
class ForcingTermTest : public ::testing::TestWithParam<ForcingCase> {};

TEST_P(ForcingTermTest, StopsTheInnerSolveWhereTheStatedTermSays)
{
    const ForcingCase& p = GetParam();
    const Eigen::Index n = 20;
    const Sparse K = spread_diagonal(n, 3, p.sigma);
    long double rho = 0;
    const long double eta = stated_forcing_term(n, p.c, p.exact_products, &rho);
    switch (p.bound) {
        case Bound::upper:
            ASSERT_EQ(eta, 0.1L);
            break;
        case Bound::between:
            ASSERT_EQ(eta, rho);
            break;
        case Bound::lower:
            ASSERT_LT(rho, eta);
            break;
    }
    const std::vector<long double> residuals =
        gmres_residuals(Eigen::MatrixXd(K).cast<long double>(), LongVector::Ones(n), 20, 100);
    const int stop = stop_at(residuals, eta);
    ASSERT_GT(stop, 0);
    const Step step = one_step(K, p.c, p.exact_products);
    ASSERT_EQ(step.stopped_by, nli::StopReason::iteration_limit) << nli::to_string(step.stopped_by);
    const long double reached = linear_residual(K, p.c, step.x_new);
    EXPECT_NEAR(double(reached / residuals[stop - 1]), 1.0, 0.1)
        << "reached " << double(reached) << ", GMRES's iteration " << stop << " reaches "
        << double(residuals[stop - 1]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForcingTermTest,
    ::testing::Values(ForcingCase{"FarWithJ", true, 10, 1, Bound::upper},
                      ForcingCase{"FarWithDifferences", false, 10, 1, Bound::upper},
                      ForcingCase{"BetweenWithJ", true, 6e-4, 1, Bound::between},
                      ForcingCase{"NearWithDifferences", false, 2e-7, 1, Bound::lower},
                      ForcingCase{"NearWithJ", true, 2e-13, 1e-12, Bound::lower}),
    [](const auto& info) { return std::string(info.param.name); });

// GMRES restarts every 20 iterations: the cyclic shift's inner solve
// converges within one cycle up to n = 20, and stagnates beyond, so the
// step fails.
TEST(InnerSolve, RestartsEveryTwentyIterations)
{
    for (const Eigen::Index n : {15, 20, 21, 25}) {
        const Sparse P = cyclic_shift(n);
        Vector b = Vector::Ones(n);
        b(0) += 1;  // r = e_0
        nli::SolveOptions options;
        options.max_iterations = 1;
        const auto result =
            nli::newton_solve(nli::matrix_free(nli::with_jacobian(Pinned{P}, PinnedJacobian{P})), b,
                              Vector::Ones(n), options);
        if (n <= 20) {
            // d = P^-1 e_0 = e_{n-1}
            Vector expected = Vector::Ones(n);
            expected(n - 1) += 1;
            ASSERT_EQ(result.stopped_by, nli::StopReason::iteration_limit) << "n = " << n;
            EXPECT_LT((result.solution - expected).norm(), 1e-12) << "n = " << n;
        } else {
            EXPECT_EQ(result.stopped_by, nli::StopReason::linear_solve_failed) << "n = " << n;
        }
    }
}

// The first attempt runs up to 100 iterations. K's 60 eigenvalues spread
// over [1, 90] make GMRES(20) slow, by a factor of about 1.16 an iteration, and b puts eta midway
// between the residuals of iterations `target` - 1 and `target`. At 90 the first attempt stops
// there; at 110 it gives up at 100, and the attempts after it ask for a tighter tolerance, so the
// step never ends at iteration 110's iterate.
TEST(InnerSolve, FirstAttemptStopsAfterAHundredIterations)
{
    const Eigen::Index n = 60;
    const Sparse K = spread_diagonal(n, 90, 1e-12);
    const std::vector<long double> residuals =
        gmres_residuals(Eigen::MatrixXd(K).cast<long double>(), LongVector::Ones(n), 20, 120);
    for (const int target : {90, 110}) {
        SCOPED_TRACE("iteration " + std::to_string(target));
        const long double eta = std::sqrt(residuals[target - 2] * residuals[target - 1]);
        // rho = c / (2 + c) = eta
        const double c = double(2 * eta / (1 - eta));
        long double rho = 0;
        const long double stated = stated_forcing_term(n, c, true, &rho);
        ASSERT_NEAR(double(stated / eta), 1.0, 1e-4);  // b = 1 + c rounds c
        ASSERT_EQ(stop_at(residuals, stated), target);
        const Step step = one_step(K, c, true);
        const bool solved = step.stopped_by == nli::StopReason::iteration_limit;
        const long double reached = solved ? linear_residual(K, c, step.x_new) : 0;
        if (target <= 100) {
            ASSERT_TRUE(solved) << nli::to_string(step.stopped_by);
            EXPECT_NEAR(double(reached / residuals[target - 1]), 1.0, 0.05);
        } else if (solved) {
            EXPECT_LT(reached, residuals[target - 1] / 2);
        } else {
            EXPECT_EQ(step.stopped_by, nli::StopReason::linear_solve_failed);
        }
    }
}

// Where the first attempt stops short, GMRES is run on from its result
// twice more, each attempt up to 100 iterations, and restarts fall at the
// same iterations as in one long run: with K's eigenvalues spread over
// [1, 1000] and eta met only by iteration 250 of GMRES(20), the step
// reaches it in the third attempt.
TEST(InnerSolve, RunsOnTwiceMoreWhereTheFirstAttemptStopsShort)
{
    const Eigen::Index n = 60;
    const Sparse K = spread_diagonal(n, 1000, 1e-12);
    const std::vector<long double> residuals =
        gmres_residuals(Eigen::MatrixXd(K).cast<long double>(), LongVector::Ones(n), 20, 300);
    const long double eta = residuals[249];
    ASSERT_GT(residuals[199], 1.5L * eta);  // not met in two attempts
    ASSERT_LT(residuals[299], eta / 1.5L);  // met in three
    const double c = double(2 * eta / (1 - eta));
    long double rho = 0;
    ASSERT_NEAR(double(stated_forcing_term(n, c, true, &rho) / eta), 1.0, 1e-4);
    const Step step = one_step(K, c, true);
    ASSERT_EQ(step.stopped_by, nli::StopReason::iteration_limit) << nli::to_string(step.stopped_by);
    EXPECT_LE(linear_residual(K, c, step.x_new), 1.0001L * eta);
}

}  // namespace
