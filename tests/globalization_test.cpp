// SPDX-License-Identifier: MIT
// The backtracking line search, the fixed point's relaxation and the
// divergence test of the silent solves, and the order of all the stop
// tests, with what the result holds after each.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include "support/problems.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

using Vector = Eigen::VectorXd;
using Sparse = Eigen::SparseMatrix<double>;
using Result = nli::IterationResult<Vector>;
using nli::StopReason;

Sparse diagonal_matrix(const Vector& d)
{
    Sparse M(d.size(), d.size());
    for (Eigen::Index i = 0; i < d.size(); ++i) {
        M.insert(i, i) = d(i);
    }
    return M;
}

// F(x) = arctan(x) - b entry by entry: A(x) = diag(arctan(x_i) / x_i),
// J(x) = diag(1 / (1 + x_i^2)). Newton's full step overshoots from |x_i|
// beyond about 1.39, the start of its two-cycle, and grows without bound.
struct Arctan {
    Sparse operator()(const Vector& x) const
    {
        return diagonal_matrix(x.unaryExpr([](double v) { return v == 0 ? 1 : std::atan(v) / v; }));
    }
};
struct ArctanJacobian {
    double sign = 1;  // -1: a Jacobian of the wrong sign, whose direction ascends
    Sparse operator()(const Vector& x) const
    {
        return diagonal_matrix(x.unaryExpr([this](double v) { return sign / (1 + v * v); }));
    }
};

// F(x) = cbrt(x) - b: the full Newton step is x - 3 x + 3 b x^(2/3), about
// -2 x, so the residual grows by about 2^(1/3) a step, without bound.
struct Cbrt {
    Sparse operator()(const Vector& x) const
    {
        return diagonal_matrix(x.unaryExpr([](double v) { return std::cbrt(v) / v; }));
    }
};
struct CbrtJacobian {
    Sparse operator()(const Vector& x) const
    {
        return diagonal_matrix(
            x.unaryExpr([](double v) { return 1 / (3 * std::cbrt(v) * std::cbrt(v)); }));
    }
};

const Vector arctan_b = Vector::LinSpaced(50, 0.1, 0.5);

nli::SolveOptions backtracking()
{
    nli::SolveOptions options;
    options.line_search = nli::LineSearch::backtracking;
    return options;
}

TEST(LineSearch, BacktrackingConvergesWhereTheFullNewtonStepDiverges)
{
    const auto AJ = nli::with_jacobian(Arctan{}, ArctanJacobian{});
    const Vector x0 = Vector::Constant(50, 3.0);
    const Result full = nli::newton_solve(AJ, arctan_b, x0, nli::SolveOptions{});
    EXPECT_FALSE(full.converged()) << nli::to_string(full.stopped_by);
    const Result damped = nli::newton_solve(AJ, arctan_b, x0, backtracking());
    ASSERT_TRUE(damped.converged()) << nli::to_string(damped.stopped_by);
    const Vector root = arctan_b.unaryExpr([](double v) { return std::tan(v); });
    EXPECT_LE((damped.solution - root).cwiseAbs().maxCoeff(), 1e-12);
}

// Where every full step decreases the residual enough, the line search
// takes each as it is: the iterates of LineSearch::none, bit for bit.
template <typename Scalar>
class FullStepTest : public ::testing::Test {
};
using Scalars = ::testing::Types<float, double, long double>;
TYPED_TEST_SUITE(FullStepTest, Scalars, test_support::ScalarName);

TYPED_TEST(FullStepTest, BacktrackingTakesEveryFullStepThatDescends)
{
    using Scalar = TypeParam;
    using V = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    const auto A = [](const V& x) {
        // 4 I + ||x|| I + the path Laplacian: the norm-shift form
        Eigen::SparseMatrix<Scalar> M(x.size(), x.size());
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            M.insert(i, i) = 6 + x.norm();
            if (i > 0) {
                M.insert(i, i - 1) = -1;
                M.insert(i - 1, i) = -1;
            }
        }
        return M;
    };
    const V b = V::LinSpaced(30, Scalar(-1), Scalar(2));
    for (const bool newton : {false, true}) {
        std::vector<V> plain, searched;
        const auto record = [](std::vector<V>& to) {
            return [&to](const nli::StepInfo<V>& info) { to.push_back(info.iterate); };
        };
        nli::SolveOptions options;
        const auto a = newton ? nli::newton_solve(A, b, options, record(plain))
                              : nli::fixed_point_solve(A, b, options, record(plain));
        options.line_search = nli::LineSearch::backtracking;
        const auto c = newton ? nli::newton_solve(A, b, options, record(searched))
                              : nli::fixed_point_solve(A, b, options, record(searched));
        ASSERT_TRUE(a.converged());
        EXPECT_EQ(nli::to_string(c.stopped_by), nli::to_string(a.stopped_by));
        EXPECT_EQ(searched, plain) << (newton ? "Newton" : "fixed point");
        EXPECT_EQ(c.last_update, a.last_update);
    }
}

