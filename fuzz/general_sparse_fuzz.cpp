// SPDX-License-Identifier: MIT
// The generic steps and solves on general sparse A(x), beyond the
// tridiagonal form: n (0 to 16), the form of the x-dependence and the
// storage order from the first bytes, then the pattern and the entries of
// B and C, then b and x. Entries are drawn across the whole range, tiny and
// huge, with NaN and infinity among them, so A(x) may be indefinite, nearly
// or exactly singular, or not finite. The forms:
//   A = B,  B + ||x|| I (B not positive definite),  B + diag(x),
//   (1 + ||x||^2) B,  B + ||x|| C,  B with column j scaled by 1 + x_j.
// Properties, for the fixed-point step and for Newton's step with the dense
// and with the implicit outer product: nothing crashes and every step has n
// entries; a step whose result is not finite is reported as a failure by
// the solve that takes it, which takes that very step; where A(x) and, for
// Newton, J = A(x) + x x^T / ||x|| are well conditioned and the data in a
// moderate range, the step solves its system to a small error: a small
// backward error for the fixed-point step, and for Newton's a forward error
// small next to the terms that Sherman-Morrison adds up. No solve
// reports a non-finite solution as converged, nor a printing driver a
// trace that converged to one.
//
// After x, two bytes (0 when missing, so older inputs keep their meaning)
// choose the fixed-point solves' anderson_depth (0 to 5) and a
// residual_tolerance for every solve, from a table or the bits of the next
// 8 bytes (a negative or NaN one must be refused). A solve stopped by the
// residual test meets it, to the rounding of the residual; a fixed-point
// solve stopped by an update test, where A(x*) at its solution x* has a
// condition number below 1e8 and A(x*), b and x* lie in [1e-100, 1e100],
// has a residual below what its tolerance allows (converged_residual_bound).
#include <nonlinear_iterations/nonlinear_iteration.hpp>
#include "check.hpp"

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t size;

    std::uint8_t byte()
    {
        if (size == 0) {
            return 0;
        }
        --size;
        return *data++;
    }

    // A value from two bytes: a mantissa in [-4, 4) times a scale from tiny
    // to huge; or, for one scale code in 16, the raw bits of the next eight
    // bytes (NaN and infinity among them).
    double value()
    {
        static const double scales[] = {1.0,   1.0,    1.0,   1e-3,      1e3,   1e-8, 1e8,  1e-150,
                                        1e150, 1e-300, 1e300, 0x1p-1070, 1e-20, 1e20, 1e307};
        const double mantissa = (int(byte()) - 128) / 32.0;
        const std::uint8_t code = byte() % 16;
        if (code == 15) {
            std::uint64_t bits = 0;
            for (int k = 0; k < 8; ++k) {
                bits = (bits << 8) | byte();
            }
            double raw;
            std::memcpy(&raw, &bits, sizeof raw);
            return raw;
        }
        return mantissa * scales[code];
    }
};

enum Form {
    constant,
    norm_shift,
    diagonal_x,
    norm_squared_scale,
    norm_times_c,
    column_scale,
    forms
};

using Sparse = Eigen::SparseMatrix<double>;
using LongVector = Eigen::Matrix<long double, Eigen::Dynamic, 1>;
using LongMatrix = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;

// x -> A(x) in one of the forms, returned in the storage order Matrix.
template <typename Matrix>
struct GeneralSparse {
    Sparse B, C;
    Form form;

    Matrix operator()(const Eigen::VectorXd& x) const
    {
        const Eigen::Index n = B.rows();
        Sparse M = B;
        const double s = x.norm();
        Sparse I(n, n);
        I.setIdentity();
        switch (form) {
            case constant:
                break;
            case norm_shift:
                M += s * I;
                break;
            case diagonal_x:
                M += Sparse(x.asDiagonal() * I);
                break;
            case norm_squared_scale:
                M *= 1 + s * s;
                break;
            case norm_times_c:
                M += s * C;
                break;
            case column_scale:
                M = M * Sparse((Eigen::VectorXd::Ones(n) + x).asDiagonal() * I);
                break;
            default:
                break;
        }
        return Matrix(M);
    }
};

Sparse draw_matrix(Input& in, Eigen::Index n)
{
    const std::uint8_t density = in.byte();
    std::vector<Eigen::Triplet<double>> entries;
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < n; ++j) {
            if (in.byte() < density) {
                entries.emplace_back(i, j, in.value());
            }
        }
    }
    Sparse M(n, n);
    M.setFromTriplets(entries.begin(), entries.end());
    return M;
}

LongMatrix dense_long(const Sparse& M)
{
    return Eigen::MatrixXd(M).cast<long double>();
}

