// SPDX-License-Identifier: MIT
// with_jacobian and matrix_free composed with with_solver, in both nesting
// orders: the named solver factorises J(x), or matrix_free's preconditioner
// A(x), and the steps are checked against dense QR solves. Also Anderson
// acceleration and the residual test with these functors.
#include <nonlinear_iterations/matrix_free.hpp>
#include <nonlinear_iterations/nonlinear_iteration.hpp>
#include <nonlinear_iterations/tridiagonal_solver.hpp>

#include "support/jacobian_problems.hpp"
#include "support/problems.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

using Vector = Eigen::VectorXd;
using Dense = Eigen::MatrixXd;
using Sparse = Eigen::SparseMatrix<double>;
using Result = nli::IterationResult<Vector>;
using Tridiagonal = nli::TridiagonalSolver<double>;

// SparseLU under COLAMD that records each matrix it analyses and factorises,
// to show which matrix the steps hand to a named solver.
struct Record {
    int analyses = 0;
    std::vector<Sparse> factorized;
};
Record* record = nullptr;

class RecordingLU : public Eigen::SparseLU<Sparse, Eigen::COLAMDOrdering<int>> {
public:
    using MatrixType = Sparse;
    void analyzePattern(const Sparse& M)
    {
        ++record->analyses;
        SparseLU::analyzePattern(M);
    }
    void factorize(const Sparse& M)
    {
        record->factorized.push_back(M);
        SparseLU::factorize(M);
    }
};

// x + J(x)^{-1} (b - A(x) x) by dense column-pivoting QR.
Vector dense_newton_step(const Dense& A, const Dense& J, const Vector& b, const Vector& x)
{
    return x + J.colPivHouseholderQr().solve(b - A * x);
}

// Newton's iteration by dense QR to the rounding floor.
Vector dense_newton_solution(const Vector& b, Vector x)
{
    for (int k = 0; k < 30; ++k) {
        const Dense A = problems::Conductivity<double>{}(x);
        const Dense J = problems::ConductivityJacobian<double>{}(x);
        x = dense_newton_step(A, J, b, x);
    }
    return x;
}

// The conductivity problem, whose A(x) and J(x) are both tridiagonal, so
// that TridiagonalSolver fits either.
struct Composition {
    const char* name;
    std::function<void(const Vector& b, const Vector& x, Vector& x_new)> step;
    std::function<Result(const Vector& b, const Vector& x0)> solve;
};

template <typename F>
Composition composition(const char* name, F functor)
{
    return {name,
            [functor](const Vector& b, const Vector& x, Vector& x_new) {
                nli::newton_step(functor, b, x, x_new);
            },
            [functor](const Vector& b, const Vector& x0) {
                return nli::newton_solve(functor, b, x0, nli::SolveOptions{});
            }};
}

class JacobianWithSolver : public ::testing::TestWithParam<Composition> {};

// Each order of with_solver and with_jacobian takes the exact Newton step,
// and solves to dense Newton's solution.
TEST_P(JacobianWithSolver, StepAndSolveAreDenseNewtons)
{
    const Composition& c = GetParam();
    const Eigen::Index n = 80;
    const Vector b = problems::conductivity_rhs<double>(n);
    const Vector x = Vector::LinSpaced(n, -1, 1);
    const Vector expected = dense_newton_step(problems::Conductivity<double>{}(x),
                                              problems::ConductivityJacobian<double>{}(x), b, x);
    Vector x_new;
    c.step(b, x, x_new);
    EXPECT_LT((x_new - expected).norm(), 1e-12 * expected.norm());

    const Result result = c.solve(b, Vector::Zero(n));
    const Vector solution = dense_newton_solution(b, Vector::Zero(n));
    EXPECT_TRUE(result.converged()) << nli::to_string(result.stopped_by);
    EXPECT_LT((result.solution - solution).norm(), 1e-10 * solution.norm());
}