// A direction that ascends: every step length fails, and the solve ends
// at the start, the last finite iterate, unconverged.
TEST(LineSearch, ADirectionThatDoesNotDescendFails)
{
    const Vector x0 = Vector::Constant(50, 0.5);
    std::vector<double> updates;
    const Result r =
        nli::newton_solve(nli::with_jacobian(Arctan{}, ArctanJacobian{-1}), arctan_b, x0,
                          backtracking(), [&](int, double u) { updates.push_back(u); });
    EXPECT_EQ(r.stopped_by, StopReason::line_search_failed);
    EXPECT_FALSE(r.converged());
    EXPECT_EQ(r.steps, 1);
    EXPECT_EQ(r.solution, x0);
    // The update reported is the full step's, ||J^-1 F(x0)||, not a damped one.
    const Vector F0 = x0.unaryExpr([](double v) { return std::atan(v); }) - arctan_b;
    const Vector delta = F0.cwiseProduct(Vector::Constant(50, 1 + 0.25));
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_NEAR(updates[0], delta.norm(), 1e-14 * delta.norm());
}

// The sufficient decrease and the halving limit, on a 1 x 1 fixed point
// from x = 1, b = 1 whose full step goes to 2 (A(1) = 1/2, F(1) = -1/2), and
// whose residual at 1 + t is the test's own f(t): A(y) = (1 + f(y - 1)) / y.
struct SearchCase {
    const char* name;
    double (*f)(double t);
    StopReason expected;
    double solution;
    int steps = 1;
};

TEST(LineSearch, TakesTheFirstLengthOfSufficientDecreaseWithinTwentyHalvings)
{
    const double last = std::ldexp(1.0, -nli::max_line_search_halvings);  // 2^-20
    const std::vector<SearchCase> cases = {
        // twice the decrease asked for, but only from 2^-20 on: the last trial
        {"decrease at the last halving",
         [](double t) { return t <= 0x1p-20 ? -0.5 * (1 - 2e-4 * t) : -1.0; },
         StopReason::iteration_limit, 1 + last},
        {"decrease one halving too late",
         [](double t) { return t <= 0x1p-21 ? -0.5 * (1 - 2e-4 * t) : -1.0; },
         StopReason::line_search_failed, 1},
        // a decrease at every length, but half of the 1e-4 t asked for
        {"too little decrease", [](double t) { return -0.5 * (1 - 0.5e-4 * t); },
         StopReason::line_search_failed, 1},
        {"full step", [](double t) { return -0.5 * (1 - 2e-4 * t); }, StopReason::iteration_limit,
         2},
        // the full step to 2, where |F| = 1/4; the next direction reaches
        // only |F| = 0.3, less than the start's 1/2 but more than 1/4
        {"decrease measured from the last iterate",
         [](double t) { return t == 0   ? -0.5
                               : t <= 1 ? -0.25
                                        : -0.3; },
         StopReason::line_search_failed, 2, 2},
    };
    for (const SearchCase& c : cases) {
        const auto f = c.f;
        const auto A = [f](const Vector& y) {
            return diagonal_matrix(Vector::Constant(1, (1 + f(y(0) - 1)) / y(0)));
        };
        nli::SolveOptions options = backtracking();
        options.atol = 0;
        options.rtol = 0;
        options.max_iterations = c.steps;
        const Result r = nli::fixed_point_solve(A, Vector::Ones(1), options);
        EXPECT_EQ(nli::to_string(r.stopped_by), nli::to_string(c.expected)) << c.name;
        EXPECT_EQ(r.solution(0), c.solution) << c.name;
    }
}

// The full Newton iterates of cbrt(x) = b, entry by entry in long double,
// and the first step whose residual passes d times the start's.
int first_diverged_step(const Vector& x0, const Vector& b, double d, int max_steps)
{
    Eigen::Matrix<long double, Eigen::Dynamic, 1> x = x0.cast<long double>();
    const auto residual = [&](const Eigen::Matrix<long double, Eigen::Dynamic, 1>& y) {
        long double sum = 0;
        for (Eigen::Index i = 0; i < y.size(); ++i) {
            const long double f = std::cbrt(y(i)) - b(i);
            sum += f * f;
        }
        return std::sqrt(sum);
    };
    const long double F0 = residual(x);
    for (int k = 1; k <= max_steps; ++k) {
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            const long double c = std::cbrt(x(i));
            x(i) = x(i) - 3 * c * c * (c - b(i));
        }
        const long double ratio = residual(x) / F0;
        EXPECT_GT(std::fabs(ratio / d - 1), 1e-6L) << "too close to d to predict, step " << k;
        if (ratio > d) {
            return k;
        }
    }
    return -1;
}

