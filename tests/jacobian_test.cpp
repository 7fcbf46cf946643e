// SPDX-License-Identifier: MIT
// Newton's method with the caller's Jacobian (with_jacobian), without one
// (matrix_free), and the check of a Jacobian (jacobian_error), on forms of
// A(x) that the norm-shift step does not fit. Each Jacobian is derived by
// hand in support/jacobian_problems.hpp; steps are checked against dense LU
// solves.
#include <nonlinear_iterations/matrix_free.hpp>
#include <nonlinear_iterations/nonlinear_iteration.hpp>
#include <nonlinear_iterations/tridiagonal_problem.hpp>

#include "support/jacobian_problems.hpp"
#include "support/problems.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

using Vector = Eigen::VectorXd;
using Dense = Eigen::MatrixXd;
using Result = nli::IterationResult<Vector>;

// A problem: the functor, its Jacobian, b and the start, as type-erased
// functors so that one table holds both forms.
struct Problem {
    const char* name;
    std::function<Eigen::SparseMatrix<double>(const Vector&)> A;
    std::function<Eigen::SparseMatrix<double>(const Vector&)> J;
    Vector b;
    Vector x0;
};

std::vector<Problem> problem_table()
{
    const Eigen::Index n_shift = 200;
    const Eigen::Index n_cond = 400;
    return {
        {"half_shift", problems::HalfShift<double>{}, problems::HalfShiftJacobian<double>{},
         Vector::LinSpaced(n_shift, -10, 20), Vector::LinSpaced(n_shift, -10, 20)},
        {"conductivity", problems::Conductivity<double>{}, problems::ConductivityJacobian<double>{},
         problems::conductivity_rhs<double>(n_cond), Vector::Zero(n_cond)},
    };
}

void PrintTo(const Problem& p, std::ostream* out)
{
    *out << p.name;
}

double relative_residual(const Problem& p, const Vector& x)
{
    const Dense A = p.A(x);
    return (A * x - p.b).norm() / p.b.norm();
}

class ProblemTest : public ::testing::TestWithParam<Problem> {};

TEST_P(ProblemTest, HandDerivedJacobianPassesTheCheck)
{
    const Problem& p = GetParam();
    const Eigen::Index n = p.b.size();
    for (const Vector& x : {p.b, Vector(0.5 * p.b + Vector::Constant(n, 0.25)),
                            Vector(Vector::LinSpaced(n, -1, 1))}) {
        EXPECT_LT(nli::jacobian_error(p.A, p.J, x), 1e-8) << p.name;
    }
}

TEST_P(ProblemTest, OneWrongEntryFailsTheCheck)
{
    const Problem& p = GetParam();
    const Eigen::Index n = p.b.size();
    const Vector x = Vector::LinSpaced(n, -1, 1);
    for (const Eigen::Index row : {Eigen::Index(0), n / 2, n - 1}) {
        const auto wrong = [&p, row](const Vector& y) {
            Eigen::SparseMatrix<double> J = p.J(y);
            J.coeffRef(row, row) *= 1.01;
            return J;
        };
        EXPECT_GT(nli::jacobian_error(p.A, wrong, x), 1e-4) << p.name << ", row " << row;
    }
}

TEST_P(ProblemTest, WithJacobianStepIsTheDenseNewtonStep)
{
    const Problem& p = GetParam();
    const Vector x = Vector::LinSpaced(p.b.size(), -1, 1);
    const Dense A = p.A(x);
    const Dense J = p.J(x);
    const Vector expected = x + J.partialPivLu().solve(p.b - A * x);
    Vector x_new;
    nli::newton_step(nli::with_jacobian(p.A, p.J), p.b, x, x_new);
    EXPECT_LT((x_new - expected).norm(), 1e-12 * expected.norm()) << p.name;
}

