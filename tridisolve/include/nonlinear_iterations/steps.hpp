// SPDX-License-Identifier: MIT
/// \file
/// One step of either method: fixed_point_step and newton_step.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/method.hpp>
#include <nonlinear_iterations/detail/requirements.hpp>
#include <nonlinear_iterations/types.hpp>

#include <Eigen/Core>

namespace nonlinear_iterations {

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
    detail::lone_step(detail::FixedPointMethod{"fixed_point_step"}, A, b, x, out);
}

/// newton_step with the outer product formed as `product` says.
///
/// OuterProduct::dense is the four-argument newton_step, bit for bit.
/// OuterProduct::implicit takes every step in the form
/// x_new = g + p (||x|| - e^T g) of the four-argument newton_step's comment, with ||x||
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
    static_assert(detail::JacobianRequirements<MatrixFunctor, DerivedB, DerivedX>::met, "");
    detail::lone_step(detail::NewtonMethod{"newton_step", product}, A, b, x, out);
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
    nonlinear_iterations::newton_step(A, b, x, x_new, OuterProduct::dense);
}

}  // namespace nonlinear_iterations
