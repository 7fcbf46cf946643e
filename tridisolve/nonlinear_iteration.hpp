// Iterative solvers for nonlinear systems of the form A(x) x = b.
//
// Every routine is generic over
//   - the matrix functor: a const callable taking the current iterate and
//     returning (a reference to) the sparse matrix A(x). The routines copy
//     the result at once, so a functor that rewrites one shared matrix in
//     place is fine;
//   - the vector type: an Eigen dense column vector such as Eigen::VectorXd.
//
// Each step copies A(x), orders its columns with COLAMD and factorises it
// with SparseLU from scratch. Nothing is cached between steps. When the
// factorisation fails, as it does for a NaN iterate, the step returns NaNs
// instead of solving.
#pragma once

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <Eigen/SparseLU>

#include <iostream>
#include <limits>
#include <ostream>
#include <type_traits>

namespace detail {

// The matrix type that a functor hands back for a vector argument.
template <typename MatrixFunctor, typename Vector>
using functor_matrix_t =
    std::decay_t<decltype(std::declval<const MatrixFunctor&>()(std::declval<const Vector&>()))>;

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

// Sets every entry of `x_new` to a quiet NaN. A step does this when its
// factorisation fails: calling solve() on a failed SparseLU aborts, and a NaN
// iterate lets the driver carry on to its iteration limit (a NaN error passes
// neither tolerance test).
template <typename Vector>
void fill_with_nan(Eigen::Index n, Vector& x_new)
{
    x_new = Vector::Constant(n, std::numeric_limits<typename Vector::Scalar>::quiet_NaN());
}

// The driver loop shared by both methods. `step(x, x_new)` computes the next
// iterate. The loop stops when the update ||x - x_new|| drops strictly below
// atol, or strictly below rtol * ||x_new||, or after max_itr steps, and then
// prints `label` and the last iterate. The update size is a cheap proxy for
// the error; the residual of the equation is never computed.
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

// One fixed-point step: x_new = A(x)^{-1} b.
template <typename MatrixFunctor, typename Vector>
void fixed_point_step(const MatrixFunctor& A, const Vector& b, const Vector& x, Vector& x_new)
{
    using Matrix = detail::functor_matrix_t<MatrixFunctor, Vector>;
    const Matrix M = A(x);
    detail::sparse_lu_t<Matrix> lu;
    if (!detail::factorize(lu, M)) {
        detail::fill_with_nan(b.size(), x_new);
        return;
    }
    x_new = lu.solve(b);
}

// One Newton step for F(x) = A(x) x - b where A(x) = T0 + (3 + ||x||) I.
// The Jacobian J = A + x x^T / ||x|| is a rank-one change of A, so by
// Sherman-Morrison, with u = A^{-1} b and v = A^{-1} x,
//   x - J^{-1} F(x) = u + A^{-1} (x x^T (x - u)) / (||x|| + x^T v).
// One factorisation of A serves all three solves. The outer product x x^T is
// formed as a dense matrix, so the step costs O(n^2) time and memory.
// At x = 0 the denominator is 0 and the step yields NaNs.
template <typename MatrixFunctor, typename Vector>
void newton_step(const MatrixFunctor& A, const Vector& b, const Vector& x, Vector& x_new)
{
    using Matrix = detail::functor_matrix_t<MatrixFunctor, Vector>;
    const Matrix M = A(x);
    detail::sparse_lu_t<Matrix> lu;
    if (!detail::factorize(lu, M)) {
        detail::fill_with_nan(b.size(), x_new);
        return;
    }
    const Vector u = lu.solve(b);
    const Vector v = lu.solve(x);
    const auto d = x.dot(v) + x.norm();
    const Vector r = x - u;
    const Vector w = (x * x.transpose()) * r;
    const Vector z = lu.solve(w);
    x_new = u + z / d;
}

// Fixed-point iteration x <- A(x)^{-1} b from x = b. Prints one line per step,
// the tolerance that ended the loop (if any) and the solution.
template <typename MatrixFunctor, typename Vector>
void fixed_point_method(const MatrixFunctor& A, const Vector& b, double atol, double rtol,
                        int max_itr, std::ostream& out = std::cout)
{
    const auto step = [&A, &b](const Vector& x, Vector& x_new) {
        fixed_point_step(A, b, x, x_new);
    };
    detail::iterate(step, b, atol, rtol, max_itr, "x^*_fix = ", out);
}

// Newton's method from x = b, reported in the same format as the fixed-point
// iteration.
template <typename MatrixFunctor, typename Vector>
void newton_method(const MatrixFunctor& A, const Vector& b, double atol, double rtol, int max_itr,
                   std::ostream& out = std::cout)
{
    const auto step = [&A, &b](const Vector& x, Vector& x_new) { newton_step(A, b, x, x_new); };
    detail::iterate(step, b, atol, rtol, max_itr, "x^*_newt = ", out);
}