// Updates e_k = ||x_k - x_{k+1}||: from the first one below a tenth of the
// solution's norm on, each update above the rounding floor is at most
// C e_k^2.
TEST_P(ProblemTest, WithJacobianConvergesQuadratically)
{
    const Problem& p = GetParam();
    std::vector<double> updates;
    nli::SolveOptions options;
    const Result result = nli::newton_solve(nli::with_jacobian(p.A, p.J), p.b, p.x0, options,
                                            [&](int, double e) { updates.push_back(e); });
    ASSERT_TRUE(result.converged()) << p.name << ": " << nli::to_string(result.stopped_by);
    EXPECT_LT(relative_residual(p, result.solution), 1e-12) << p.name;
    const double floor = 1e-13 * result.solution.norm();
    int checked = 0;
    for (std::size_t k = 0; k + 1 < updates.size(); ++k) {
        if (updates[k] < 0.1 * result.solution.norm() && updates[k + 1] > floor) {
            EXPECT_LE(updates[k + 1], 100 * updates[k] * updates[k]) << p.name << ", step " << k;
            ++checked;
        }
    }
    EXPECT_GE(checked, 2) << p.name;

    // The norm-shift step, whose Jacobian is wrong here, is slower or fails.
    options.max_iterations = 200;
    const Result shift = nli::newton_solve(p.A, p.b, p.x0, options);
    EXPECT_TRUE(!shift.converged() || shift.steps > result.steps + 5) << p.name;
}

