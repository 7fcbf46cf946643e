// SPDX-License-Identifier: MIT
// The sparse LU frame of every step: A(x) copied into column-major storage,
// ordered with COLAMD and factorised afresh, and solves with the factors.
#pragma once

#include <nonlinear_iterations/detail/checks.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/safe_arithmetic.hpp>

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <Eigen/SparseLU>

#include <cmath>
#include <limits>
#include <type_traits>

namespace nonlinear_iterations {
namespace detail {

// A(x) as the compressed column-major sparse matrix that SparseLU
// factorises. Copying a column-major result compresses it, but a result
// returned by value is not copied at all (C++17 elides it) and may be left
// uncompressed by insert(), which SparseLU's analysis reads past; hence the
// explicit makeCompressed. A row-major result is converted, which SparseLU
// could not do for itself.
template <typename MatrixFunctor, typename DerivedX>
auto column_major_copy(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedX>& x)
{
    using Matrix = std::decay_t<decltype(A(x.derived()))>;
    using ColMajor = Eigen::SparseMatrix<typename Matrix::Scalar, Eigen::ColMajor,
                                         typename Matrix::StorageIndex>;
    ColMajor M(A(x.derived()));
    M.makeCompressed();
    return M;
}

template <typename Matrix>
using sparse_lu_t = Eigen::SparseLU<Matrix, Eigen::COLAMDOrdering<typename Matrix::StorageIndex>>;

// Orders the columns of M, analyses and factorises it, all afresh; true when
// the factorisation succeeded. A NaN or an infinity anywhere in M fails it:
// SparseLU accepts an infinite pivot and then solves to a finite but wrong
// vector. M is compressed, so its values are coeffs().
template <typename Matrix>
bool factorize(sparse_lu_t<Matrix>& lu, const Matrix& M)
{
    if (!M.coeffs().allFinite()) {
        return false;
    }
    lu.analyzePattern(M);
    lu.factorize(M);
    return lu.info() == Eigen::Success;
}

// M^{-1} y with the factorisation in lu, as a plain Vector, never rescaled:
// it overflows where the triangular solves do. The solve runs in a dynamic
// vector whatever Vector is: for a fixed-size one, g++ 12 at -O2
// and -O3 reports a false -Wstringop-overflow inside SparseLU's supernodal
// solve, in the consumer's own build. For a VectorXd nothing changes.
template <typename Vector, typename LU, typename Derived>
Vector plain_solve(const LU& lu, const Eigen::MatrixBase<Derived>& y)
{
    const Eigen::Matrix<typename Vector::Scalar, Eigen::Dynamic, 1> result = lu.solve(y);
    return result;
}

// M^{-1} y with the factorisation in lu, as a plain Vector, rescaled where
// it overflows. The triangular solves can overflow for a finite y near the
// top of the range although the solution is finite; then y is scaled by a
// power of two, the system solved again and the result scaled back. The
// result is a vector of its own, and y is read only before it is complete,
// so the caller may store it into y itself. Results that do not overflow
// never take the scaled path, and a y with a NaN or an infinity never does.
template <typename Vector, typename LU, typename Derived>
Vector rescaling_solve(const LU& lu, const Eigen::MatrixBase<Derived>& y)
{
    Vector result = detail::plain_solve<Vector>(lu, y);
    if (!result.allFinite() && y.allFinite()) {
        int exponent = 0;
        std::frexp(y.cwiseAbs().maxCoeff(), &exponent);
        result =
            detail::scaled(detail::plain_solve<Vector>(lu, detail::scaled(y, -exponent)), exponent);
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
    const auto M = detail::column_major_copy(A, x);
    detail::check_matrix(routine, M, b.size());
    if (b.size() == 0) {
        out.derived() = b;  // SparseLU cannot take a 0 x 0 matrix
        return true;
    }
    detail::sparse_lu_t<std::decay_t<decltype(M)>> lu;
    if (!detail::factorize(lu, M)) {
        detail::fill_with_nan(b.size(), out);
        return false;
    }
    out.derived() = finish(lu);
    return true;
}

}  // namespace detail
}  // namespace nonlinear_iterations
