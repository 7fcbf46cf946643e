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
/// factorisation fails, as it does for a NaN iterate or a singular A(x), the
/// step returns NaNs instead of solving. An empty system (n = 0) has the
/// empty solution, which a step returns without factorising.
///
/// The routines check their arguments in every build, NDEBUG or not: a call
/// whose sizes do not fit, or whose tolerances are negative or NaN, throws
/// std::invalid_argument before anything is computed. Types that cannot work
/// (a dense A(x), a row vector, an integer or complex scalar) are refused at
/// compile time by a static_assert that names the requirement.
#pragma once

// The routines tell a failed solve by its NaNs and infinities, which
// -ffinite-math-only (part of -ffast-math) lets the compiler assume away.
#if defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error \
    "nonlinear_iterations needs IEEE NaN and infinity: build without -ffast-math and -ffinite-math-only"
#endif

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <Eigen/SparseLU>

#include <cmath>
#include <iostream>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

/// Fixed-point and Newton iteration for nonlinear equations, with traces.
namespace nonlinear_iterations {

/// What ended an iteration.
///
/// The first two are convergence; `iteration_limit` is the end of the
/// budget; the last two are a failed solve, which fixed_point_solve and
/// newton_solve report at the step where it happens. The printing drivers
/// fixed_point_method and newton_method never stop early: they take every
/// step up to their limit, as their trace shows.
enum class StopReason {
    atol,                  ///< the update fell strictly below the absolute tolerance
    rtol,                  ///< the update fell strictly below rtol times the new iterate's norm
    iteration_limit,       ///< max_itr steps were taken (none when max_itr <= 0)
    factorization_failed,  ///< SparseLU could not factorise A(x): singular, or not finite
    non_finite_iterate     ///< the new iterate has a NaN or an infinity
};

/// The name of a stop reason, as spelt in the enumeration: "atol", "rtol",
/// "iteration_limit", "factorization_failed" or "non_finite_iterate".
inline std::string to_string(StopReason reason)
{
    switch (reason) {
        case StopReason::atol:
            return "atol";
        case StopReason::rtol:
            return "rtol";
        case StopReason::iteration_limit:
            return "iteration_limit";
        case StopReason::factorization_failed:
            return "factorization_failed";
        case StopReason::non_finite_iterate:
            return "non_finite_iterate";
    }
    return "unknown";
}

/// How Newton's step forms the rank-one term x x^T of its Jacobian.
enum class OuterProduct {
    /// As a dense n x n matrix times a vector: O(n^2) time and memory a
    /// step. The programs' step, reproduced bit for bit.
    dense,
    /// Never formed: the step is J^{-1} (b + ||x|| x) by Sherman-Morrison
    /// with the unit vector x / ||x||, O(n) beyond the factorisation of A(x).
    /// The choice for large n.
    implicit
};

/// The settings of fixed_point_solve and newton_solve, with the programs'
/// values as defaults. Set the fields by name:
///
///     nonlinear_iterations::SolveOptions options;
///     options.rtol = 1e-9;
///
/// (or with C++20's designated initialisers); a braced list is positional
/// and would swap the tolerances silently.
struct SolveOptions {
    /// Stop when the update ||x - x_new||_2 is strictly below atol (>= 0).
    double atol = 1e-13;
    /// Else stop when the update is strictly below rtol ||x_new||_2 (>= 0).
    double rtol = 1e-11;
    /// At most this many steps; none when it is <= 0.
    int max_iterations = 100;
    /// Newton's step only: how it forms x x^T.
    OuterProduct outer_product = OuterProduct::dense;
};

/// What fixed_point_solve and newton_solve return.
///
/// \tparam Vector the plain vector type of b, in which the iteration ran.
template <typename Vector>
struct IterationResult {
    /// The last iterate, x_new of the last step; the start (b, or x0 where
    /// one is given) when no step was taken.
    Vector solution;
    /// How many steps were taken. The trace numbers them from 0, so its
    /// convergence line names steps - 1.
    int steps = 0;
    /// The test that ended the loop.
    StopReason stopped_by = StopReason::iteration_limit;
    /// ||x - x_new||_2 of the last step, the update size (not the residual);
    /// NaN when no step was taken.
    double last_update = std::numeric_limits<double>::quiet_NaN();