TEST_P(ProblemTest, MatrixFreeReachesTheSameSolution)
{
    const Problem& p = GetParam();
    const Result exact = nli::newton_solve(nli::with_jacobian(p.A, p.J), p.b, p.x0, {});
    ASSERT_TRUE(exact.converged());
    const Result differences = nli::newton_solve(nli::matrix_free(p.A), p.b, p.x0, {});
    const Result products =
        nli::newton_solve(nli::matrix_free(nli::with_jacobian(p.A, p.J)), p.b, p.x0, {});
    for (const Result* r : {&differences, &products}) {
        ASSERT_TRUE(r->converged()) << p.name << ": " << nli::to_string(r->stopped_by);
        EXPECT_LE(r->steps, exact.steps + 3) << p.name;
        EXPECT_LT((r->solution - exact.solution).norm(), 1e-10 * exact.solution.norm()) << p.name;
        EXPECT_LT(relative_residual(p, r->solution), 1e-12) << p.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, ProblemTest, ::testing::ValuesIn(problem_table()),
                         [](const auto& info) { return std::string(info.param.name); });

// The programs' own form, where the norm-shift step is exact: one
// matrix_free step is within its forcing term (at most 1/10 of the residual)
// of the exact step, also where b is far larger than A(x) x, whose
// differences b's rounding must not drown; and the solves agree.
TEST(MatrixFree, AgreesWithTheNormShiftStepOnTheProgramsForm)
{
    const int n = 50;
    Eigen::SparseMatrix<double> T(n, n);
    nli::insert_tridiagonal_pattern(T);
    const nli::TridiagonalShift A(T, n);
    const Vector b = Vector::LinSpaced(n, -1, 1);
    const struct {
        double b_scale;
        Vector x;
    } points[] = {{1, 3 * b}, {1, Vector::Constant(n, 0.01)}, {1e38, 0.5 * b}, {1e-30, b}};
    for (const auto& point : points) {
        const Vector rhs = point.b_scale * b;
        const Vector& x = point.x;
        Vector exact;
        Vector inexact;
        nli::newton_step(A, rhs, x, exact);
        nli::newton_step(nli::matrix_free(A), rhs, x, inexact);
        // ||d - d*|| <= ||J^{-1}|| ||r - J d|| <= ||J^{-1}|| eta ||J d*||, J
        // dense from the norm-shift form's Jacobian.
        const Dense J = Dense(A(x)) + x * x.transpose() / x.norm();
        const Eigen::JacobiSVD<Dense> svd(J);
        const double condition = svd.singularValues()(0) / svd.singularValues()(n - 1);
        EXPECT_LE((inexact - exact).norm(), 0.1 * condition * (exact - x).norm())
            << "b scaled by " << point.b_scale;
    }

    const Result shift = nli::newton_solve(A, b, nli::SolveOptions{});
    const Result free = nli::newton_solve(nli::matrix_free(A), b, nli::SolveOptions{});
    ASSERT_TRUE(free.converged());
    EXPECT_LE(free.steps, shift.steps + 3);
    EXPECT_LT((free.solution - shift.solution).norm(), 1e-12 * shift.solution.norm());
}

template <typename Scalar>
class ScalarTest : public ::testing::Test {
};
using Scalars = ::testing::Types<float, double, long double>;
TYPED_TEST_SUITE(ScalarTest, Scalars, test_support::ScalarName);

// jacobian_error in every scalar: a NaN past the first entry of J(x), x or
// A(x) makes J unverifiable, +infinity, never "right"; std::cref is taken
// as with_jacobian takes it; a size mismatch names x, also at n = 0.
TYPED_TEST(ScalarTest, JacobianErrorRefusesWhatItCannotVerify)
{
    using Scalar = TypeParam;
    using V = problems::Vector<Scalar>;
    using S = problems::Sparse<Scalar>;
    const Scalar nan = std::numeric_limits<Scalar>::quiet_NaN();
    const Scalar inf = std::numeric_limits<Scalar>::infinity();
    const problems::Conductivity<Scalar> A;
    const problems::ConductivityJacobian<Scalar> J;
    const V x = V::LinSpaced(5, -1, 1);
    const auto nan_J = [&](const V& y) {
        S M = J(y);
        M.coeffRef(3, 3) = nan;
        return M;
    };
    const auto nan_A = [&](const V& y) {
        S M = A(y);
        M.coeffRef(2, 2) = nan;
        return M;
    };
    V nan_x = x;
    nan_x(4) = nan;
    EXPECT_EQ(nli::jacobian_error(A, nan_J, x), inf);
    EXPECT_EQ(nli::jacobian_error(nan_A, J, x), inf);
    EXPECT_EQ(nli::jacobian_error(A, J, nan_x), inf);

    const Scalar right = nli::jacobian_error(A, J, x);
    EXPECT_LT(right, std::cbrt(std::numeric_limits<Scalar>::epsilon()));
    EXPECT_EQ(nli::jacobian_error(std::cref(A), std::cref(J), x), right);

    const auto message = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    const auto three = [](const V&) { return S(3, 3); };
    const auto empty = [](const V&) { return S(0, 0); };
    EXPECT_NE(message([&] { nli::jacobian_error(three, J, V::Zero(4)); }).find("but x has 4"),
              std::string::npos);
    EXPECT_NE(message([&] { nli::jacobian_error(three, empty, V()); }).find("A(x) is 3 x 3"),
              std::string::npos);
    EXPECT_EQ(nli::jacobian_error(empty, empty, V()), Scalar(0));
}

// Every way, in every scalar, on the conductivity problem from 0; the
// residual is checked densely in the scalar itself.
TYPED_TEST(ScalarTest, ConductivityConvergesEveryWay)
{
    using Scalar = TypeParam;
    using V = problems::Vector<Scalar>;
    const Eigen::Index n = 40;
    const problems::Conductivity<Scalar> A;
    const problems::ConductivityJacobian<Scalar> J;
    const V b = problems::conductivity_rhs<Scalar>(n);
    const V x0 = V::Zero(n);
    const Scalar eps = std::numeric_limits<Scalar>::epsilon();
    EXPECT_LT(nli::jacobian_error(A, J, b), std::cbrt(eps));

    nli::SolveOptions options;
    options.max_iterations = 50;
    const auto exact = nli::newton_solve(nli::with_jacobian(A, J), b, x0, options);
    const auto differences = nli::newton_solve(nli::matrix_free(A), b, x0, options);
    const auto products =
        nli::newton_solve(nli::matrix_free(nli::with_jacobian(A, J)), b, x0, options);
    for (const auto* r : {&exact, &differences, &products}) {
        ASSERT_TRUE(r->converged()) << nli::to_string(r->stopped_by);
        EXPECT_LE(r->steps, exact.steps + 3);
        const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> M = A(r->solution);
        EXPECT_LT((M * r->solution - b).norm(), 1e4 * eps * b.norm());
    }

    // One step against a dense LU solve in the scalar.
    const V x = V::LinSpaced(n, -1, 1);
    const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> Ad = A(x);
    const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> Jd = J(x);
    const V expected = x + Jd.partialPivLu().solve(b - Ad * x);
    V x_new;
    nli::newton_step(nli::with_jacobian(A, J), b, x, x_new);
    EXPECT_LT((x_new - expected).norm(), 1e3 * eps * expected.norm());
}

// A(x) = diag(c - x_i): F_i = c x_i - x_i^2 - b_i, J = diag(c - 2 x_i), which
// is singular at x_i = c / 2 where A(x) is not.
struct Diagonal {
    double c = 2;
    double slope = 1;  // A_ii = c - slope x_i
    Eigen::SparseMatrix<double> operator()(const Vector& x) const
    {
        Eigen::SparseMatrix<double> M(x.size(), x.size());
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            M.insert(i, i) = c - slope * x(i);
        }
        return M;
    }
};
struct DiagonalJacobian {
    double c = 2;
    Eigen::SparseMatrix<double> operator()(const Vector& x) const { return Diagonal{c, 2}(x); }
};