long double inf_norm(const LongVector& v)
{
    return v.size() == 0 ? 0.0L : v.cwiseAbs().maxCoeff();
}

long double norm_1(const LongMatrix& M)
{
    return M.cwiseAbs().colwise().sum().maxCoeff();
}

// The 1-norm condition number of M, densely in long double; infinity when M
// is singular there.
long double condition(const LongMatrix& M)
{
    const Eigen::FullPivLU<LongMatrix> lu(M);
    if (!lu.isInvertible()) {
        return std::numeric_limits<long double>::infinity();
    }
    const LongMatrix inverse = lu.inverse();
    return norm_1(M) * norm_1(inverse);
}

// Every entry is 0 or of a magnitude in [1e-100, 1e100]: LU on such data
// neither overflows nor underflows on the way for n <= 16.
bool moderate(const LongMatrix& M)
{
    for (Eigen::Index k = 0; k < M.size(); ++k) {
        const long double a = std::fabs(M.data()[k]);
        if (!(a == 0 || (a >= 1e-100L && a <= 1e100L))) {
            return false;
        }
    }
    return true;
}

bool same(const Eigen::VectorXd& a, const Eigen::VectorXd& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (Eigen::Index k = 0; k < a.size(); ++k) {
        if (!(a(k) == b(k) || (std::isnan(a(k)) && std::isnan(b(k))))) {
            return false;
        }
    }
    return true;
}

long double frobenius(const LongMatrix& M)
{
    return std::sqrt(M.squaredNorm());
}

long double norm_2(const LongVector& v)
{
    return std::sqrt(v.squaredNorm());
}

// A bound on ||A(y) - A(x)||_2 / ||y - x|| for ||y - x|| <= t near x, form by
// form: the shift and diag(x) move by at most ||y - x||, the scale
// 1 + ||x||^2 by (2 ||x|| + t) ||y - x||, ||x|| C by ||C|| ||y - x|| and the
// column scaling by ||B|| ||y - x||.
template <typename Matrix>
long double lipschitz(const GeneralSparse<Matrix>& A, long double x_norm, long double t)
{
    const long double B = frobenius(dense_long(A.B));
    switch (A.form) {
        case constant:
            return 0;
        case norm_shift:
        case diagonal_x:
            return 1;
        case norm_squared_scale:
            return (2 * x_norm + t) * B;
        case norm_times_c:
            return frobenius(dense_long(A.C));
        case column_scale:
            return B;
        default:
            return 0;
    }
}

// The largest residual ||A(x*) x* - b|| that a fixed-point solve converged
// by an update test may leave. Its last update d = ||x* - x_k|| was below t =
// max(atol, rtol ||x*||); the plain step solves A(x_k) x* = b, so the
// residual is (A(x*) - A(x_k)) x*, at most L t ||x*|| with L the form's
// lipschitz bound, plus LU's backward error. Anderson's mixture has no such
// identity, but what it reports as converged must be as close to a
// solution: the bound allows ||A(x*)|| t more, four times over.
long double converged_residual_bound(long double t, long double L, const LongMatrix& A,
                                     const LongVector& x, const LongVector& b)
{
    const long double eps = std::numeric_limits<double>::epsilon();
    const Eigen::Index n = b.size();
    const long double growth = std::ldexp(1.0L, int(n));
    return 4 * (L * norm_2(x) + frobenius(A) + t) * t +
           16 * n * eps * growth * (norm_2(A.cwiseAbs() * x.cwiseAbs()) + norm_2(b));
}

enum class Kind { fixed_point, newton_dense, newton_implicit };

template <typename Functor>
Eigen::VectorXd take_step(Kind kind, const Functor& A, const Eigen::VectorXd& b,
                          const Eigen::VectorXd& x)
{
    Eigen::VectorXd x_new;
    if (kind == Kind::fixed_point) {
        nli::fixed_point_step(A, b, x, x_new);
    } else {
        nli::newton_step(
            A, b, x, x_new,
            kind == Kind::newton_dense ? nli::OuterProduct::dense : nli::OuterProduct::implicit);
    }
    return x_new;
}

template <typename Functor>
nli::IterationResult<Eigen::VectorXd> solve(Kind kind, const Functor& A, const Eigen::VectorXd& b,
                                            const Eigen::VectorXd& x0, nli::SolveOptions options,
                                            std::vector<double>& seen)
{
    const auto observe = [&seen](int, double update) { seen.push_back(update); };
    if (kind == Kind::fixed_point) {
        return nli::fixed_point_solve(A, b, x0, options, observe);
    }
    options.anderson_depth = 0;  // the fixed-point solve's alone
    options.outer_product =
        kind == Kind::newton_dense ? nli::OuterProduct::dense : nli::OuterProduct::implicit;
    return nli::newton_solve(A, b, x0, options, observe);
}

