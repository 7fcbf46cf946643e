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
// failure's stop reason.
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
};

using LongVector = Eigen::Matrix<long double, Eigen::Dynamic, 1>;

// ||v||_2 in long double, whose range holds the norm of any double vector.
long double long_norm(const LongVector& v)
{
    return std::sqrt(v.squaredNorm());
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

    nli::SolveOptions options;
    options.max_iterations = 3;
    for (const auto& result :
         {nli::fixed_point_solve(A, b, x, options), nli::newton_solve(A, b, x, options)}) {
        if (!result.solution.allFinite()) {
            CHECK(result.stopped_by == nli::StopReason::factorization_failed ||
                  result.stopped_by == nli::StopReason::non_finite_iterate);
        }
    }

    Discard sink;
    std::ostream out(&sink);
    nli::fixed_point_method(A, b, 1e-13, 1e-11, 3, out);
    nli::newton_method(A, b, 1e-13, 1e-11, 3, out);
    return 0;
}
