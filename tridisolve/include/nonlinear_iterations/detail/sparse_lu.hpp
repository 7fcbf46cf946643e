// SPDX-License-Identifier: MIT
// The default factorisation of a step, A(x) copied into column-major
// storage, ordered with COLAMD and factorised afresh by SparseLU, and the
// solves with the factors of that or of any other solver.
#pragma once

#include <nonlinear_iterations/detail/checks.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/plain_arrays.hpp>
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
    if (!detail::all_finite(M.coeffs())) {
        return false;
    }
    lu.analyzePattern(M);
    lu.factorize(M);
    return lu.info() == Eigen::Success;
}

// M^{-1} y with the factorisation in lu, as a plain Vector, never rescaled:
// it overflows where the triangular solves do. The solve runs on dynamic
// vectors of unbounded size whatever Vector is: for a fixed-size one, g++ 12
// at -O2 and -O3 reports a false -Wstringop-overflow inside SparseLU's
// supernodal solve, in the consumer's own build. A Vector of unbounded size
// is the solve's own result, not a copy of it.
template <typename Vector, typename LU, typename Derived>
Vector plain_solve(const LU& lu, const Eigen::MatrixBase<Derived>& y)
{
    if constexpr (Vector::MaxSizeAtCompileTime == Eigen::Dynamic) {
        Vector result = lu.solve(y);
        return result;
    } else {
        // y too, since a solver may return a result of y's own shape.
        using Dynamic = Eigen::Matrix<typename Vector::Scalar, Eigen::Dynamic, 1>;
        const Dynamic rhs = y;
        const Dynamic result = lu.solve(rhs);
        return result;
    }
}

// Given result = M^{-1} y from the plain solves, solves again with y scaled
// by a power of two where result overflowed for a finite y, and scales the
// solution back.
template <typename Vector, typename LU, typename Derived>
void rescale_if_overflowed(const LU& lu, const Eigen::MatrixBase<Derived>& y, Vector& result)
{
    if (!detail::all_finite(result) && detail::all_finite(y)) {
        const int exponent = detail::overflow_rescue_exponent(y);
        // Scaled into a vector first: the solve then takes the type that
        // the plain solves take, and compiles no second time.
        const Vector down = detail::scaled(y, -exponent);
        result = detail::scaled(detail::plain_solve<Vector>(lu, down), exponent);
    }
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
    detail::rescale_if_overflowed(lu, y, result);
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

}  // namespace detail
}  // namespace nonlinear_iterations