struct FailureCase {
    const char* name;
    std::function<Result(const Vector& b, const Vector& x0)> solve;
    std::function<void(const Vector& b, const Vector& x0, Vector& x_new)> step;
    Vector x0;
    nli::StopReason expected;
};

template <typename Functor>
FailureCase failure_case(const char* name, Functor A, Vector x0, nli::StopReason expected)
{
    return {
        name, [A](const Vector& b, const Vector& x) { return nli::newton_solve(A, b, x, {}); },
        [A](const Vector& b, const Vector& x, Vector& x_new) { nli::newton_step(A, b, x, x_new); },
        std::move(x0), expected};
}

TEST(Failures, EndTheSolveUnconvergedWithTheirReason)
{
    Vector singular_J(3);
    singular_J << 1, 0.3, -0.2;  // x_0 = c / 2
    Vector singular_A(3);
    singular_A << 2, 0.3, -0.2;  // x_0 = c
    const std::vector<FailureCase> cases = {
        failure_case("singular J, LU", nli::with_jacobian(Diagonal{}, DiagonalJacobian{}),
                     singular_J, nli::StopReason::factorization_failed),
        failure_case("singular J, GMRES on J",
                     nli::matrix_free(nli::with_jacobian(Diagonal{}, DiagonalJacobian{})),
                     singular_J, nli::StopReason::linear_solve_failed),
        failure_case("singular J, GMRES on differences", nli::matrix_free(Diagonal{}), singular_J,
                     nli::StopReason::linear_solve_failed),
        failure_case("singular A, GMRES's preconditioner", nli::matrix_free(Diagonal{}), singular_A,
                     nli::StopReason::factorization_failed),
        failure_case("singular A, GMRES on J, preconditioner",
                     nli::matrix_free(nli::with_jacobian(Diagonal{}, DiagonalJacobian{})),
                     singular_A, nli::StopReason::factorization_failed),
    };
    const Vector b = Vector::Constant(3, 3.0);
    for (const FailureCase& c : cases) {
        const Result r = c.solve(b, c.x0);
        EXPECT_EQ(r.stopped_by, c.expected) << c.name << ": " << nli::to_string(r.stopped_by);
        EXPECT_FALSE(r.converged()) << c.name;
        EXPECT_EQ(r.steps, 1) << c.name;
        EXPECT_EQ(r.solution, c.x0) << c.name << ": the start, the last finite iterate";
        Vector x_new;
        c.step(b, c.x0, x_new);
        EXPECT_TRUE(x_new.array().isNaN().all()) << c.name;
    }
}

// A wrapper of the kind that chooses a solver: it names what it wraps and
// hands it out, and is called as it.
template <typename F>
struct Passthrough {
    using wrapped_type = F;
    F inner;
    const F& wrapped() const { return inner; }
    template <typename X>
    auto operator()(const X& x) const -> decltype(inner(x))
    {
        return inner(x);
    }
};
template <typename F>
Passthrough<F> passthrough(F f)
{
    return {std::move(f)};
}

// The Jacobian and matrix_free are found through other wrappers, nested
// either way, and take the same steps bit for bit.
TEST(Wrappers, AreFoundThroughAChainInEitherOrder)
{
    const problems::Conductivity<double> A;
    const problems::ConductivityJacobian<double> J;
    const Vector b = problems::conductivity_rhs<double>(60);
    const Vector x = Vector::LinSpaced(60, -1, 1);
    const auto step = [&](const auto& functor) {
        Vector x_new;
        nli::newton_step(functor, b, x, x_new);
        return x_new;
    };
    const Vector with_J = step(nli::with_jacobian(A, J));
    EXPECT_EQ(step(passthrough(nli::with_jacobian(A, J))), with_J);
    EXPECT_EQ(step(nli::with_jacobian(passthrough(A), J)), with_J);
    EXPECT_EQ(step(nli::with_jacobian(std::cref(A), std::cref(J))), with_J);
    EXPECT_NE(step(A), with_J);  // the norm-shift step is another step

    const Vector free = step(nli::matrix_free(A));
    EXPECT_EQ(step(passthrough(nli::matrix_free(A))), free);
    EXPECT_EQ(step(nli::matrix_free(passthrough(A))), free);
    const Vector free_J = step(nli::matrix_free(nli::with_jacobian(A, J)));
    EXPECT_EQ(step(nli::with_jacobian(nli::matrix_free(A), J)), free_J);
    EXPECT_EQ(step(passthrough(nli::matrix_free(passthrough(nli::with_jacobian(A, J))))), free_J);
}

