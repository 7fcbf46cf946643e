// SPDX-License-Identifier: MIT
// Norms and scalings that stay finite and accurate where the plain
// expressions overflow or underflow.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/plain_arrays.hpp>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>

namespace nonlinear_iterations {
namespace detail {

// ||v||_2 of the n finite entries v_i = entry(i) over the whole range: v
// scaled by the power of two 2^-e of its largest magnitude, its squares
// summed and the root scaled back. The scaling is exact but for entries
// that underflow, whose squares are then far below eps of the largest's.
// Two plain loops, where Eigen's stableNorm compiles a blocked, vectorised
// kernel for every expression type it is given: this runs only past the
// plain norm's range.
template <typename Real, typename Entry>
NONLINEAR_ITERATIONS_COLD Real scaled_norm(Eigen::Index n, const Entry& entry)
{
    Real largest = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        largest = std::max<Real>(largest, std::abs(entry(i)));
    }
    if (largest == 0) {
        return 0;
    }
    int e = 0;
    std::frexp(largest, &e);
    Real sum = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const Real a = std::ldexp(Real(entry(i)), -e);
        sum += a * a;
    }
    return std::ldexp(std::sqrt(sum), e);
}

template <typename Derived>
typename Derived::RealScalar scaled_norm(const Eigen::MatrixBase<Derived>& v)
{
    return detail::scaled_norm<typename Derived::RealScalar>(
        v.size(), [&v](Eigen::Index i) { return v.coeff(i); });
}

// ||v||_2, safe from overflow only. The plain norm squares the entries and
// overflows for entries above about 1e154 although the norm may be
// representable; only then the scaled norm, so that every plain result
// stays as it is. Tiny entries keep the plain norm's underflow.
template <typename Derived>
typename Derived::RealScalar overflow_safe_norm(const Eigen::MatrixBase<Derived>& v)
{
    const auto plain = v.norm();
    if (std::isinf(plain) && detail::all_finite(v)) {
        return detail::scaled_norm(v);
    }
    return plain;
}

// overflow_safe_norm of the n entries entry(i) from their sum of squares,
// summed already on another pass (in another order, so to rounding); the
// entries are read only where the sum overflowed.
template <typename Real, typename Entry>
Real norm_from_squares(Real sum_of_squares, Eigen::Index n, const Entry& entry)
{
    const Real plain = std::sqrt(sum_of_squares);
    if (std::isinf(plain) && detail::all_finite(n, entry)) {
        return detail::scaled_norm<Real>(n, entry);
    }
    return plain;
}

// ||v||_2, safe from overflow and from underflow: the squares of entries
// below about 1e-154 lose their digits, and below 1e-162 vanish, so there
// the scaled norm is taken. For the Newton step's scaled form, which
// divides by ||x||.
template <typename Derived>
typename Derived::RealScalar full_range_norm(const Eigen::MatrixBase<Derived>& v)
{
    using Real = typename Derived::RealScalar;
    const Real plain = detail::overflow_safe_norm(v);
    if (plain < std::sqrt(std::numeric_limits<Real>::min()) && detail::all_finite(v)) {
        return detail::scaled_norm(v);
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

// The exponent e with 2^(e-1) <= max |y_i| < 2^e, for a finite, nonzero y:
// y scaled by 2^-e (scaled) has entries below 1, where a solve that
// overflowed for y is solved again, exactly but for underflow.
template <typename Derived>
int overflow_rescue_exponent(const Eigen::MatrixBase<Derived>& y)
{
    int exponent = 0;
    std::frexp(detail::largest_magnitude(y), &exponent);
    return exponent;
}

// The update size, a cheap proxy for the error: the residual of the
// equation is never computed. Reported as a double whatever the scalar.
// Safe from underflow as well: an update whose squares vanish is not 0,
// and must not pass for an exact fixed point. Updates above about 1e-154,
// as every update of the programs, keep the plain norm's bits.
template <typename Vector>
double update_size(const Vector& x, const Vector& x_new)
{
    return static_cast<double>(detail::full_range_norm(x - x_new));
}

}  // namespace detail
}  // namespace nonlinear_iterations