TEST(Divergence, EndsTheSolveOnceTheResidualPassesItsBound)
{
    const auto AJ = nli::with_jacobian(Cbrt{}, CbrtJacobian{});
    const Vector x0 = Vector::Constant(50, 3.0);
    for (const double d : {4.0, 100.0}) {
        const int expected = first_diverged_step(x0, arctan_b, d, 100);
        ASSERT_GT(expected, 1);
        nli::SolveOptions options;
        options.divergence_tolerance = d;
        const Result r = nli::newton_solve(AJ, arctan_b, x0, options);
        EXPECT_EQ(r.stopped_by, StopReason::diverged) << "d = " << d;
        EXPECT_EQ(r.steps, expected) << "d = " << d;
        EXPECT_FALSE(r.converged());
    }
    // Strictly past the bound: from 1 to 2 on A(y) = (1 + f(y - 1)) / y,
    // b = 1, with f = -1/2 at 0 and +1/2 at 1, |F| is 1/2 at both, exactly.
    const auto A = [](const Vector& y) {
        return diagonal_matrix(Vector::Constant(1, (1 + (y(0) == 1 ? -0.5 : 0.5)) / y(0)));
    };
    for (const double d : {1.0, 0.999}) {
        nli::SolveOptions options;
        options.divergence_tolerance = d;
        options.max_iterations = 1;
        const Result r = nli::fixed_point_solve(A, Vector::Ones(1), options);
        EXPECT_EQ(r.stopped_by, d == 1 ? StopReason::iteration_limit : StopReason::diverged) << d;
    }
    // Off by default: the same solve runs on to a failure or its limit.
    EXPECT_NE(nli::newton_solve(AJ, arctan_b, x0, nli::SolveOptions{}).stopped_by,
              StopReason::diverged);
}

// x_new = x + omega (A(x)^{-1} b - x), each G taken here densely; the
// update reported is the full step's.
TEST(Relaxation, TakesTheRelaxedFixedPointStep)
{
    const test_support::MatrixOf A =
        test_support::diagonal([](const Vector& x) { return 3.0 + x.norm(); });
    const Vector b = Vector::LinSpaced(4, 1.0, 4.0);
    nli::SolveOptions options;
    options.relaxation = 0.5;
    options.max_iterations = 3;
    std::vector<Vector> seen;
    std::vector<double> updates;
    nli::fixed_point_solve(A, b, options, [&](const nli::StepInfo<Vector>& info) {
        seen.push_back(info.iterate);
        updates.push_back(info.update);
    });
    Vector x = b;
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t k = 0; k < seen.size(); ++k) {
        const Vector G = Eigen::MatrixXd(A(x)).partialPivLu().solve(b);
        EXPECT_NEAR(updates[k], (G - x).norm(), 1e-15 * G.norm()) << k;
        x = x + 0.5 * (G - x);
        EXPECT_LE((seen[k] - x).cwiseAbs().maxCoeff(), 1e-15 * x.norm()) << k;
    }
}

TEST(Globalization, RefusesOptionsItCannotServe)
{
    const test_support::MatrixOf A =
        test_support::diagonal([](const Vector& x) { return 3.0 + x.norm(); });
    const Vector b = Vector::Ones(3);
    struct Refusal {
        const char* what;
        std::function<void(nli::SolveOptions&)> set;
        bool newton;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Refusal> refusals = {
        {"relaxation = 0", [](nli::SolveOptions& o) { o.relaxation = 0; }, false},
        {"relaxation = 1.5", [](nli::SolveOptions& o) { o.relaxation = 1.5; }, false},
        {"relaxation = nan", [nan](nli::SolveOptions& o) { o.relaxation = nan; }, false},
        {"relaxation = 0.5", [](nli::SolveOptions& o) { o.relaxation = 0.5; }, true},
        {"anderson_depth = 2",
         [](nli::SolveOptions& o) {
             o.anderson_depth = 2;
             o.line_search = nli::LineSearch::backtracking;
         },
         false},
        {"anderson_depth = 1",
         [](nli::SolveOptions& o) {
             o.anderson_depth = 1;
             o.relaxation = 0.5;
         },
         false},
        {"divergence_tolerance = -1", [](nli::SolveOptions& o) { o.divergence_tolerance = -1; },
         false},
        {"divergence_tolerance = nan",
         [nan](nli::SolveOptions& o) { o.divergence_tolerance = nan; }, true},
        {"line_search must be",
         [](nli::SolveOptions& o) { o.line_search = static_cast<nli::LineSearch>(7); }, true},
    };
    for (const Refusal& r : refusals) {
        nli::SolveOptions options;
        r.set(options);
        try {
            if (r.newton) {
                nli::newton_solve(A, b, options);
            } else {
                nli::fixed_point_solve(A, b, options);
            }
            ADD_FAILURE() << r.what << ": not refused";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(r.what), std::string::npos) << e.what();
        }
    }
}

