// SPDX-License-Identifier: MIT
// The generic steps and drivers on the tridiagonal problem, with n (0 to 64)
// from the first input byte and then the bit patterns of b and x, 8 bytes an
// entry (missing bytes read as 0). Properties: nothing crashes and every
// step gives n entries; a NaN in x gives NaNs; for finite b and x with a
// representable ||x|| (so that A(x) is representable), the fixed-point step
// is finite and solves A(x) x_new = b to a small backward error, and where
// the Newton step is representable too it is finite and solves
// J x_new = J x - F(x) = b + ||x|| x, J = A(x) + x x^T / ||x||, likewise,
// with the dense outer product and with the implicit one. The silent solves
// never report a non-finite solution as converged: it ends them with a
// failure's stop reason. The same holds for the steps with the form's exact
// Jacobian (with_jacobian) and without one (matrix_free), whose steps are
// finite, or a reported failure, for all finite inputs, and finite and
// within their tolerance of Newton's step where every entry of b and x is 0
// or of size 1e-50 to 1e50.
//
// After b and x, three bytes (0 when missing, so older inputs keep their
// meaning) choose the fixed-point solve's anderson_depth (0 to 5), its step
// limit, and a residual_tolerance for every solve: a value from a table, or
// the bits of the next 8 bytes, which the solves must refuse when negative
// or NaN. A solve that stopped by the residual test meets it, to the
// rounding of the residual, and one that stopped by an update test where
// b and the solution are moderate has a residual below what its tolerance
// allows (see converged_residual_bound).
#include <nonlinear_iterations/matrix_free.hpp>
#include <nonlinear_iterations/nonlinear_iteration.hpp>
#include <nonlinear_iterations/tridiagonal_problem.hpp>
#include "check.hpp"
#include "support/problems.hpp"

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <streambuf>

namespace nli = nonlinear_iterations;

namespace {

class Discard : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
};

struct Input {
    const std::uint8_t* data;
    std::size_t size;

    double next()
    {
        std::uint64_t bits = 0;
        const std::size_t take = size < sizeof bits ? size : sizeof bits;
        std::memcpy(&bits, data, take);
        data += take;
        size -= take;
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    std::uint8_t byte()
    {
        if (size == 0) {
            return 0;
        }
        --size;
        return *data++;
    }
};

using LongVector = Eigen::Matrix<long double, Eigen::Dynamic, 1>;

// J(x) = A(x) + x x^T / ||x||, the Jacobian of the tridiagonal form.
struct ShiftJacobian {
    const nli::TridiagonalShift& A;
    Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd& x) const
    {
        Eigen::SparseMatrix<double> J = A(x);
        const double s = x.norm();
        if (s > 0) {
            const Eigen::MatrixXd rank_one = x * x.transpose() / s;
            J += rank_one.sparseView();
        }
        return J;
    }
};

// Every entry 0 or of size 1e-50 to 1e50.
bool moderate(const Eigen::VectorXd& v)
{
    return (v.array() == 0 || (v.array().abs() >= 1e-50 && v.array().abs() <= 1e50)).all();
}

// ||v||_2 in long double, whose range holds the norm of any double vector.
long double long_norm(const LongVector& v)
{
    return std::sqrt(v.squaredNorm());
}

// The largest residual ||A(x*) x* - b|| that a solve converged by an update
// test may leave, x* its solution, A(x) = T0 + (3 + ||x||) I, so ||A|| <=
// 5 + ||x||. The last update d = ||x* - x_k|| was below t = max(atol,
// rtol ||x*||). The fixed-point step solves A(x_k) x* = b, so the residual
// is (||x*|| - ||x_k||) x*, at most t ||x*||; Newton's step leaves
// (||x*|| - ||x_k||) x* - x_k (x_k^T (x* - x_k)) / ||x_k||, at most
// t (2 ||x*|| + t). An accelerated solve has no such identity, but what it
// reports as converged must be as close to a solution: the bound allows
// ||A|| t more, four times over, and the rounding of the steps.
long double converged_residual_bound(long double t, long double x_norm, long double b_norm,
                                     Eigen::Index n)
{
    const long double eps = std::numeric_limits<double>::epsilon();
    const long double scale = 5 + x_norm;
    return 4 * (scale + 2 * x_norm + t) * t +
           256 * eps * std::sqrt((long double)(n)) * ((scale + x_norm) * x_norm + b_norm);
}

