// SPDX-License-Identifier: MIT
// matrix_free's Newton direction: J(x) d = b - A(x) x solved inexactly by
// Eigen's GMRES, left-preconditioned by the factorisation of A(x) that the
// step makes, with products J v from J(x) where the problem has a Jacobian
// and from forward differences of F(x) = A(x) x - b otherwise.
#pragma once

#include <nonlinear_iterations/detail/checks.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/factorized_step.hpp>
#include <nonlinear_iterations/detail/jacobian_operator.hpp>
#include <nonlinear_iterations/detail/plain_arrays.hpp>
#include <nonlinear_iterations/detail/residual.hpp>
#include <nonlinear_iterations/detail/safe_arithmetic.hpp>
#include <nonlinear_iterations/detail/sparse_lu.hpp>
#include <nonlinear_iterations/detail/step_status.hpp>

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <unsupported/Eigen/IterativeSolvers>

#include <algorithm>
#include <cmath>
#include <limits>

namespace nonlinear_iterations {
namespace detail {

// GMRES restarts after this many iterations, which bounds its memory to
// restart + 1 vectors of n, and gives up after max_iterations in all.
constexpr Eigen::Index gmres_restart = 20;
constexpr Eigen::Index gmres_max_iterations = 100;
// Each inner solve that misses its tolerance on the true residual is run
// on from where it stopped, with a tighter tolerance, this many times more.
constexpr int gmres_retries = 2;

// The forcing term eta: the inner solve asks ||r - J d|| <= eta ||r||,
// r = b - A(x) x. eta = rho, the residual relative to ||b|| + ||A(x) x||,
// kept between eta_min and 1/10: O(||F||), so Newton's local convergence
// stays quadratic, and never below what the products' rounding can meet.
// The difference products are exact to about sqrt(eps); eta_min is 100
// times that, the exact products' eps^(3/4).
// How the products J v are formed.
enum class Products { exact, differences };

template <typename Scalar>
Scalar forcing_term(Scalar residual, Scalar scale, Products products)
{
    using std::pow;
    using std::sqrt;
    const Scalar eps = std::numeric_limits<Scalar>::epsilon();
    const Scalar eta_min =
        products == Products::differences ? 100 * sqrt(eps) : pow(eps, Scalar(0.75));
    const Scalar rho = scale > 0 ? residual / scale : Scalar(1);
    return std::min(Scalar(0.1), std::max(eta_min, rho));
}

// The forward-difference step along v at x: h = sqrt(eps) max(||x||_inf, 1)
// / ||v||_inf, so that h v moves the largest entry of x by sqrt(eps) of its
// size (of 1 for an x below 1).
template <typename Vector>
typename Vector::Scalar difference_step(const Vector& x, const Vector& v)
{
    using Scalar = typename Vector::Scalar;
    using std::sqrt;
    const Scalar x_size =
        x.size() == 0 ? Scalar(1) : std::max(detail::largest_magnitude(x), Scalar(1));
    return sqrt(std::numeric_limits<Scalar>::epsilon()) * x_size / detail::largest_magnitude(v);
}

// The products J v at x: J(x) v where the problem has J, else forward
// differences of A(y) y. The differences of F are differences of A(y) y: b
// cancels from them exactly, and subtracting it first would drown them in
// its rounding when b is large. A is called with b's plain type, as in the
// other steps.
template <typename Vector, typename P, typename DerivedB>
typename JacobianOperator<typename Vector::Scalar>::Apply jacobian_products(
    const char* routine, const P& problem, const Eigen::MatrixBase<DerivedB>& b, const Vector& x,
    const Vector& Ax)
{
    using Scalar = typename Vector::Scalar;
    if constexpr (P::has_jacobian) {
        const auto Jx = detail::column_major_copy(*problem.J, x);
        detail::check_matrix(routine, Jx, b.size(), "J(x)");
        return [Jx](const Vector& v) -> Vector { return Jx * v; };
    } else {
        const Eigen::Index n = b.size();
        return [routine, &problem, n, &x, &Ax](const Vector& v) -> Vector {
            if (v.size() == 0 || detail::largest_magnitude(v) == 0) {
                return Vector::Zero(v.size());
            }
            const Scalar h = detail::difference_step(x, v);
            const typename DerivedB::PlainObject y = x + h * v;
            return (detail::product_at<Vector>(routine, problem.A, y, n) - Ax) / h;
        };
    }
}

// d with ||r - J d||_2 <= target by GMRES preconditioned with lu, from 0,
// run on from where it stopped with a tighter tolerance where the true
// residual misses the target (GMRES's own error() is the preconditioned
// one); false when no attempt meets it or d is not finite.
template <typename Operator, typename LU, typename Vector>
bool inner_solve(const Operator& J, const LU& lu, const Vector& r, typename Vector::Scalar target,
                 Vector& d)
{
    using Scalar = typename Vector::Scalar;
    Eigen::GMRES<Operator, FactorizationPreconditioner<LU, Scalar>> gmres;
    gmres.set_restart(gmres_restart);
    gmres.setMaxIterations(gmres_max_iterations);
    gmres.compute(J);
    gmres.preconditioner().set(lu);
    Scalar tolerance = target / detail::overflow_safe_norm(r);
    d = Vector::Zero(r.size());
    for (int attempt = 0; attempt <= gmres_retries; ++attempt) {
        gmres.setTolerance(tolerance);
        d = gmres.solveWithGuess(r, d);
        if (!detail::all_finite(d)) {
            return false;
        }
        const Scalar true_residual = detail::overflow_safe_norm(r - J.apply(d));
        if (true_residual <= target) {
            return true;
        }
        tolerance *= std::max(Scalar(1e-3), target / (2 * true_residual));
    }
    return false;
}

struct MatrixFreeDirection : FactorisesA {
    // The preconditioner is factorised from the matrix of r, a copy of A(x)
    // that outlives the products' calls of A, not from a second call.
    template <typename Frame>
    StepStatus operator()(const Frame& s) const
    {
        // Dynamic vectors, whatever b's kind: the operator's product with
        // them is the one that JacobianOperator declares to Eigen.
        using Scalar = typename Frame::Vector::Scalar;
        using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
        using Operator = JacobianOperator<Scalar>;
        const Vector x0 = s.x;
        const auto M = detail::column_major_copy(s.problem.A, s.x);
        detail::check_matrix(s.routine, M, s.b.size());
        const Vector Ax = M * x0;
        const Vector r = s.b - Ax;
        const Operator J(s.b.size(), detail::jacobian_products(s.routine, s.problem, s.b, x0, Ax));
        const Scalar r_norm = detail::overflow_safe_norm(r);
        const Scalar target =
            detail::forcing_term(
                r_norm, detail::overflow_safe_norm(s.b) + detail::overflow_safe_norm(Ax),
                Frame::Problem::has_jacobian ? Products::exact : Products::differences) *
            r_norm;
        bool solved = true;
        Vector d = Vector::Zero(x0.size());
        const auto preconditioner = [&M](const auto&) -> const auto&
        {
            return M;
        };
        const StepStatus status = detail::factorized_solve(
            s.routine, "A(x)", s.factorization, preconditioner, s.b, s.x, s.x_hat,
            [&](const auto& lu) {
                if (r_norm == 0) {
                    return x0;
                }
                solved = std::isfinite(r_norm) && detail::inner_solve(J, lu, r, target, d);
                // A failed inner solve writes NaNs, so that no caller takes x_hat.
                const Vector result =
                    solved ? Vector(x0 + d)
                           : Vector::Constant(x0.size(), std::numeric_limits<Scalar>::quiet_NaN());
                return result;
            });
        if (s.delta != nullptr) {
            *s.delta = d;
        }
        if (status != StepStatus::solved) {
            return status;
        }
        return solved ? StepStatus::solved : StepStatus::linear_solve_failed;
    }
};

}  // namespace detail
}  // namespace nonlinear_iterations