// The order of the stop tests, each row a step where the named test and the
// one after it both hold, and what the solution is then. On A(x) = 1 + |x|,
// b = 2: from 2, G = 2 / 3, F(2) = 4 and F(2 / 3) = -8 / 9; from 1, the
// fixed point, the update is 0.
struct OrderCase {
    const char* name;
    std::function<Result(const std::function<bool(int, double)>&)> solve;
    bool observer_stops;
    StopReason expected;
    double solution;
};

TEST(StopTests, AreTriedInTheirOrder)
{
    const test_support::MatrixOf A =
        test_support::diagonal([](const Vector& x) { return 1 + x.norm(); });
    const test_support::MatrixOf singular =
        test_support::diagonal([](const Vector&) { return 0.0; });
    const Vector b = Vector::Constant(1, 2.0);
    const Vector fixed = Vector::Constant(1, 1.0);
    const auto with = [](auto set) {
        nli::SolveOptions o;
        set(o);
        return o;
    };
    const std::vector<OrderCase> cases = {
        {"failed step before the observer",
         [&](const auto& on) {
             return nli::fixed_point_solve(singular, b, nli::SolveOptions{}, on);
         },
         true, StopReason::factorization_failed, 2},
        {"failed line search before atol",
         [&](const auto& on) {
             const auto o = with([](nli::SolveOptions& s) {
                 s.line_search = nli::LineSearch::backtracking;
                 s.atol = 0.5;  // the full step, d = F(2) = 2, does not meet it
             });
             // J = -1: the direction +F / 1 ascends from 2
             const auto J = [](const Vector&) { return diagonal_matrix(Vector::Constant(1, -1)); };
             return nli::newton_solve(
                 nli::with_jacobian(
                     [](const Vector&) { return diagonal_matrix(Vector::Constant(1, 2)); }, J),
                 b, o, on);
         },
         true, StopReason::line_search_failed, 2},
        {"atol before rtol",
         [&](const auto& on) {
             return nli::fixed_point_solve(A, b, with([](nli::SolveOptions& s) {
                                               s.atol = 10;
                                               s.rtol = 10;
                                           }),
                                           on);
         },
         true, StopReason::atol, 2.0 / 3},
        {"rtol before stationary",
         [&](const auto& on) {
             return nli::fixed_point_solve(A, b, fixed,
                                           with([](nli::SolveOptions& s) { s.atol = 0; }), on);
         },
         true, StopReason::rtol, 1},
        {"stationary before the residual",
         [&](const auto& on) {
             return nli::fixed_point_solve(A, b, fixed, with([](nli::SolveOptions& s) {
                                               s.atol = 0;
                                               s.rtol = 0;
                                               s.residual_tolerance = 1;
                                           }),
                                           on);
         },
         true, StopReason::stationary, 1},
        {"residual before divergence",
         [&](const auto& on) {
             return nli::fixed_point_solve(A, b, with([](nli::SolveOptions& s) {
                                               s.residual_tolerance = 1e300;
                                               s.divergence_tolerance = 1e-300;
                                           }),
                                           on);
         },
         true, StopReason::residual, 2.0 / 3},
        {"divergence before the observer",
         [&](const auto& on) {
             return nli::fixed_point_solve(
                 A, b, with([](nli::SolveOptions& s) { s.divergence_tolerance = 1e-3; }), on);
         },
         true, StopReason::diverged, 2.0 / 3},
        {"the observer",
         [&](const auto& on) { return nli::fixed_point_solve(A, b, nli::SolveOptions{}, on); },
         true, StopReason::stopped_by_observer, 2.0 / 3},
    };
    for (const OrderCase& c : cases) {
        const bool stops = c.observer_stops;
        const Result r = c.solve([stops](int, double) { return !stops; });
        EXPECT_EQ(nli::to_string(r.stopped_by), nli::to_string(c.expected)) << c.name;
        EXPECT_EQ(r.steps, 1) << c.name;
        ASSERT_EQ(r.solution.size(), 1) << c.name;
        EXPECT_DOUBLE_EQ(r.solution(0), c.solution) << c.name;
    }
}

}  // namespace
