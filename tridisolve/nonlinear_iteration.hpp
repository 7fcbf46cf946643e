// Iterative solvers for nonlinear systems of the form A(x) x = b.
//
// Every routine is generic over
//   - the matrix functor: a const callable taking the current iterate (a
//     dense column vector) and returning, by value or by reference, a
//     square sparse Eigen matrix A(x) of either storage order. The routines
//     copy the result at once into column-major storage, which SparseLU
//     needs, so a functor that rewrites one shared matrix in place is fine;
//   - the vectors: any Eigen dense column-vector expression of the matrix's
//     scalar type and size, such as a VectorXd, a fixed-size Vector3d, a Map,
//     a Ref or a segment. Inputs are read only; all work is done in the
//     plain vector type of b (`typename Derived::PlainObject`), so a view
//     never aliases an iterate.
//
// Each step copies A(x), orders its columns with COLAMD and factorises it
// with SparseLU from scratch. Nothing is cached between steps. When the
// factorisation fails, as it does for a NaN iterate, the step returns NaNs
// instead of solving. An empty system (n = 0) has the empty solution, which
// a step returns without factorising.
#pragma once

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <Eigen/SparseLU>

#include <cmath>
#include <iostream>
#include <limits>
#include <ostream>
#include <type_traits>

namespace nonlinear_iterations {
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

// Sets every entry of `x_new` to a quiet NaN, with n entries. A step does
// this when its factorisation fails: calling solve() on a failed SparseLU
// aborts, and a NaN iterate lets the driver carry on to its iteration limit
// (a NaN error passes neither tolerance test).
template <typename DerivedOut>
void fill_with_nan(Eigen::Index n, Eigen::MatrixBase<DerivedOut>& x_new)
{
    using Plain = typename DerivedOut::PlainObject;
    x_new.derived() = Plain::Constant(n, std::numeric_limits<typename Plain::Scalar>::quiet_NaN());
}

// x_new = M^{-1} b with the factorisation in lu. The triangular solves can
// overflow for a finite b near the top of the range although the solution is
// finite; then b is scaled by a power of two, the system solved again and the
// result scaled back, with ldexp, which is exact but for underflow and never
// overflows on the way. Results that do not overflow never take that path.
template <typename LU, typename DerivedB, typename DerivedOut>
void solve_into(const LU& lu, const Eigen::MatrixBase<DerivedB>& b,
                Eigen::MatrixBase<DerivedOut>& x_new)
{
    x_new.derived() = lu.solve(b);
    if (!x_new.allFinite() && b.allFinite()) {
        int exponent = 0;
        std::frexp(b.cwiseAbs().maxCoeff(), &exponent);
        const auto scaled = [](int e) { return [e](const auto v) { return std::ldexp(v, e); }; };
        x_new.derived() = lu.solve(b.unaryExpr(scaled(-exponent))).unaryExpr(scaled(exponent));
    }
}

// The driver loop shared by both methods, on plain vectors of b's type.
// `step(x, x_new)` computes the next iterate. The loop stops when the update
// ||x - x_new|| drops strictly below atol, or strictly below rtol * ||x_new||,
// or after max_itr steps, and then prints `label` and the last iterate. The
// update size is a cheap proxy for the error; the residual of the equation
// is never computed.
template <typename Step, typename Vector>
void iterate(const Step& step, const Vector& b, double atol, double rtol, int max_itr,
             const char* label, std::ostream& out)
{
    Vector x = b;
    Vector x_new = x;
    for (int i = 0; i < max_itr; ++i) {
        step(x, x_new);
        const double err = (x - x_new).norm();
        out << "[Step " << i << "] Error: " << err << std::endl;
        // Absolute test first: when both hold, only this one is reported.
        // Both comparisons are false for a NaN err, so NaN never converges.
        if (atol > err) {
            out << "[CONVERGED] in " << i << " it. due to atol. err = " << err << " < " << atol
                << "." << std::endl;
            break;
        }
        if (err < rtol * x_new.norm()) {
            out << "[CONVERGED] in " << i << " it. due to rtol. err = " << err << " < "
                << x_new.norm() * rtol << "." << std::endl;
            break;
        }
        x = x_new;
    }
    out << std::endl << label << std::endl << x_new << std::endl;
}

}  // namespace detail
}  // namespace nonlinear_iterations