    /// True exactly when a tolerance ended the loop (atol or rtol).
    bool converged() const
    {
        return stopped_by == StopReason::atol || stopped_by == StopReason::rtol;
    }
};

namespace detail {

// The type that A(x) returns for an iterate of type X, or void when a const
// A cannot be called with it.
template <typename F, typename X, typename = void>
struct functor_result {
    using type = void;
};
template <typename F, typename X>
struct functor_result<F, X,
                      std::void_t<decltype(std::declval<const F&>()(std::declval<const X&>()))>> {
    using type = std::decay_t<decltype(std::declval<const F&>()(std::declval<const X&>()))>;
};

template <typename M, typename = void>
struct sparse_scalar {
    using type = void;  // not a sparse Eigen matrix
};
template <typename M>
struct sparse_scalar<M, std::enable_if_t<std::is_base_of<Eigen::SparseMatrixBase<M>, M>::value>> {
    using type = typename M::Scalar;
};

// The type requirements of every routine, each with its own message, so that
// a wrong type stops compilation at the library's words rather than deep in
// Eigen. Instantiated at the top of each public routine.
template <typename MatrixFunctor, typename DerivedB, typename DerivedX>
struct Requirements {
    using Scalar = typename DerivedB::Scalar;
    using Result = typename functor_result<MatrixFunctor, DerivedX>::type;
    using ResultScalar = typename sparse_scalar<Result>::type;
    static_assert(DerivedB::ColsAtCompileTime == 1,
                  "nonlinear_iterations: b must be a column vector (one column at compile time)");
    static_assert(std::is_floating_point<Scalar>::value,
                  "nonlinear_iterations: the scalar of b must be float, double or long double");
    static_assert(std::is_same<typename DerivedX::Scalar, Scalar>::value,
                  "nonlinear_iterations: the iterate must have the scalar type of b");
    static_assert(!std::is_void<Result>::value,
                  "nonlinear_iterations: the matrix functor must be callable as const with the "
                  "iterate, A(x)");
    static_assert(std::is_void<Result>::value || !std::is_void<ResultScalar>::value,
                  "nonlinear_iterations: A(x) must return an Eigen sparse matrix, not a dense one");
    static_assert(std::is_void<ResultScalar>::value || std::is_same<ResultScalar, Scalar>::value,
                  "nonlinear_iterations: the scalar of A(x) must be the scalar of b");
    static constexpr bool met = true;
};

[[noreturn]] inline void refuse(const char* routine, const std::string& what)
{
    throw std::invalid_argument(std::string("nonlinear_iterations::") + routine + ": " + what);
}

inline std::string entries(Eigen::Index n)
{
    return std::to_string(n) + (n == 1 ? " entry" : " entries");
}

// x_new can hold n entries when it is a resizable plain vector whose
// capacity allows n, or has n entries already.
template <typename DerivedOut>
bool can_hold(const Eigen::MatrixBase<DerivedOut>& out, Eigen::Index n)
{
    using Out = std::decay_t<DerivedOut>;
    if constexpr (std::is_base_of<Eigen::PlainObjectBase<Out>, Out>::value &&
                  Out::SizeAtCompileTime == Eigen::Dynamic) {
        return Out::MaxSizeAtCompileTime == Eigen::Dynamic || n <= Out::MaxSizeAtCompileTime;
    } else {
        return out.size() == n;
    }
}

template <typename DerivedB, typename DerivedX, typename DerivedOut>
void check_step_arguments(const char* routine, const Eigen::MatrixBase<DerivedB>& b,
                          const Eigen::MatrixBase<DerivedX>& x,
                          const Eigen::MatrixBase<DerivedOut>& x_new)
{
    if (x.size() != b.size()) {
        refuse(routine, "x has " + entries(x.size()) + ", but b has " + entries(b.size()));
    }
    if (!detail::can_hold(x_new, b.size())) {
        refuse(routine,
               "x_new has room for " + entries(x_new.size()) + ", but b has " + entries(b.size()));
    }
}

template <typename Matrix>
void check_matrix(const char* routine, const Matrix& M, Eigen::Index n)
{
    if (M.rows() != n || M.cols() != n) {
        refuse(routine, "A(x) is " + std::to_string(M.rows()) + " x " + std::to_string(M.cols()) +
                            ", but b has " + entries(n));
    }
}

inline void check_tolerances(const char* routine, double atol, double rtol)
{
    if (!(atol >= 0) || !(rtol >= 0)) {
        std::ostringstream what;
        what << "atol = " << atol << " and rtol = " << rtol << " must both be >= 0 and not NaN";
        refuse(routine, what.str());
    }
}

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

// ||v||_2 also where the plain norm underflows: the squares of entries
// below about 1e-154 lose their digits, and below 1e-162 vanish, so there
// the scaled stableNorm is taken. For the Newton step's scaled form, which
// divides by ||x||.
template <typename Derived>
typename Derived::RealScalar accurate_norm(const Eigen::MatrixBase<Derived>& v)
{
    using Real = typename Derived::RealScalar;
    const Real plain = detail::norm(v);
    if (plain < std::sqrt(std::numeric_limits<Real>::min()) && v.allFinite()) {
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

// M^{-1} y with the factorisation in lu, as a plain Vector. The solve runs in
// a dynamic vector whatever Vector is: for a fixed-size one, g++ 12 at -O2
// and -O3 reports a false -Wstringop-overflow inside SparseLU's supernodal
// solve, in the consumer's own build. For a VectorXd nothing changes.
template <typename Vector, typename LU, typename Derived>
Vector lu_solve(const LU& lu, const Eigen::MatrixBase<Derived>& y)
{
    const Eigen::Matrix<typename Vector::Scalar, Eigen::Dynamic, 1> result = lu.solve(y);
    return result;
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
    Vector result = detail::lu_solve<Vector>(lu, y);
    if (!result.allFinite() && y.allFinite()) {
        int exponent = 0;
        std::frexp(y.cwiseAbs().maxCoeff(), &exponent);
        result =
            detail::scaled(detail::lu_solve<Vector>(lu, detail::scaled(y, -exponent)), exponent);
    }
    return result;
}

// Writes n quiet NaNs into x_new. A step does this when its factorisation
// fails: calling solve() on a failed SparseLU aborts. The silent solves
// stop there; the printing drivers carry on to their limit, since a NaN
// update passes neither tolerance test.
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

// The frame of both steps: the checks, the empty system, and the copy and
// factorisation of A(x), after which out = finish(lu). False when the
// factorisation failed (out is then NaN). `routine` names the caller in a
// refusal.
template <typename MatrixFunctor, typename DerivedB, typename DerivedX, typename DerivedOut,
          typename Finish>
bool factorized_step(const char* routine, const MatrixFunctor& A,
                     const Eigen::MatrixBase<DerivedB>& b, const Eigen::MatrixBase<DerivedX>& x,
                     Eigen::MatrixBase<DerivedOut>& out, const Finish& finish)
{
    detail::check_step_arguments(routine, b, x, out);
    if (b.size() == 0) {
        out.derived() = b;  // SparseLU cannot take a 0 x 0 matrix
        return true;
    }
    const auto M = detail::column_major_copy(A, x);
    detail::check_matrix(routine, M, b.size());
    detail::sparse_lu_t<std::decay_t<decltype(M)>> lu;
    if (!detail::factorize(lu, M)) {
        detail::fill_with_nan(b.size(), out);
        return false;
    }
    out.derived() = finish(lu);
    return true;
}

// x_new = A(x)^{-1} b; false when the factorisation failed.
template <typename MatrixFunctor, typename DerivedB, typename DerivedX, typename DerivedOut>
bool fixed_point_step(const char* routine, const MatrixFunctor& A,
                      const Eigen::MatrixBase<DerivedB>& b, const Eigen::MatrixBase<DerivedX>& x,
                      Eigen::MatrixBase<DerivedOut>& out)
{
    using Vector = typename DerivedB::PlainObject;
    return detail::factorized_step(routine, A, b, x, out,
                                   [&b](const auto& lu) { return detail::solve<Vector>(lu, b); });
}

// The Newton step without the outer product: the scaled form with ||x||
// computed without underflow, and u = A^{-1} b at x = 0.
template <typename Vector, typename LU, typename DerivedB, typename DerivedX>
Vector implicit_newton_step(const LU& lu, const Eigen::MatrixBase<DerivedB>& b,
                            const Eigen::MatrixBase<DerivedX>& x)
{
    const auto s = detail::accurate_norm(x);
    if (s == 0) {
        return detail::solve<Vector>(lu, b);
    }
    return detail::scaled_newton_step<Vector>(lu, b, x, s);
}

// The Newton step with the dense outer product, operation for operation as
// written in newton_step's comment, unless that form is not to be trusted
// (plain_newton_step_failed) or its denominator d vanishes. Then, for finite
// b and x, the scaled form: d underflows to 0 not only at x = 0, where the
// step is u, but also for a tiny x != 0 whose plain norm underflows.
template <typename Vector, typename LU, typename DerivedB, typename DerivedX>
Vector dense_newton_step(const LU& lu, const Eigen::MatrixBase<DerivedB>& b,
                         const Eigen::MatrixBase<DerivedX>& x)
{
    const Vector u = detail::lu_solve<Vector>(lu, b);
    const Vector v = detail::lu_solve<Vector>(lu, x);
    const auto d = x.dot(v) + x.norm();
    const bool finite_input = b.allFinite() && x.allFinite();
    if (d != 0) {
        const Vector r = x - u;
        const Vector w = (x * x.transpose()) * r;
        const Vector z = detail::lu_solve<Vector>(lu, w);
        const Vector result = u + z / d;
        if (!detail::plain_newton_step_failed(d, r, result) || !finite_input ||
            !std::isfinite(detail::accurate_norm(x))) {
            return result;
        }
        return detail::implicit_newton_step<Vector>(lu, b, x);
    }
    if (finite_input) {
        return detail::implicit_newton_step<Vector>(lu, b, x);
    }
    return detail::solve<Vector>(lu, b);
}

// One Newton step with the chosen outer product; false when the
// factorisation failed.
template <typename MatrixFunctor, typename DerivedB, typename DerivedX, typename DerivedOut>
bool newton_step(const char* routine, const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b,
                 const Eigen::MatrixBase<DerivedX>& x, Eigen::MatrixBase<DerivedOut>& out,
                 OuterProduct product)
{
    using Vector = typename DerivedB::PlainObject;
    return detail::factorized_step(routine, A, b, x, out, [&](const auto& lu) {
        return product == OuterProduct::implicit ? detail::implicit_newton_step<Vector>(lu, b, x)
                                                 : detail::dense_newton_step<Vector>(lu, b, x);
    });
}

// The steps as function objects for the loop, with the name of the routine
// that the caller called, for its refusals.
struct FixedPointStep {
    const char* routine;
    template <typename MatrixFunctor, typename B, typename X, typename Out>
    bool operator()(const MatrixFunctor& A, const B& b, const X& x, Out& x_new) const
    {
        return detail::fixed_point_step(routine, A, b, x, x_new);
    }
};

struct NewtonStep {
    const char* routine;
    OuterProduct product = OuterProduct::dense;
    template <typename MatrixFunctor, typename B, typename X, typename Out>
    bool operator()(const MatrixFunctor& A, const B& b, const X& x, Out& x_new) const
    {
        return detail::newton_step(routine, A, b, x, x_new, product);
    }
};

struct NoObserver {
    void operator()(int, double) const {}
};

// The loop shared by both methods, on plain vectors of b's type, from x0.
// `step(x, x_new)` computes the next iterate and returns false when its
// factorisation failed; `on_step(i, err)` sees each step's update, a failing
// step's included. The loop stops when the update drops strictly below
// atol, or strictly below rtol * ||x_new||, or after max_itr steps. The
// absolute test comes first; both comparisons are false for a NaN update, so
// NaN never converges. With `stop_on_failure` it also stops at the first
// step whose factorisation failed or whose iterate is not finite.
template <typename Step, typename Vector, typename OnStep>
IterationResult<Vector> iterate(const Step& step, const Vector& x0, double atol, double rtol,
                                int max_itr, const OnStep& on_step, bool stop_on_failure)
{
    IterationResult<Vector> result;
    result.solution = x0;
    Vector x = x0;
    Vector& x_new = result.solution;
    for (int i = 0; i < max_itr; ++i) {
        const bool factorized = step(x, x_new);
        const double err = detail::update_size(x, x_new);
        result.steps = i + 1;
        result.last_update = err;
        on_step(i, err);
        if (stop_on_failure && !factorized) {
            result.stopped_by = StopReason::factorization_failed;
            break;
        }
        if (stop_on_failure && !x_new.allFinite()) {
            result.stopped_by = StopReason::non_finite_iterate;
            break;
        }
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

// Checks the arguments, binds a step to A and a plain copy of b, evaluated
// once (an expression such as VectorXd::Random(n) would draw anew at every
// use), and runs the loop from a plain copy of x0.
template <typename StepFunction, typename MatrixFunctor, typename DerivedB, typename DerivedX0,
          typename OnStep>
IterationResult<typename DerivedB::PlainObject> run(const StepFunction& step_function,
                                                    const MatrixFunctor& A,
                                                    const Eigen::MatrixBase<DerivedB>& b,
                                                    const Eigen::MatrixBase<DerivedX0>& x0,
                                                    double atol, double rtol, int max_itr,
                                                    const OnStep& on_step, bool stop_on_failure)
{
    using Vector = typename DerivedB::PlainObject;
    detail::check_tolerances(step_function.routine, atol, rtol);
    if (x0.size() != b.size()) {
        detail::refuse(step_function.routine, "x0 has " + detail::entries(x0.size()) +
                                                  ", but b has " + detail::entries(b.size()));
    }
    const Vector rhs = b;
    const Vector start = x0;
    const auto step = [&](const Vector& x, Vector& x_new) {
        return step_function(A, rhs, x, x_new);
    };
    return detail::iterate(step, start, atol, rtol, max_itr, on_step, stop_on_failure);
}

// The printing drivers: run() from b with the trace, a line per step, the
// line of the test that ended the loop (none at the iteration limit), an
// empty line, `label` and the last iterate, one entry per line. They take
// every step up to max_itr, failed solves included.
template <typename StepFunction, typename MatrixFunctor, typename DerivedB>
void run_and_print(const StepFunction& step_function, const MatrixFunctor& A,
                   const Eigen::MatrixBase<DerivedB>& b, double atol, double rtol, int max_itr,
                   const char* label, std::ostream& out)
{
    const auto print_step = [&out](int i, double err) {
        out << "[Step " << i << "] Error: " << err << std::endl;
    };
    const auto result = detail::run(step_function, A, b, b, atol, rtol, max_itr, print_step, false);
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

template <typename MatrixFunctor, typename DerivedB>
using check_solve_types = Requirements<MatrixFunctor, DerivedB, typename DerivedB::PlainObject>;

}  // namespace detail

/// One fixed-point step, x_new = A(x)^{-1} b.
///
/// Costs one copy and one sparse LU factorisation of A(x) and one solve. For
/// a finite b whose solve overflows in the triangular factors although the
/// solution is finite, b is scaled by a power of two and solved again; a
/// solve that does not overflow is never changed by that. When A(x) cannot
/// be factorised (singular, or with a NaN), x_new is all NaN.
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
/// \throws std::invalid_argument, before anything is computed or written,
///         when x's size is not b's, when x_new is a fixed-size vector or a
///         view whose size is not b's, or when A(x) is not square of b's
///         size (then after the one call of A). The message names the
///         routine, the argument and both sizes.
template <typename MatrixFunctor, typename DerivedB, typename DerivedX, typename DerivedOut>
void fixed_point_step(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b,
                      const Eigen::MatrixBase<DerivedX>& x,
                      const Eigen::MatrixBase<DerivedOut>& x_new)
{
    static_assert(detail::Requirements<MatrixFunctor, DerivedB, DerivedX>::met, "");
    auto& out = const_cast<Eigen::MatrixBase<DerivedOut>&>(x_new);
    detail::fixed_point_step("fixed_point_step", A, b, x, out);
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
/// formed as a dense matrix, so the step costs O(n^2) time and memory; the
/// overload with an OuterProduct argument can take the step in O(n).
///
/// That product grows like |x|^3 and overflows from ||x|| of about 1e102,
/// or for a b near the top of the range, and it underflows for tiny x. Where
/// it or the denominator is not finite, or where its underflow may have
/// cost digits that matter, or where the denominator underflows to 0, the
/// step is taken, for finite b and x with a representable ||x||, in the
/// equivalent form x_new = g + p (||x|| - e^T g), e = x / ||x||,
/// g = A^{-1} b, p = A^{-1} x / (1 + e^T A^{-1} x), whose intermediates stay
/// near the sizes of b, x and the result. Everywhere else, the program's
/// data included, the result is the formula above, operation for operation.
///
/// For any other functor the step still returns x - Jt^{-1} F(x) with
/// Jt = A(x) + x x^T / ||x||, which is the Jacobian only for the form above:
/// a quasi-Newton step with a wrong rank-one term, converging at best
/// linearly. For A = 2I, F(x) = 2x - 1, it steps from 1 to 2/3 where Newton
/// steps to the root 1/2.
///
/// At x = 0 both x x^T (x - u) and the denominator vanish. F is
/// differentiable there with J(0) = A(0), because ||x|| x = o(||x||), and the
/// correction is O(||x||), so the step is u = A(0)^{-1} b.
///
/// The parameters, the failed factorisation and the exceptions are those of
/// fixed_point_step.
template <typename MatrixFunctor, typename DerivedB, typename DerivedX, typename DerivedOut>
void newton_step(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b,
                 const Eigen::MatrixBase<DerivedX>& x, const Eigen::MatrixBase<DerivedOut>& x_new)
{
    static_assert(detail::Requirements<MatrixFunctor, DerivedB, DerivedX>::met, "");
    auto& out = const_cast<Eigen::MatrixBase<DerivedOut>&>(x_new);
    detail::newton_step("newton_step", A, b, x, out, OuterProduct::dense);
}

/// newton_step with the outer product formed as `product` says.
///
/// OuterProduct::dense is the four-argument newton_step, bit for bit.
/// OuterProduct::implicit takes every step in the form
/// x_new = g + p (||x|| - e^T g) of newton_step's comment, with ||x||
/// computed without overflow or underflow: two solves and O(n) work and
/// memory beyond A(x)'s factorisation. Both are finite wherever the step is
/// representable; they differ by rounding only.
template <typename MatrixFunctor, typename DerivedB, typename DerivedX, typename DerivedOut>
void newton_step(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b,
                 const Eigen::MatrixBase<DerivedX>& x, const Eigen::MatrixBase<DerivedOut>& x_new,
                 OuterProduct product)
{
    static_assert(detail::Requirements<MatrixFunctor, DerivedB, DerivedX>::met, "");
    auto& out = const_cast<Eigen::MatrixBase<DerivedOut>&>(x_new);
    detail::newton_step("newton_step", A, b, x, out, product);
}

/// Fixed-point iteration x <- A(x)^{-1} b from x0, without printing.
///
/// Stops when the update ||x - x_new||_2 falls strictly below options.atol,
/// or else strictly below options.rtol ||x_new||_2, or after
/// options.max_iterations steps; and at once, with its own reason, at a step
/// whose factorisation fails or whose iterate is not finite. Each step costs
/// what fixed_point_step costs. b and x0 may be any dense column-vector
/// expressions; each is evaluated once into b's plain type and never
/// written.
///
/// \tparam MatrixFunctor, DerivedB as for fixed_point_step.
/// \tparam DerivedX0 an Eigen dense column vector or expression of b's
///         scalar type.
/// \tparam OnStep a const callable taking (int, double).
/// \param A       the matrix functor, x -> A(x).
/// \param b       the right-hand side.
/// \param x0      the start, of b's size.
/// \param options the tolerances, the step limit and, for Newton's step, the
///                outer product; set by name (see SolveOptions).
/// \param on_step called as on_step(int step, double update) after every
///        step, in order from 0, a failing step included; the last update it
///        sees is the result's last_update.
/// \return the last iterate, the number of steps, what stopped the loop and
///         the last update size.
/// \throws std::invalid_argument when atol or rtol is negative or NaN, when
///         x0's size is not b's, or as fixed_point_step throws.
template <typename MatrixFunctor, typename DerivedB, typename DerivedX0,
          typename OnStep = detail::NoObserver>
IterationResult<typename DerivedB::PlainObject> fixed_point_solve(
    const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b,
    const Eigen::MatrixBase<DerivedX0>& x0, const SolveOptions& options,
    const OnStep& on_step = OnStep{})
{
    static_assert(detail::check_solve_types<MatrixFunctor, DerivedB>::met, "");
    static_assert(std::is_same<typename DerivedX0::Scalar, typename DerivedB::Scalar>::value,
                  "nonlinear_iterations: x0 must have the scalar type of b");
    return detail::run(detail::FixedPointStep{"fixed_point_solve"}, A, b, x0, options.atol,
                       options.rtol, options.max_iterations, on_step, true);
}

/// fixed_point_solve from x0 = b.
template <typename MatrixFunctor, typename DerivedB, typename OnStep = detail::NoObserver>
IterationResult<typename DerivedB::PlainObject> fixed_point_solve(
    const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b, const SolveOptions& options,
    const OnStep& on_step = OnStep{})
{
    return nonlinear_iterations::fixed_point_solve(A, b, b, options, on_step);
}

/// fixed_point_solve from x0 = b with the tolerances and the step limit
/// given one by one, in the order of fixed_point_method.
template <typename MatrixFunctor, typename DerivedB>
IterationResult<typename DerivedB::PlainObject> fixed_point_solve(
    const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b, double atol, double rtol,
    int max_itr)
{
    SolveOptions options;
    options.atol = atol;
    options.rtol = rtol;
    options.max_iterations = max_itr;
    return nonlinear_iterations::fixed_point_solve(A, b, b, options);
}

/// Newton's method from x0, without printing; the loop, the result and the
/// exceptions are those of fixed_point_solve, the step is newton_step with
/// options.outer_product (see there for the form of A(x) it assumes).
template <typename MatrixFunctor, typename DerivedB, typename DerivedX0,
          typename OnStep = detail::NoObserver>
IterationResult<typename DerivedB::PlainObject> newton_solve(const MatrixFunctor& A,
                                                             const Eigen::MatrixBase<DerivedB>& b,
                                                             const Eigen::MatrixBase<DerivedX0>& x0,
                                                             const SolveOptions& options,
                                                             const OnStep& on_step = OnStep{})
{
    static_assert(detail::check_solve_types<MatrixFunctor, DerivedB>::met, "");
    static_assert(std::is_same<typename DerivedX0::Scalar, typename DerivedB::Scalar>::value,
                  "nonlinear_iterations: x0 must have the scalar type of b");
    return detail::run(detail::NewtonStep{"newton_solve", options.outer_product}, A, b, x0,
                       options.atol, options.rtol, options.max_iterations, on_step, true);
}

/// newton_solve from x0 = b.
template <typename MatrixFunctor, typename DerivedB, typename OnStep = detail::NoObserver>
IterationResult<typename DerivedB::PlainObject> newton_solve(const MatrixFunctor& A,
                                                             const Eigen::MatrixBase<DerivedB>& b,
                                                             const SolveOptions& options,
                                                             const OnStep& on_step = OnStep{})
{
    return nonlinear_iterations::newton_solve(A, b, b, options, on_step);
}

/// newton_solve from x0 = b with the dense outer product and the
/// tolerances and the step limit given one by one.
template <typename MatrixFunctor, typename DerivedB>
IterationResult<typename DerivedB::PlainObject> newton_solve(const MatrixFunctor& A,
                                                             const Eigen::MatrixBase<DerivedB>& b,
                                                             double atol, double rtol, int max_itr)
{
    SolveOptions options;
    options.atol = atol;
    options.rtol = rtol;
    options.max_iterations = max_itr;
    return nonlinear_iterations::newton_solve(A, b, b, options);
}

/// fixed_point_solve from b with its trace on `out`.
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
/// A failed solve does not end the trace early: its steps print NaN up to
/// the limit.
///
/// \throws std::invalid_argument as fixed_point_solve does.
template <typename MatrixFunctor, typename DerivedB>
void fixed_point_method(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b, double atol,
                        double rtol, int max_itr, std::ostream& out = std::cout)
{
    static_assert(detail::check_solve_types<MatrixFunctor, DerivedB>::met, "");
    detail::run_and_print(detail::FixedPointStep{"fixed_point_method"}, A, b, atol, rtol, max_itr,
                          "x^*_fix = ", out);
}

/// newton_solve from b with the dense outer product and its trace on `out`,
/// in the format of fixed_point_method, the solution labelled `x^*_newt = `.
template <typename MatrixFunctor, typename DerivedB>
void newton_method(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b, double atol,
                   double rtol, int max_itr, std::ostream& out = std::cout)
{
    static_assert(detail::check_solve_types<MatrixFunctor, DerivedB>::met, "");
    detail::run_and_print(detail::NewtonStep{"newton_method"}, A, b, atol, rtol, max_itr,
                          "x^*_newt = ", out);
}

}  // namespace nonlinear_iterations