bool failure(nli::StopReason reason)
{
    return reason == nli::StopReason::factorization_failed ||
           reason == nli::StopReason::non_finite_iterate;
}

template <typename Functor>
void check(const Functor& A, const Eigen::VectorXd& b, const Eigen::VectorXd& x,
           const nli::SolveOptions& options)
{
    const Eigen::Index n = b.size();
    const double eps = std::numeric_limits<double>::epsilon();
    for (const Kind kind : {Kind::fixed_point, Kind::newton_dense, Kind::newton_implicit}) {
        const Eigen::VectorXd x_new = take_step(kind, A, b, x);
        CHECK(x_new.size() == n);

        // The one-step solve from x takes this step, and reports it as a
        // failure when it is not finite; a failed solve returns x, the
        // iterate that its step started from.
        nli::SolveOptions one = options;
        one.max_iterations = 1;
        std::vector<double> seen;
        const auto first = solve(kind, A, b, x, one, seen);
        CHECK(first.steps == 1 && seen.size() == 1);
        CHECK(same(first.solution, failure(first.stopped_by) ? x : x_new));
        if (!x_new.allFinite()) {
            CHECK(failure(first.stopped_by));
            CHECK(!first.converged());
        }

        // A small error where the problem is well posed and in range.
        const Sparse M = A(x);
        if (n == 0 || !x.allFinite() || !b.allFinite() || !M.coeffs().allFinite()) {
            continue;
        }
        const LongMatrix Ml = dense_long(M);
        const LongVector bl = b.cast<long double>(), xl = x.cast<long double>();
        if (!moderate(Ml) || !moderate(bl) || !moderate(xl)) {
            continue;
        }
        const long double cond_A = condition(Ml);
        // 2^n bounds the growth of partial pivoting.
        const long double growth = std::ldexp(1.0L, int(n));
        if (kind == Kind::fixed_point) {
            if (!(cond_A < 1e8L)) {
                continue;
            }
            CHECK(x_new.allFinite());
            const LongVector y = x_new.cast<long double>();
            const long double residual = inf_norm(Ml * y - bl);
            const long double scale = inf_norm(Ml.cwiseAbs() * y.cwiseAbs()) + inf_norm(bl);
            CHECK(residual <= 8 * n * eps * growth * scale);
            continue;
        }
        const long double s = std::sqrt(xl.squaredNorm());
        if (s == 0) {
            continue;  // the step is A^{-1} b, the fixed-point step's
        }
        const LongMatrix outer = xl * xl.transpose() / s;
        const LongMatrix J = Ml + outer;
        // J's condition as the sum of its two terms: their cancellation
        // (A = -3.97, s = 3.875 in one dimension) magnifies the rounding of
        // each although a 1 x 1 J has condition number 1.
        const long double cond_J = condition(J) * (norm_1(Ml) + norm_1(outer)) / norm_1(J);
        if (!(cond_A * cond_J < 1e8L)) {
            continue;
        }
        CHECK(x_new.allFinite());
        const LongVector expected = J.fullPivLu().solve(bl + s * xl);
        const long double error = inf_norm(x_new.cast<long double>() - expected);
        // Sherman-Morrison builds the step from g = A^{-1} b and
        // p = A^{-1} x / (1 + e^T A^{-1} x), e = x / s, as g + p (s - e^T g):
        // its error is relative to those terms, which exceed the step where
        // A(x) is small next to x x^T / s (for A = 2^-50, x = -4, b = -3.9375
        // both products step to -5 where J^{-1} (b + s x) = -4.984).
        const Eigen::FullPivLU<LongMatrix> lu_A(Ml);
        const LongVector g = lu_A.solve(bl), v = lu_A.solve(xl);
        const LongVector e = xl / s;
        const LongVector p = v / (1 + e.dot(v));
        const long double terms =
            std::max({inf_norm(expected), inf_norm(g), inf_norm(p) * (s + std::fabs(e.dot(g)))});
        CHECK(error <= 8 * n * eps * growth * cond_A * cond_J * terms);
    }

    // Whole solves: never a non-finite solution reported as converged.
    for (const Kind kind : {Kind::fixed_point, Kind::newton_dense, Kind::newton_implicit}) {
        std::vector<double> seen;
        const auto result = solve(kind, A, b, x, options, seen);
        CHECK(result.solution.size() == n);
        CHECK(result.steps == int(seen.size()));
        CHECK(result.steps <= (options.max_iterations > 0 ? options.max_iterations : 0));
        if (!result.solution.allFinite()) {
            CHECK(failure(result.stopped_by));
            CHECK(!result.converged());
        }
        if (result.converged()) {
            CHECK(result.solution.allFinite());
            // NaN where x0 has a NaN that A ignores: the update is NaN, and
            // only the residual test can end the solve.
            CHECK(result.steps > 0 &&
                  (result.last_update == seen.back() ||
                   (std::isnan(result.last_update) && std::isnan(seen.back()))));
        }
        if (result.stopped_by == nli::StopReason::atol) {
            CHECK(result.last_update < options.atol);
        }
        if (!result.converged() || n == 0 || !b.allFinite()) {
            continue;
        }
        const Sparse M = A(result.solution);
        if (!M.coeffs().allFinite()) {
            continue;
        }
        const LongMatrix Ml = dense_long(M);
        const LongVector xl = result.solution.template cast<long double>(),
                         bl = b.cast<long double>();
        const long double residual = norm_2(Ml * xl - bl);
        if (result.stopped_by == nli::StopReason::residual) {
            // The solve computed ||A(x) x - b|| in double, n + 1 terms a row.
            CHECK(residual <=
                  options.residual_tolerance * norm_2(bl) +
                      2 * (n + 1) * eps * (norm_2(Ml.cwiseAbs() * xl.cwiseAbs()) + norm_2(bl)) +
                      4 * n * std::numeric_limits<double>::min());
            continue;
        }
        if (kind != Kind::fixed_point || !moderate(Ml) || !moderate(bl) || !moderate(xl) ||
            !(condition(Ml) < 1e8L)) {
            continue;
        }
        const long double floor = 4 * eps * std::sqrt((long double)(n));
        const long double rtol = options.rtol > 0 ? std::max<long double>(options.rtol, floor) : 0;
        const long double t = std::max<long double>(options.atol, rtol * norm_2(xl));
        CHECK(residual <= converged_residual_bound(t, lipschitz(A, norm_2(xl), t), Ml, xl, bl));
    }

    // The printing drivers from b: a trace that says CONVERGED ends at a
    // finite solution.
    for (const bool newton : {false, true}) {
        std::ostringstream out;
        if (newton) {
            nli::newton_method(A, b, options.atol, options.rtol, 3, out);
        } else {
            nli::fixed_point_method(A, b, options.atol, options.rtol, 3, out);
        }
        const std::string trace = out.str();
        const std::size_t label = trace.find(newton ? "x^*_newt = " : "x^*_fix = ");
        CHECK(label != std::string::npos);
        if (trace.find("[CONVERGED]") != std::string::npos) {
            const std::string solution = trace.substr(label);
            CHECK(solution.find("nan") == std::string::npos &&
                  solution.find("inf") == std::string::npos);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in{data, size};
    const Eigen::Index n = in.byte() % 17;
    const std::uint8_t shape = in.byte();
    const Form form = Form(shape % forms);
    const bool row_major = (shape / forms) % 2 != 0;
    const std::uint8_t tolerances = in.byte();

    GeneralSparse<Sparse> A{draw_matrix(in, n), Sparse(n, n), form};
    if (form == norm_times_c) {
        A.C = draw_matrix(in, n);
    }
    Eigen::VectorXd b(n), x(n);
    for (Eigen::Index k = 0; k < n; ++k) {
        b(k) = in.value();
    }
    for (Eigen::Index k = 0; k < n; ++k) {
        x(k) = in.value();
    }

    static const double atols[] = {1e-13, 0.0, 1e-300, 1e300};
    static const double rtols[] = {1e-11, 0.0, 1e-3, 1.0};
    nli::SolveOptions options;
    options.atol = atols[tolerances % 4];
    options.rtol = rtols[(tolerances / 4) % 4];
    options.max_iterations = 1 + (tolerances / 16) % 4;
    options.anderson_depth = in.byte() % 6;
    options.residual_tolerance = drawn_residual_tolerance(
        in.byte(),
        [&in] {
            std::uint64_t bits = 0;
            for (int k = 0; k < 8; ++k) {
                bits = (bits << 8) | in.byte();
            }
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        },
        [&](double tolerance) {
            nli::SolveOptions refused = options;
            refused.residual_tolerance = tolerance;
            nli::fixed_point_solve(A, b, x, refused);
        });

    if (row_major) {
        using RowMajor = Eigen::SparseMatrix<double, Eigen::RowMajor>;
        check(GeneralSparse<RowMajor>{A.B, A.C, form}, b, x, options);
    } else {
        check(A, b, x, options);
    }
    return 0;
}