std::vector<Composition> jacobian_compositions()
{
    const problems::Conductivity<double> A;
    const problems::ConductivityJacobian<double> J;
    return {
        composition("solver_outside", nli::with_solver<Tridiagonal>(nli::with_jacobian(A, J))),
        composition("solver_inside", nli::with_jacobian(nli::with_solver<Tridiagonal>(A), J)),
        composition("solver_outside_once",
                    nli::with_solver<Tridiagonal>(nli::with_jacobian(A, J), nli::Analysis::once)),
        composition("solver_inside_once",
                    nli::with_jacobian(nli::with_solver<Tridiagonal>(A, nli::Analysis::once), J)),
    };
}

INSTANTIATE_TEST_SUITE_P(Orders, JacobianWithSolver, ::testing::ValuesIn(jacobian_compositions()),
                         test_support::CaseName{});

// The named solver gets J(x), not A(x), in either order; under
// Analysis::once it analyses J's pattern once a solve.
TEST(JacobianWithSolver, TheSolverFactorisesJ)
{
    const problems::Conductivity<double> A;
    const problems::ConductivityJacobian<double> J;
    const Vector b = problems::conductivity_rhs<double>(40);
    const Vector x = Vector::LinSpaced(40, -1, 1);
    const Dense expected = J(x);
    const auto check = [&](const auto& functor, const char* order) {
        Record seen;
        record = &seen;
        Vector x_new;
        nli::newton_step(functor, b, x, x_new);
        ASSERT_EQ(seen.factorized.size(), 1u) << order;
        EXPECT_EQ(Dense(seen.factorized[0]), expected) << order;
        record = nullptr;
    };
    check(nli::with_solver<RecordingLU>(nli::with_jacobian(A, J)), "solver outside");
    check(nli::with_jacobian(nli::with_solver<RecordingLU>(A), J), "solver inside");

    Record seen;
    record = &seen;
    const Result result = nli::newton_solve(
        nli::with_solver<RecordingLU>(nli::with_jacobian(A, J), nli::Analysis::once), b,
        Vector::Zero(40), nli::SolveOptions{});
    record = nullptr;
    EXPECT_TRUE(result.converged());
    EXPECT_EQ(seen.analyses, 1);
    EXPECT_EQ(static_cast<int>(seen.factorized.size()), result.steps);
    EXPECT_EQ(Dense(seen.factorized[0]), Dense(J(Vector::Zero(40))));
}

// matrix_free preconditions with the named solver's factorisation of A(x),
// in either order, and still solves to dense Newton's solution.
TEST(MatrixFreeWithSolver, PreconditionsWithTheSolversFactorisationOfA)
{
    const problems::Conductivity<double> A;
    const Eigen::Index n = 80;
    const Vector b = problems::conductivity_rhs<double>(n);
    const Vector x0 = Vector::Zero(n);
    const Vector solution = dense_newton_solution(b, x0);
    const auto check = [&](const auto& functor, const char* order) {
        Record seen;
        record = &seen;
        const Result result = nli::newton_solve(functor, b, x0, nli::SolveOptions{});
        record = nullptr;
        EXPECT_TRUE(result.converged()) << order << ": " << nli::to_string(result.stopped_by);
        EXPECT_LT((result.solution - solution).norm(), 1e-8 * solution.norm()) << order;
        ASSERT_EQ(static_cast<int>(seen.factorized.size()), result.steps) << order;
        EXPECT_EQ(Dense(seen.factorized[0]), Dense(A(x0))) << order;
        EXPECT_EQ(seen.analyses, 1) << order;
    };
    check(nli::matrix_free(nli::with_solver<RecordingLU>(A, nli::Analysis::once)), "inside");
    check(nli::with_solver<RecordingLU>(nli::matrix_free(A), nli::Analysis::once), "outside");
    // TridiagonalSolver's preconditioner gives the same steps as SparseLU's
    // up to rounding.
    const Result tridiagonal =
        nli::newton_solve(nli::matrix_free(nli::with_solver<Tridiagonal>(A)), b, x0, {});
    EXPECT_TRUE(tridiagonal.converged());
    EXPECT_LT((tridiagonal.solution - solution).norm(), 1e-8 * solution.norm());
}