// ||A(x) x - b||_2 in long double.
long double residual_of(const nli::TridiagonalShift& A, const Eigen::VectorXd& b,
                        const Eigen::VectorXd& x)
{
    const Eigen::SparseMatrix<long double> M = A(x).cast<long double>();
    const LongVector xl = x.cast<long double>();
    return long_norm(M * xl - b.cast<long double>());
}

// The properties of every solve's result; `options` are the solve's own.
void check_result(const nli::IterationResult<Eigen::VectorXd>& result,
                  const nli::TridiagonalShift& A, const Eigen::VectorXd& b,
                  const nli::SolveOptions& options)
{
    if (!result.solution.allFinite()) {
        CHECK(result.stopped_by == nli::StopReason::factorization_failed ||
              result.stopped_by == nli::StopReason::non_finite_iterate ||
              result.stopped_by == nli::StopReason::linear_solve_failed);
        CHECK(!result.converged());
    }
    if (!result.converged()) {
        return;
    }
    CHECK(result.solution.allFinite());
    const Eigen::Index n = b.size();
    if (n == 0 || !b.allFinite()) {
        return;
    }
    const Eigen::VectorXd& x = result.solution;
    const long double residual = residual_of(A, b, x);
    const long double x_norm = long_norm(x.cast<long double>());
    const long double b_norm = long_norm(b.cast<long double>());
    const long double eps = std::numeric_limits<double>::epsilon();
    const long double tiny = std::numeric_limits<double>::min();
    if (result.stopped_by == nli::StopReason::residual) {
        // The solve computed ||A(x) x - b|| in double, three terms a row.
        CHECK(residual <= options.residual_tolerance * b_norm +
                              8 * eps * ((5 + x_norm) * x_norm + b_norm) + 8 * tiny);
        return;
    }
    if (!(moderate(b) && moderate(x))) {
        return;
    }
    const long double floor = 4 * eps * std::sqrt((long double)(n));
    const long double rtol = options.rtol > 0 ? std::max<long double>(options.rtol, floor) : 0;
    const long double t = std::max<long double>(options.atol, rtol * x_norm);
    CHECK(residual <= converged_residual_bound(t, x_norm, b_norm, n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const int n = data[0] % 65;
    Input in{data + 1, size - 1};
    Eigen::VectorXd b(n), x(n);
    for (int k = 0; k < n; ++k) {
        b(k) = in.next();
    }
    for (int k = 0; k < n; ++k) {
        x(k) = in.next();
    }

    test_support::Tridiagonal problem(n);
    const nli::TridiagonalShift& A = problem.A;

    Eigen::VectorXd fixed, dense, implicit;
    nli::fixed_point_step(A, b, x, fixed);
    nli::newton_step(A, b, x, dense);
    nli::newton_step(A, b, x, implicit, nli::OuterProduct::implicit);
    CHECK(fixed.size() == n && dense.size() == n && implicit.size() == n);
    if (x.array().isNaN().any()) {
        CHECK(fixed.array().isNaN().all() && dense.array().isNaN().all() &&
              implicit.array().isNaN().all());
    }

    const LongVector x_long = x.cast<long double>();
    const long double x_norm = long_norm(x_long);
    if (b.allFinite() && x.allFinite() && x_norm <= std::numeric_limits<double>::max()) {
        CHECK(fixed.allFinite());
        // Backward error of the solve, in long double so that the check
        // itself cannot overflow; the absolute term allows for results that
        // underflow.
        const Eigen::SparseMatrix<long double> M = A(x).cast<long double>();
        const LongVector f = fixed.cast<long double>(), rhs = b.cast<long double>();
        const long double residual = long_norm(M * f - rhs);
        const long double scale = 3.0L + x_norm + 2.0L;  // bounds ||A(x)||
        const long double eps = std::numeric_limits<double>::epsilon();
        const long double tiny = std::numeric_limits<double>::min();
        CHECK(residual <= 64 * eps * (scale * long_norm(f) + long_norm(rhs)) + 64 * scale * tiny);

        // A(x) >= (1 + s) I and J >= A(x), so |x_new| <= |b| / (1 + s) + s:
        // below that bound's half of the largest double the step is
        // representable.
        const long double b_norm = long_norm(rhs);
        const long double max = std::numeric_limits<double>::max();
        for (const Eigen::VectorXd* newton : {&dense, &implicit}) {
            if (!(x_norm > 0 && b_norm / (1 + x_norm) + x_norm <= max / 2)) {
                break;
            }
            CHECK(newton->allFinite());
            const LongVector y = newton->cast<long double>();
            const LongVector jacobian_times_y = M * y + x_long * (x_long.dot(y) / x_norm);
            const LongVector target = rhs + x_norm * x_long;
            const long double newton_residual = long_norm(jacobian_times_y - target);
            CHECK(newton_residual <=
                  64 * eps * ((scale + x_norm) * long_norm(y) + long_norm(target)) +
                      64 * (scale + x_norm) * tiny);
        }
    }

    const auto with_J = nli::with_jacobian(std::cref(A), ShiftJacobian{A});
    const auto free = nli::matrix_free(std::cref(A));
    Eigen::VectorXd exact, inexact;
    nli::newton_step(with_J, b, x, exact);
    nli::newton_step(free, b, x, inexact);
    CHECK(exact.size() == n && inexact.size() == n);
    if (n > 0 && moderate(b) && moderate(x) && x.norm() > 0) {
        // J is symmetric positive definite here, and GMRES preconditioned by
        // A(x) meets its forcing term of at most 1/10 within its budget.
        CHECK(exact.allFinite() && inexact.allFinite());
        const Eigen::MatrixXd J = ShiftJacobian{A}(x);
        const Eigen::VectorXd r = b - Eigen::MatrixXd(A(x)) * x;
        const double scale = r.norm() + J.norm() * x.norm();
        CHECK((J * (exact - x) - r).norm() <= 1e-8 * scale);
        CHECK((J * (inexact - x) - r).norm() <= 0.11 * r.norm() + 1e-8 * scale);
    }

    const std::uint8_t depth = in.byte();
    const std::uint8_t limit = in.byte();
    const std::uint8_t tolerance = in.byte();
    nli::SolveOptions options;
    options.max_iterations = 3;
    options.residual_tolerance = drawn_residual_tolerance(
        tolerance, [&in] { return in.next(); },
        [&](double refused_tolerance) {
            nli::SolveOptions refused = options;
            refused.residual_tolerance = refused_tolerance;
            nli::fixed_point_solve(A, b, x, refused);
        });
    for (const auto& result :
         {nli::newton_solve(A, b, x, options), nli::newton_solve(with_J, b, x, options),
          nli::newton_solve(free, b, x, options)}) {
        check_result(result, A, b, options);
    }
    nli::SolveOptions accelerated = options;
    accelerated.anderson_depth = depth % 6;
    static const int limits[] = {3, 10, 30, 100};
    accelerated.max_iterations = limits[limit % 4];
    check_result(nli::fixed_point_solve(A, b, x, accelerated), A, b, accelerated);

    Discard sink;
    std::ostream out(&sink);
    nli::fixed_point_method(A, b, 1e-13, 1e-11, 3, out);
    nli::newton_method(A, b, 1e-13, 1e-11, 3, out);
    return 0;
}
