// SPDX-License-Identifier: MIT
/// \file
/// Fixed-point and Newton iteration for nonlinear systems A(x) x = b.
///
/// Every routine is generic over
///   - the matrix functor: a const callable taking the current iterate (a
///     dense column vector) and returning, by value or by reference, a
///     square sparse Eigen matrix A(x) of either storage order. The routines
///     copy the result at once into column-major storage, which SparseLU
///     needs, so a functor that rewrites one shared matrix in place is fine;
///   - the vectors: any Eigen dense column-vector expression of the matrix's
///     scalar type (float, double or long double) and size, such as a
///     VectorXd, a fixed-size Vector3d, a Map, a Ref or a segment. Inputs are
///     read only; all work is done in the plain vector type of b
///     (`typename Derived::PlainObject`), so a view never aliases an iterate.
///
/// Each step copies A(x), orders its columns with COLAMD and factorises it
/// with SparseLU from scratch. Nothing is cached between steps. When the
/// factorisation fails, as it does for a NaN iterate, the step returns NaNs
/// instead of solving. An empty system (n = 0) has the empty solution, which
/// a step returns without factorising.
#pragma once

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <Eigen/SparseLU>

#include <cmath>
#include <iostream>
#include <limits>
#include <ostream>
#include <type_traits>

/// Fixed-point and Newton iteration for nonlinear equations, with traces.
namespace nonlinear_iterations {

/// Which test ended an iteration.
enum class StopReason {
    atol,            ///< the update fell strictly below the absolute tolerance
    rtol,            ///< the update fell strictly below rtol times the new iterate's norm
    iteration_limit  ///< max_itr steps were taken (none when max_itr <= 0)
};

/// What fixed_point_solve and newton_solve return.
///
/// \tparam Vector the plain vector type of b, in which the iteration ran.
template <typename Vector>
struct IterationResult {
    /// The last iterate, x_new of the last step; b itself when no step was taken.
    Vector solution;
    /// How many steps were taken. The trace numbers them from 0, so its
    /// convergence line names steps - 1.
    int steps = 0;
    /// The test that ended the loop.
    StopReason stopped_by = StopReason::iteration_limit;
    /// ||x - x_new||_2 of the last step, the update size (not the residual);
    /// NaN when no step was taken.
    double last_update = std::numeric_limits<double>::quiet_NaN();
};

namespace detail {

// A(x) as the column-major sparse matrix that SparseLU factorises. Copying a
// column-major result is a plain (compressing) copy; a row-major one is
// converted, which SparseLU could not do for itself.
template <typename MatrixFunctor, typename DerivedX>
auto column_major_copy(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedX>& x)
{
    using Matrix = std::decay_t<decltype(A(x.derived()))>;
    using ColMajor = Eigen::SparseMatrix<typename Matrix::Scalar, Eigen::ColMajor,
                                         typename Matrix::StorageIndex>;
    return ColMajor(A(x.derived()));
}

template <typename Matrix>
using sparse_lu_t = Eigen::SparseLU<Matrix, Eigen::COLAMDOrdering<typename Matrix::StorageIndex>>;

// Orders the columns of M, analyses and factorises it, all afresh; true when
// the factorisation succeeded. A NaN on the diagonal makes it fail.
template <typename Matrix>
bool factorize(sparse_lu_t<Matrix>& lu, const Matrix& M)
{
    lu.analyzePattern(M);
    lu.factorize(M);
    return lu.info() == Eigen::Success;
}

// ||v||_2. The plain norm squares the entries and overflows for entries above
// about 1e154 although the norm may be representable; only then Eigen's
// scaled stableNorm, so that every plain result stays as it is.
template <typename Derived>
typename Derived::RealScalar norm(const Eigen::MatrixBase<Derived>& v)
{
    const auto plain = v.norm();
    if (std::isinf(plain) && v.allFinite()) {
        return v.stableNorm();
    }
    return plain;
}

// v scaled by 2^e with ldexp: exact but for underflow, and never overflowing
// on the way as a multiplication by a huge power could.
template <typename Derived>
auto scaled(const Eigen::MatrixBase<Derived>& v, int e)
{
    return v.unaryExpr([e](const typename Derived::Scalar a) { return std::ldexp(a, e); });
}

// M^{-1} y with the factorisation in lu, as a plain Vector. The triangular
// solves can overflow for a finite y near the top of the range although the
// solution is finite; then y is scaled by a power of two, the system solved
// again and the result scaled back. The result is a vector of its own, and y
// is read only before it is complete, so the caller may store it into y
// itself. Results that
// do not overflow never take the scaled path, and a y with a NaN or an
// infinity never does.
template <typename Vector, typename LU, typename Derived>
Vector solve(const LU& lu, const Eigen::MatrixBase<Derived>& y)
{
    Vector result = lu.solve(y);
    if (!result.allFinite() && y.allFinite()) {
        int exponent = 0;
        std::frexp(y.cwiseAbs().maxCoeff(), &exponent);
        result = detail::scaled(lu.solve(detail::scaled(y, -exponent)), exponent);
    }
    return result;
}

// Writes n quiet NaNs into x_new. A step does this when its factorisation
// fails: calling solve() on a failed SparseLU aborts, and a NaN iterate lets
// the driver carry on to its iteration limit (a NaN update passes neither
// tolerance test).
template <typename DerivedOut>
void fill_with_nan(Eigen::Index n, Eigen::MatrixBase<DerivedOut>& x_new)
{
    using Plain = typename DerivedOut::PlainObject;
    x_new.derived() = Plain::Constant(n, std::numeric_limits<typename Plain::Scalar>::quiet_NaN());
}

// The Newton step in a form whose intermediates stay near the sizes of b, x
// and the result. With e = x / s, s = ||x||, the Jacobian is A + s e e^T, and
//   x_new = J^{-1} (b + s x) = g + p (s - e^T g),
//   g = A^{-1} b,   p = A^{-1} e s / (1 + s e^T A^{-1} e) = v / (1 + e^T v),
// with v = A^{-1} x. For this problem |g| <= |b| / (1 + s), |v| < 1 and
// p is about e / 2 for large s, so nothing grows like |x|^3 as the outer
// product x x^T (x - u) does.
template <typename Vector, typename LU, typename DerivedB, typename DerivedX>
Vector scaled_newton_step(const LU& lu, const Eigen::MatrixBase<DerivedB>& b,
                          const Eigen::MatrixBase<DerivedX>& x, typename Vector::Scalar s)
{
    const Vector g = detail::solve<Vector>(lu, b);
    const Vector v = detail::solve<Vector>(lu, x);
    const Vector e = x / s;
    const Vector p = v / (1 + e.dot(v));
    return g + p * (s - e.dot(g));
}

// True when the plain Newton step x_new = u + A^{-1} w / d, w = x x^T r, is
// not to be trusted: it or d is not finite, or w may have lost its digits to
// underflow while the correction it carries matters. Each entry of x x^T and
// of w is then off by up to n smallest subnormals times (1 + |r|), which
// the division by a small d magnifies; for |x| about 1e-112 and |b| about
// 1e-232, say, w underflows entirely although the correction, about |x|^2,
// is the step. Where the bound stays below the result's own rounding the
// plain step stands.
template <typename Scalar, typename Vector>
bool plain_newton_step_failed(Scalar d, const Vector& r, const Vector& result)
{
    if (!(std::isfinite(d) && result.allFinite())) {
        return true;
    }
    using Limits = std::numeric_limits<Scalar>;
    const Scalar n = static_cast<Scalar>(r.size());
    const Scalar underflow_error =
        n * Limits::denorm_min() * (1 + r.cwiseAbs().maxCoeff()) / std::fabs(d);
    return underflow_error > Limits::epsilon() * result.cwiseAbs().maxCoeff();
}

// The update size, a cheap proxy for the error: the residual of the
// equation is never computed. Reported as a double whatever the scalar.
template <typename Vector>
double update_size(const Vector& x, const Vector& x_new)
{
    return static_cast<double>(detail::norm(x - x_new));
}

// The loop shared by both methods, on plain vectors of b's type.
// `step(x, x_new)` computes the next iterate and `on_step(i, err)` sees each
// step's update. The loop stops when the update drops strictly below atol, or
// strictly below rtol * ||x_new||, or after max_itr steps. The absolute test
// comes first; both comparisons are false for a NaN update, so NaN never
// converges.
template <typename Step, typename Vector, typename OnStep>
IterationResult<Vector> iterate(const Step& step, const Vector& b, double atol, double rtol,
                                int max_itr, const OnStep& on_step)
{
    IterationResult<Vector> result;
    result.solution = b;
    Vector x = b;
    Vector& x_new = result.solution;
    for (int i = 0; i < max_itr; ++i) {
        step(x, x_new);
        const double err = detail::update_size(x, x_new);
        result.steps = i + 1;
        result.last_update = err;
        on_step(i, err);
        if (atol > err) {
            result.stopped_by = StopReason::atol;
            break;
        }
        if (err < rtol * detail::norm(x_new)) {
            result.stopped_by = StopReason::rtol;
            break;
        }
        x = x_new;
    }
    return result;
}

// Binds a step to A and a plain copy of b, evaluated once (an expression such
// as VectorXd::Random(n) would draw anew at every use), and runs the loop.
template <typename StepFunction, typename MatrixFunctor, typename DerivedB, typename OnStep>
IterationResult<typename DerivedB::PlainObject> run(const StepFunction& step_function,
                                                    const MatrixFunctor& A,
                                                    const Eigen::MatrixBase<DerivedB>& b,
                                                    double atol, double rtol, int max_itr,
                                                    const OnStep& on_step)
{
    using Vector = typename DerivedB::PlainObject;
    const Vector rhs = b;
    const auto step = [&](const Vector& x, Vector& x_new) { step_function(A, rhs, x, x_new); };
    return detail::iterate(step, rhs, atol, rtol, max_itr, on_step);
}

// run() with the trace: a line per step, the line of the test that ended the
// loop (none at the iteration limit), an empty line, `label` and the last
// iterate, one entry per line.
template <typename StepFunction, typename MatrixFunctor, typename DerivedB>
void run_and_print(const StepFunction& step_function, const MatrixFunctor& A,
                   const Eigen::MatrixBase<DerivedB>& b, double atol, double rtol, int max_itr,
                   const char* label, std::ostream& out)
{
    const auto print_step = [&out](int i, double err) {
        out << "[Step " << i << "] Error: " << err << std::endl;
    };
    const auto result = detail::run(step_function, A, b, atol, rtol, max_itr, print_step);
    const int last = result.steps - 1;
    const double err = result.last_update;
    if (result.stopped_by == StopReason::atol) {
        out << "[CONVERGED] in " << last << " it. due to atol. err = " << err << " < " << atol
            << "." << std::endl;
    } else if (result.stopped_by == StopReason::rtol) {
        out << "[CONVERGED] in " << last << " it. due to rtol. err = " << err << " < "
            << detail::norm(result.solution) * rtol << "." << std::endl;
    }
    out << std::endl << label << std::endl << result.solution << std::endl;
}

}  // namespace detail

/// One fixed-point step, x_new = A(x)^{-1} b.
///
/// Costs one copy and one sparse LU factorisation of A(x) and one solve. For
/// a finite b whose solve overflows in the triangular factors although the
/// solution is finite, b is scaled by a power of two and solved again; a
/// solve that does not overflow is never changed by that.
///
/// \tparam MatrixFunctor a const callable taking the iterate (x itself, or
///         what it converts to, such as `const Eigen::VectorXd&`) and
///         returning, by value or by reference, a square Eigen sparse matrix
///         of either storage order, of b's size and scalar type.
/// \tparam DerivedB, DerivedX, DerivedOut Eigen dense column vectors or
///         expressions of that scalar type (float, double or long double).
/// \param A     the matrix functor, x -> A(x).
/// \param b     the right-hand side, a dense column vector.
/// \param x     the current iterate, of b's size.
/// \param x_new receives the new iterate: a plain vector (resized by
///              assignment) or a writable view of b's size, which may be a
///              temporary such as `y.segment(0, n)` (Eigen's idiom for output
///              arguments) and may be b or x itself.
template <typename MatrixFunctor, typename DerivedB, typename DerivedX, typename DerivedOut>
void fixed_point_step(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b,
                      const Eigen::MatrixBase<DerivedX>& x,
                      const Eigen::MatrixBase<DerivedOut>& x_new)
{
    using Vector = typename DerivedB::PlainObject;
    auto& out = const_cast<Eigen::MatrixBase<DerivedOut>&>(x_new);
    if (b.size() == 0) {
        out.derived() = b;  // SparseLU cannot take a 0 x 0 matrix
        return;
    }
    const auto M = detail::column_major_copy(A, x);
    detail::sparse_lu_t<std::decay_t<decltype(M)>> lu;
    if (!detail::factorize(lu, M)) {
        detail::fill_with_nan(b.size(), out);
        return;
    }
    out.derived() = detail::solve<Vector>(lu, b);
}

/// One Newton step for F(x) = A(x) x - b with the Sherman-Morrison formula.
///
/// Written for A(x) = B + ||x||_2 I with a constant B, such as
/// T0 + (3 + ||x||) I. Then the Jacobian J = A + x x^T / ||x|| is a rank-one
/// change of A, and with u = A^{-1} b, v = A^{-1} x,
///
///     x_new = x - J^{-1} F(x) = u + A^{-1} (x x^T (x - u)) / (||x|| + x^T v).
///
/// One factorisation of A serves all the solves. The outer product x x^T is
/// formed as a dense matrix, so the step costs O(n^2) time and memory.
///
/// That product grows like |x|^3 and overflows from ||x|| of about 1e102,
/// or for a b near the top of the range. Where it or the denominator is not
/// finite, for finite b and x with a representable ||x||, the step is taken
/// again in an equivalent form whose intermediates stay near the sizes of b,
/// x and the result; it is finite wherever the step is representable. Where
/// the plain form is finite it is the result, operation for operation.
///
/// For any other functor the step still returns x - Jt^{-1} F(x) with
/// Jt = A(x) + x x^T / ||x||, which is the Jacobian only for the form above:
/// a quasi-Newton step with a wrong rank-one term, converging at best
/// linearly. For A = 2I, F(x) = 2x - 1, it steps from 1 to 2/3 where Newton
/// steps to the root 1/2.
///
/// At x = 0 both x x^T (x - u) and the denominator vanish. F is
/// differentiable there with J(0) = A(0), because ||x|| x = o(||x||), and the
/// correction is O(||x||), so the step is u = A(0)^{-1} b; the same holds when
/// ||x|| is so small that the denominator underflows to 0.
///
/// The parameters are those of fixed_point_step.
template <typename MatrixFunctor, typename DerivedB, typename DerivedX, typename DerivedOut>
void newton_step(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b,
                 const Eigen::MatrixBase<DerivedX>& x, const Eigen::MatrixBase<DerivedOut>& x_new)
{
    using Vector = typename DerivedB::PlainObject;
    auto& out = const_cast<Eigen::MatrixBase<DerivedOut>&>(x_new);
    if (b.size() == 0) {
        out.derived() = b;  // SparseLU cannot take a 0 x 0 matrix
        return;
    }
    const auto M = detail::column_major_copy(A, x);
    detail::sparse_lu_t<std::decay_t<decltype(M)>> lu;
    if (!detail::factorize(lu, M)) {
        detail::fill_with_nan(b.size(), out);
        return;
    }
    const Vector u = lu.solve(b);
    const Vector v = lu.solve(x);
    const auto d = x.dot(v) + x.norm();
    if (d == 0) {
        out.derived() = detail::solve<Vector>(lu, b);
        return;
    }
    const Vector r = x - u;
    const Vector w = (x * x.transpose()) * r;
    const Vector z = lu.solve(w);
    Vector result = u + z / d;
    if (detail::plain_newton_step_failed(d, r, result) && b.allFinite() && x.allFinite()) {
        const auto s = detail::norm(x);
        if (std::isfinite(s)) {
            result = detail::scaled_newton_step<Vector>(lu, b, x, s);
        }
    }
    out.derived() = result;
}

namespace detail {

// The steps as function objects, for the loop to call.
struct FixedPointStep {
    template <typename MatrixFunctor, typename B, typename X, typename Out>
    void operator()(const MatrixFunctor& A, const B& b, const X& x, Out& x_new) const
    {
        nonlinear_iterations::fixed_point_step(A, b, x, x_new);
    }
};

struct NewtonStep {
    template <typename MatrixFunctor, typename B, typename X, typename Out>
    void operator()(const MatrixFunctor& A, const B& b, const X& x, Out& x_new) const
    {
        nonlinear_iterations::newton_step(A, b, x, x_new);
    }
};

}  // namespace detail

/// Fixed-point iteration x <- A(x)^{-1} b from x = b, without printing.
///
/// Stops when the update ||x - x_new||_2 falls strictly below atol, or else
/// strictly below rtol ||x_new||_2, or after max_itr steps. Each step costs
/// what fixed_point_step costs. b may be any dense column-vector expression;
/// it is evaluated once into its plain type and never written.
///
/// \return the last iterate, the number of steps, the test that stopped the
///         loop and the last update size.
template <typename MatrixFunctor, typename DerivedB>
IterationResult<typename DerivedB::PlainObject> fixed_point_solve(
    const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b, double atol, double rtol,
    int max_itr)
{
    return detail::run(detail::FixedPointStep{}, A, b, atol, rtol, max_itr, [](int, double) {});
}

/// Newton's method from x = b, without printing; the loop and the result
/// are those of fixed_point_solve, the step is newton_step (see there for
/// the form of A(x) it assumes).
template <typename MatrixFunctor, typename DerivedB>
IterationResult<typename DerivedB::PlainObject> newton_solve(const MatrixFunctor& A,
                                                             const Eigen::MatrixBase<DerivedB>& b,
                                                             double atol, double rtol, int max_itr)
{
    return detail::run(detail::NewtonStep{}, A, b, atol, rtol, max_itr, [](int, double) {});
}

/// fixed_point_solve with its trace on `out`.
///
/// Prints, each line ending with a flush:
///   - `[Step i] Error: err` for each step i = 0, 1, ..., err = ||x - x_new||_2;
///   - `[CONVERGED] in i it. due to atol. err = err < atol.` when the
///     absolute test ended the loop, or the same with `rtol` and the bound
///     rtol ||x_new||_2 for the relative test; nothing at the limit;
///   - an empty line, `x^*_fix = ` and the last iterate, one entry per line,
///     right-aligned (Eigen's default vector output).
///
/// Numbers appear in the stream's format, 6 significant digits by default.
template <typename MatrixFunctor, typename DerivedB>
void fixed_point_method(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b, double atol,
                        double rtol, int max_itr, std::ostream& out = std::cout)
{
    detail::run_and_print(detail::FixedPointStep{}, A, b, atol, rtol, max_itr, "x^*_fix = ", out);
}

/// newton_solve with its trace on `out`, in the format of
/// fixed_point_method, the solution labelled `x^*_newt = `.
template <typename MatrixFunctor, typename DerivedB>
void newton_method(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b, double atol,
                   double rtol, int max_itr, std::ostream& out = std::cout)
{
    detail::run_and_print(detail::NewtonStep{}, A, b, atol, rtol, max_itr, "x^*_newt = ", out);
}

}  // namespace nonlinear_iterations