// Counts its calls through a pointer, so that copies share the count.
struct CountingJacobian {
    int* calls;
    Sparse operator()(const Vector& x) const
    {
        ++*calls;
        return problems::ConductivityJacobian<double>{}(x);
    }
};

// Anderson acceleration takes A alone from a Jacobian's or matrix_free's
// chain, bit for bit; Newton's solve still refuses it.
TEST(WrappedFunctors, AndersonUsesAAloneAndNewtonRefusesIt)
{
    const problems::Conductivity<double> A;
    const Vector b = problems::conductivity_rhs<double>(30);
    nli::SolveOptions options;
    options.anderson_depth = 3;
    int calls = 0;
    const auto AJ = nli::with_jacobian(A, CountingJacobian{&calls});
    const Result plain = nli::fixed_point_solve(A, b, options);
    const Result tridiagonal = nli::fixed_point_solve(nli::with_solver<Tridiagonal>(A), b, options);
    ASSERT_TRUE(plain.converged());
    const std::vector<std::pair<Result, const Result*>> cases = {
        {nli::fixed_point_solve(AJ, b, options), &plain},
        {nli::fixed_point_solve(nli::matrix_free(A), b, options), &plain},
        {nli::fixed_point_solve(nli::with_solver<Tridiagonal>(nli::matrix_free(AJ)), b, options),
         &tridiagonal}};
    for (const auto& [wrapped, expected] : cases) {
        EXPECT_EQ(wrapped.solution, expected->solution);
        EXPECT_EQ(wrapped.steps, expected->steps);
    }
    EXPECT_EQ(calls, 0);
    EXPECT_THROW(nli::newton_solve(AJ, b, options), std::invalid_argument);
    EXPECT_THROW(nli::newton_solve(nli::matrix_free(A), b, options), std::invalid_argument);
}

// With the residual test on, the steps call a kept copy of the functor,
// through which they still find J; Newton calls J once a step and stops by
// the residual.
TEST(WrappedFunctors, TheResidualTestKeepsTheJacobian)
{
    const Eigen::Index n = 60;
    const Vector b = problems::conductivity_rhs<double>(n);
    int calls = 0;
    nli::SolveOptions options;
    options.atol = 0;
    options.rtol = 0;
    options.residual_tolerance = 1e-10;
    const Result result = nli::newton_solve(
        nli::with_solver<Tridiagonal>(
            nli::with_jacobian(problems::Conductivity<double>{}, CountingJacobian{&calls}),
            nli::Analysis::once),
        b, Vector::Zero(n), options);
    EXPECT_EQ(result.stopped_by, nli::StopReason::residual);
    EXPECT_EQ(calls, result.steps);
    const Dense A = problems::Conductivity<double>{}(result.solution);
    EXPECT_LE((A * result.solution - b).norm(), 1e-10 * b.norm());
}

// One step of with_solver<TridiagonalSolver>(with_jacobian(A, J)) in each
// scalar, against a dense QR step in that scalar.
template <typename Scalar>
class JacobianWithSolverScalar : public ::testing::Test {
};
using Scalars = ::testing::Types<float, double, long double>;
TYPED_TEST_SUITE(JacobianWithSolverScalar, Scalars, test_support::ScalarName);

TYPED_TEST(JacobianWithSolverScalar, StepIsTheDenseNewtonStep)
{
    using Scalar = TypeParam;
    using V = problems::Vector<Scalar>;
    using M = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    const problems::Conductivity<Scalar> A;
    const problems::ConductivityJacobian<Scalar> J;
    const Eigen::Index n = 30;
    const V b = problems::conductivity_rhs<Scalar>(n);
    const V x = V::LinSpaced(n, Scalar(-0.5), Scalar(0.5));
    const M Ad = A(x);
    const M Jd = J(x);
    const V expected = x + Jd.colPivHouseholderQr().solve(b - Ad * x);
    V x_new;
    nli::newton_step(nli::with_solver<nli::TridiagonalSolver<Scalar>>(nli::with_jacobian(A, J)), b,
                     x, x_new);
    EXPECT_LT((x_new - expected).norm(),
              1000 * std::numeric_limits<Scalar>::epsilon() * expected.norm());
}

}  // namespace