// Counts its calls through a pointer, so that copies share the count.
struct CountingJacobian {
    int* calls;
    Eigen::SparseMatrix<double> operator()(const Vector& x) const
    {
        ++*calls;
        return problems::ConductivityJacobian<double>{}(x);
    }
};

TEST(WithJacobian, FixedPointUsesAAloneAndNewtonCallsJOnceAStep)
{
    const problems::Conductivity<double> A;
    const Vector b = problems::conductivity_rhs<double>(30);
    int calls = 0;
    const auto AJ = nli::with_jacobian(A, CountingJacobian{&calls});
    const Result plain = nli::fixed_point_solve(A, b, nli::SolveOptions{});
    const Result wrapped = nli::fixed_point_solve(AJ, b, nli::SolveOptions{});
    EXPECT_EQ(wrapped.solution, plain.solution);
    EXPECT_EQ(calls, 0);
    const Result newton = nli::newton_solve(AJ, b, Vector::Zero(30), nli::SolveOptions{});
    EXPECT_TRUE(newton.converged());
    EXPECT_EQ(calls, newton.steps);
}

// Stores what it is given: a copy unless std::ref, whose later changes the
// wrapper then sees.
TEST(WithJacobian, CopiesUnlessGivenReferences)
{
    problems::HalfShift<double> A;
    problems::HalfShiftJacobian<double> J;
    const auto copied = nli::with_jacobian(A, J);
    const auto referred = nli::with_jacobian(std::ref(A), std::ref(J));
    A.c = 5;
    J.c = 5;
    const Vector x = Vector::LinSpaced(20, -1, 1);
    EXPECT_EQ(copied.wrapped()(x).coeff(0, 0), 2 + 1 + x.norm() / 2);
    EXPECT_EQ(referred(x).coeff(0, 0), 2 + 5 + x.norm() / 2);
    EXPECT_EQ(referred.jacobian(x).coeff(0, 0), Dense(J(x))(0, 0));
    EXPECT_EQ(copied.jacobian(x).coeff(0, 0),
              Dense(problems::HalfShiftJacobian<double>{}(x))(0, 0));
}

// A J(x) of the wrong shape is refused in every routine, by its own name.
TEST(WithJacobian, RefusesAJacobianOfTheWrongShape)
{
    const problems::Conductivity<double> A;
    const Vector b = problems::conductivity_rhs<double>(6);
    const auto wide = [](const Vector& x) {
        return Eigen::SparseMatrix<double>(x.size(), x.size() + 1);
    };
    const auto small = [](const Vector& x) {
        return Eigen::SparseMatrix<double>(x.size() - 1, x.size() - 1);
    };
    const auto refused = [](const std::function<void()>& call, const std::string& routine) {
        try {
            call();
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            return what.find(routine) != std::string::npos &&
                   what.find("J(x) is") != std::string::npos;
        }
        return false;
    };
    Vector x_new;
    EXPECT_TRUE(
        refused([&] { nli::newton_solve(nli::with_jacobian(A, wide), b, {}); }, "newton_solve"));
    EXPECT_TRUE(refused([&] { nli::newton_step(nli::with_jacobian(A, small), b, b, x_new); },
                        "newton_step"));
    EXPECT_TRUE(
        refused([&] { nli::newton_solve(nli::matrix_free(nli::with_jacobian(A, small)), b, {}); },
                "newton_solve"));
    EXPECT_TRUE(refused([&] { nli::jacobian_error(A, wide, b); }, "jacobian_error"));
    EXPECT_EQ(x_new.size(), 0);
}

}  // namespace
