// SPDX-License-Identifier: MIT
/// \file
/// A check of the caller's Jacobian against differences of F(x) = A(x) x - b:
/// jacobian_error.
#pragma once

#include <nonlinear_iterations/detail/checks.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/plain_arrays.hpp>
#include <nonlinear_iterations/detail/requirements.hpp>
#include <nonlinear_iterations/detail/residual.hpp>
#include <nonlinear_iterations/detail/sparse_lu.hpp>
#include <nonlinear_iterations/with_jacobian.hpp>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace nonlinear_iterations {
namespace detail {

// The directions of the check, every entry of size 1/2 to 1 so that one
// wrong entry J_ij shows in (J v)_i whatever j is: all ones, alternating
// signs, and a pattern of signs and sizes from the golden ratio's multiples.
template <typename Vector>
Vector check_direction(int k, Eigen::Index n)
{
    using Scalar = typename Vector::Scalar;
    Vector v(n);
    for (Eigen::Index j = 0; j < n; ++j) {
        if (k == 0) {
            v(j) = 1;
        } else if (k == 1) {
            v(j) = j % 2 == 0 ? 1 : -1;
        } else {
            const double golden = 0.6180339887498949 * static_cast<double>(j + 1);
            const double size = 0.5 + 0.5 * (golden - std::floor(golden));
            v(j) = static_cast<Scalar>(j % 3 == 0 ? -size : size);
        }
    }
    return v;
}

constexpr int check_directions = 3;

}  // namespace detail

/// How far J(x) is from the Jacobian of F(x) = A(x) x - b at x: the largest,
/// over three fixed directions v, of
///
///     ||J(x) v - D_h(v)||_inf / max(||J(x) v||_inf, tiny),
///
/// D_h(v) = (F(x + h v) - F(x - h v)) / (2 h) the central difference, h =
/// eps^(1/3) max(||x||_inf, 1) / ||v||_inf, tiny the smallest normal
/// number. Every entry of each v has size 1/2 to 1, so one wrong entry of
/// J(x) shows at any n. For a right J and a smooth F the result is about
/// eps^(2/3) times F's third derivative: 5e-11 to 5.5e-9 in double on the
/// conductivity problem of examples/conductivity.cpp, n = 3 to 100,000,
/// where one entry made 1% wrong gave 5e-5 or more. Use it on a few x
/// before a solve with with_jacobian:
///
///     if (nonlinear_iterations::jacobian_error(A, J, x0) > 1e-6) { ... }
///
/// Where F is not smooth at x the check is coarser: at x = 0, for the
/// norm-shift form's ||x|| x, a right J gives about 2e-5. Where x, a
/// product J(x) v or a difference has a NaN or an infinity, J cannot be
/// shown right, and the result is +infinity, which that guard refuses.
///
/// Costs 6 calls of A, one of J and six sparse products. For n = 0, one
/// call of each, whose matrices must be 0 x 0, and the result is 0.
///
/// \tparam MatrixFunctor, JacobianFunctor as for with_jacobian, each also
///         as a std::reference_wrapper (std::cref(A)).
/// \tparam DerivedX an Eigen dense column vector or expression of A's
///         scalar (float, double or long double).
/// \throws std::invalid_argument when A(x) or J(x) is not square of x's
///         size.
template <typename MatrixFunctor, typename JacobianFunctor, typename DerivedX>
typename DerivedX::Scalar jacobian_error(const MatrixFunctor& A, const JacobianFunctor& J,
                                         const Eigen::MatrixBase<DerivedX>& x)
{
    using MatrixOf = detail::unwrapped<MatrixFunctor>;
    using JacobianOf = detail::unwrapped<JacobianFunctor>;
    using Vector = typename DerivedX::PlainObject;
    using Scalar = typename DerivedX::Scalar;
    using Pair = WithJacobian<std::reference_wrapper<const typename MatrixOf::type>,
                              std::reference_wrapper<const typename JacobianOf::type>>;
    static_assert(detail::Requirements<Pair, DerivedX, Vector>::met, "");
    static_assert(detail::JacobianRequirements<Pair, DerivedX, Vector>::met, "");
    const char* routine = "jacobian_error";
    const auto& A0 = MatrixOf::get(A);
    const Vector x0 = x;
    const Eigen::Index n = x0.size();
    const auto Jx = detail::column_major_copy(JacobianOf::get(J), x0);
    detail::check_matrix(routine, Jx, n, "J(x)", "x");
    if (n == 0) {
        detail::check_matrix(routine, detail::column_major_copy(A0, x0), n, "A(x)", "x");
        return Scalar(0);
    }
    const Scalar unknown = std::numeric_limits<Scalar>::infinity();
    if (!detail::all_finite(x0)) {
        return unknown;
    }
    const auto F = [&](const Vector& y) {
        return detail::product_at<Vector>(routine, A0, y, n, "x");
    };
    const Scalar x_size = std::max(detail::largest_magnitude(x0), Scalar(1));
    const Scalar h_unit = std::cbrt(std::numeric_limits<Scalar>::epsilon()) * x_size;
    Scalar worst = 0;
    for (int k = 0; k < detail::check_directions; ++k) {
        const Vector v = detail::check_direction<Vector>(k, n);
        const Scalar h = h_unit / detail::largest_magnitude(v);
        const Vector difference = (F(x0 + h * v) - F(x0 - h * v)) / (2 * h);
        const Vector product = Jx * v;
        // largest_magnitude skips a NaN: test first.
        if (!(detail::all_finite(difference) && detail::all_finite(product))) {
            return unknown;
        }
        const Scalar scale =
            std::max(detail::largest_magnitude(product), std::numeric_limits<Scalar>::min());
        worst = std::max(worst, detail::largest_magnitude(product - difference) / scale);
    }
    return worst;
}

}  // namespace nonlinear_iterations
