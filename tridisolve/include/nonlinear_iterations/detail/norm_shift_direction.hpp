// SPDX-License-Identifier: MIT
// Newton's step for A(x) = B + ||x|| I by Sherman-Morrison, in its plain
// form with the dense outer product and in the scaled form that needs none.
//
// F(x) = A(x) x - b has the Jacobian J = A + x x^T / s, s = ||x||, a rank-one
// change of A. With u = A^{-1} b and v = A^{-1} x, Sherman-Morrison gives
//   plain:  x_new = x - J^{-1} F(x) = u + A^{-1} (x x^T (x - u)) / d,
//           d = s + x^T v;
//   scaled: x_new = J^{-1} (b + s x) = g + p (s - e^T g),
//           e = x / s, g = A^{-1} b, p = v / (1 + e^T v).
// The plain form is the programs' step, operation for operation; its product
// grows like |x|^3. In the scaled form |g| <= |b| / (1 + s) for the
// programs' matrix, |v| < 1 and p is about e / 2 for large s, so every
// intermediate stays near the sizes of b, x and the result.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/factorized_step.hpp>
#include <nonlinear_iterations/detail/plain_arrays.hpp>
#include <nonlinear_iterations/detail/safe_arithmetic.hpp>
#include <nonlinear_iterations/detail/solver_traits.hpp>
#include <nonlinear_iterations/detail/sparse_lu.hpp>
#include <nonlinear_iterations/detail/step_status.hpp>
#include <nonlinear_iterations/types.hpp>

#include <Eigen/Core>

#include <cmath>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

namespace nonlinear_iterations {
namespace detail {

// (x x^T) r with the n x n product formed, as the dense step is written; a
// failed allocation of the product names the way out.
template <typename DerivedX, typename Vector>
Vector outer_product_times(const Eigen::MatrixBase<DerivedX>& x, const Vector& r)
{
    try {
        // Formed as a matrix of its own, as Eigen forms the expression's
        // left factor anyway; g++ 16 at -O3 took the expression's temporary
        // for uninitialised (-Wmaybe-uninitialized).
        const auto product = (x * x.transpose()).eval();
        return product * r;
    } catch (const std::bad_alloc&) {
        throw DenseProductAllocationError(static_cast<long long>(x.size()),
                                          sizeof(typename Vector::Scalar));
    }
}

// g = A^{-1} b and v = A^{-1} x, each as rescaling_solve gives it: in one
// pass over the factors where the solver can, else one solve after the
// other.
template <typename Vector, typename LU, typename DerivedB, typename DerivedX>
void solve_both(const LU& lu, const Eigen::MatrixBase<DerivedB>& b,
                const Eigen::MatrixBase<DerivedX>& x, Vector& g, Vector& v)
{
    if constexpr (solves_pairs<LU>::value) {
        g = b;
        v = x;
        lu.solveInPlace(g, v);
        detail::rescale_if_overflowed(lu, b, g);
        detail::rescale_if_overflowed(lu, x, v);
    } else {
        g = detail::rescaling_solve<Vector>(lu, b);
        v = detail::rescaling_solve<Vector>(lu, x);
    }
}

// The scaled form of the step, for s = ||x|| > 0.
template <typename Vector, typename LU, typename DerivedB, typename DerivedX>
Vector scaled_newton_step(const LU& lu, const Eigen::MatrixBase<DerivedB>& b,
                          const Eigen::MatrixBase<DerivedX>& x, typename Vector::Scalar s)
{
    // e = x / s and p = v / (1 + e^T v) stay expressions, entry for entry
    // what they would be as vectors, and the result is accumulated in g:
    // the step holds no vector beyond its two solves.
    Vector g;
    Vector v;
    detail::solve_both(lu, b, x, g, v);
    const auto e = x / s;
    const auto denominator = 1 + e.dot(v);
    const auto weight = s - e.dot(g);
    g += (v / denominator) * weight;
    return g;
}

// True when the plain step x_new = u + A^{-1} w / d, w = x x^T r, is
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
    if (!(std::isfinite(d) && detail::all_finite(result))) {
        return true;
    }
    using Limits = std::numeric_limits<Scalar>;
    const Scalar n = static_cast<Scalar>(r.size());
    const Scalar underflow_error =
        n * Limits::denorm_min() * (1 + detail::largest_magnitude(r)) / std::fabs(d);
    return underflow_error > Limits::epsilon() * detail::largest_magnitude(result);
}

// The Newton step without the outer product: the scaled form with ||x||
// computed without underflow, and u = A^{-1} b at x = 0.
template <typename Vector, typename LU, typename DerivedB, typename DerivedX>
Vector implicit_newton_step(const LU& lu, const Eigen::MatrixBase<DerivedB>& b,
                            const Eigen::MatrixBase<DerivedX>& x)
{
    const auto s = detail::full_range_norm(x);
    if (s == 0) {
        return detail::rescaling_solve<Vector>(lu, b);
    }
    return detail::scaled_newton_step<Vector>(lu, b, x, s);
}

// The plain form with the dense outer product, operation for operation,
// unless that form is not to be trusted
// (plain_newton_step_failed) or its denominator d vanishes. Then, for finite
// b and x, the scaled form: d underflows to 0 not only at x = 0, where the
// step is u, but also for a tiny x != 0 whose plain norm underflows.
template <typename Vector, typename LU, typename DerivedB, typename DerivedX>
Vector dense_newton_step(const LU& lu, const Eigen::MatrixBase<DerivedB>& b,
                         const Eigen::MatrixBase<DerivedX>& x)
{
    const Vector u = detail::plain_solve<Vector>(lu, b);
    const Vector v = detail::plain_solve<Vector>(lu, x);
    const auto d = x.dot(v) + x.norm();
    const bool finite_input = detail::all_finite(b) && detail::all_finite(x);
    if (d != 0) {
        const Vector r = x - u;
        const Vector w = detail::outer_product_times(x, r);
        const Vector z = detail::plain_solve<Vector>(lu, w);
        const Vector result = u + z / d;
        if (!detail::plain_newton_step_failed(d, r, result) || !finite_input ||
            !std::isfinite(detail::full_range_norm(x))) {
            return result;
        }
        return detail::implicit_newton_step<Vector>(lu, b, x);
    }
    if (finite_input) {
        return detail::implicit_newton_step<Vector>(lu, b, x);
    }
    return detail::rescaling_solve<Vector>(lu, b);
}

// Newton's direction for the norm-shift form, with the outer product formed
// as `product` says.
struct NormShiftDirection : FactorisedDirection<NormShiftDirection> {
    explicit NormShiftDirection(OuterProduct outer_product) : product(outer_product) {}

    template <typename Vector, typename LU, typename DerivedB, typename DerivedX>
    Vector full_step(const LU& lu, const Eigen::MatrixBase<DerivedB>& b,
                     const Eigen::MatrixBase<DerivedX>& x) const
    {
        return product == OuterProduct::implicit ? detail::implicit_newton_step<Vector>(lu, b, x)
                                                 : detail::dense_newton_step<Vector>(lu, b, x);
    }

    OuterProduct product;
};

}  // namespace detail
}  // namespace nonlinear_iterations