// One fixed-point step: x_new = A(x)^{-1} b. `x_new` is any writable vector
// (resized by assignment when it is a plain vector).
template <typename MatrixFunctor, typename DerivedB, typename DerivedX, typename DerivedOut>
void fixed_point_step(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b,
                      const Eigen::MatrixBase<DerivedX>& x, Eigen::MatrixBase<DerivedOut>& x_new)
{
    namespace detail = nonlinear_iterations::detail;
    if (b.size() == 0) {
        x_new.derived() = b;  // SparseLU cannot take a 0 x 0 matrix
        return;
    }
    const auto M = detail::column_major_copy(A, x);
    detail::sparse_lu_t<std::decay_t<decltype(M)>> lu;
    if (!detail::factorize(lu, M)) {
        detail::fill_with_nan(b.size(), x_new);
        return;
    }
    detail::solve_into(lu, b, x_new);
}

// One Newton step for F(x) = A(x) x - b, written for A(x) = B + ||x|| I with a
// constant B, such as T0 + (3 + ||x||) I. Then the Jacobian
// J = A + x x^T / ||x|| is a rank-one change of A, so by Sherman-Morrison,
// with u = A^{-1} b and v = A^{-1} x,
//   x - J^{-1} F(x) = u + A^{-1} (x x^T (x - u)) / (||x|| + x^T v).
// One factorisation of A serves all three solves. The outer product x x^T is
// formed as a dense matrix, so the step costs O(n^2) time and memory.
//
// For any other functor the step still returns x - Jt^{-1} F(x) with
// Jt = A(x) + x x^T / ||x||, which is the Jacobian only for the form above:
// a quasi-Newton step with a wrong rank-one term, converging at best
// linearly. For A = 2I, F(x) = 2x - 1, it steps from 1 to 2/3 where Newton
// steps to the root 1/2.
//
// At x = 0 both x x^T (x - u) and the denominator vanish. F is differentiable
// there with J(0) = A(0), because ||x|| x = o(||x||), and the correction is
// O(||x||), so the step is u = A(0)^{-1} b; the same holds when ||x|| is so
// small that the denominator underflows to 0.
template <typename MatrixFunctor, typename DerivedB, typename DerivedX, typename DerivedOut>
void newton_step(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b,
                 const Eigen::MatrixBase<DerivedX>& x, Eigen::MatrixBase<DerivedOut>& x_new)
{
    namespace detail = nonlinear_iterations::detail;
    using Vector = typename DerivedB::PlainObject;
    if (b.size() == 0) {
        x_new.derived() = b;  // SparseLU cannot take a 0 x 0 matrix
        return;
    }
    const auto M = detail::column_major_copy(A, x);
    detail::sparse_lu_t<std::decay_t<decltype(M)>> lu;
    if (!detail::factorize(lu, M)) {
        detail::fill_with_nan(b.size(), x_new);
        return;
    }
    const Vector u = lu.solve(b);
    const Vector v = lu.solve(x);
    const auto d = x.dot(v) + x.norm();
    if (d == 0) {
        x_new.derived() = u;
        return;
    }
    const Vector r = x - u;
    const Vector w = (x * x.transpose()) * r;
    const Vector z = lu.solve(w);
    x_new.derived() = u + z / d;
}

// Fixed-point iteration x <- A(x)^{-1} b from x = b. Prints one line per step,
// the tolerance that ended the loop (if any) and the solution. b may be any
// dense column-vector expression. It is evaluated once, into a plain vector
// (an expression such as VectorXd::Random(n) would draw anew at every use),
// and never written.
template <typename MatrixFunctor, typename DerivedB>
void fixed_point_method(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b, double atol,
                        double rtol, int max_itr, std::ostream& out = std::cout)
{
    using Vector = typename DerivedB::PlainObject;
    const Vector rhs = b;
    const auto step = [&A, &rhs](const Vector& x, Vector& x_new) {
        fixed_point_step(A, rhs, x, x_new);
    };
    nonlinear_iterations::detail::iterate(step, rhs, atol, rtol, max_itr, "x^*_fix = ", out);
}

// Newton's method from x = b, reported in the same format as the fixed-point
// iteration. See newton_step for the form of A(x) it assumes.
template <typename MatrixFunctor, typename DerivedB>
void newton_method(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b, double atol,
                   double rtol, int max_itr, std::ostream& out = std::cout)
{
    using Vector = typename DerivedB::PlainObject;
    const Vector rhs = b;
    const auto step = [&A, &rhs](const Vector& x, Vector& x_new) { newton_step(A, rhs, x, x_new); };
    nonlinear_iterations::detail::iterate(step, rhs, atol, rtol, max_itr, "x^*_newt = ", out);
}
