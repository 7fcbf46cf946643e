// SPDX-License-Identifier: MIT
// matrix_free's Newton step: J(x) d = b - A(x) x solved inexactly by Eigen's
// GMRES, left-preconditioned by the factorisation of A(x) that the step
// makes, with products J v from J(x) where A's chain has a Jacobian and from
// forward differences of F(x) = A(x) x - b otherwise.
#pragma once

#include <nonlinear_iterations/detail/checks.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/factorization.hpp>
#include <nonlinear_iterations/detail/jacobian_lookup.hpp>
#include <nonlinear_iterations/detail/jacobian_operator.hpp>
#include <nonlinear_iterations/detail/jacobian_step.hpp>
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
template <typename Scalar>
Scalar forcing_term(Scalar residual, Scalar scale, bool difference_products)
{
    using std::pow;
    using std::sqrt;
    const Scalar eps = std::numeric_limits<Scalar>::epsilon();
    const Scalar eta_min = difference_products ? 100 * sqrt(eps) : pow(eps, Scalar(0.75));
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
    const Scalar x_size = x.size() == 0 ? Scalar(1) : std::max(x.cwiseAbs().maxCoeff(), Scalar(1));
    return sqrt(std::numeric_limits<Scalar>::epsilon()) * x_size / v.cwiseAbs().maxCoeff();
}

// A(y) y, A(y) checked as every step checks it; A is called with b's plain
// type, as in the other steps. The differences of F are differences of
// A(y) y: b cancels from them exactly, and subtracting it first would drown
// them in its rounding when b is large.
template <typename Vector, typename MatrixFunctor, typename DerivedB>
Vector product_at(const char* routine, const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b,
                  const Vector& y)
{
    const typename DerivedB::PlainObject iterate = y;
    const auto M = detail::column_major_copy(A, iterate);
    detail::check_matrix(routine, M, b.size());
    const Vector product = M * iterate;
    return product;
}

// The step; its preconditioner, A(x), is factorised by `factorization` (a
// solve_factorization or step_factorization of A), so by the solver that
// A's chain names.
template <typename Factorization, typename MatrixFunctor, typename DerivedB, typename DerivedX,
          typename DerivedOut>
StepStatus matrix_free_newton_step(const char* routine, Factorization& factorization,
                                   const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b,
                                   const Eigen::MatrixBase<DerivedX>& x,
                                   Eigen::MatrixBase<DerivedOut>& out)
{
    using Vector = Eigen::Matrix<typename DerivedB::Scalar, Eigen::Dynamic, 1>;
    using Scalar = typename Vector::Scalar;
    using Operator = JacobianOperator<Scalar>;
    detail::check_step_arguments(routine, b, x, out);
    const Vector x0 = x;
    const auto M = detail::column_major_copy(A, x);
    detail::check_matrix(routine, M, b.size());
    const Vector Ax = M * x0;
    const Vector r = b - Ax;
    constexpr bool exact_products = has_jacobian<MatrixFunctor>;

    typename Operator::Apply apply;
    if constexpr (exact_products) {
        const auto Jx = detail::column_major_copy(detail::JacobianOf<MatrixFunctor>(A), x);
        detail::check_matrix(routine, Jx, b.size(), "J(x)");
        apply = [Jx](const Vector& v) -> Vector { return Jx * v; };
    } else {
        apply = [&](const Vector& v) -> Vector {
            if (v.size() == 0 || v.cwiseAbs().maxCoeff() == 0) {
                return Vector::Zero(v.size());
            }
            const Scalar h = detail::difference_step(x0, v);
            const Vector y = x0 + h * v;
            return (detail::product_at<Vector>(routine, A, b, y) - Ax) / h;
        };
    }
    const Operator J(b.size(), apply);

    bool solved = true;
    // The preconditioner is the matrix of r, not a second call of A.
    const auto preconditioner = [&M](const auto&) -> const auto&
    {
        return M;
    };
    const bool factorized = detail::factorized_solve(
        routine, "A(x)", factorization, preconditioner, b, x, out, [&](const auto& lu) {
            using LU = std::decay_t<decltype(lu)>;
            const Scalar r_norm = detail::overflow_safe_norm(r);
            if (r_norm == 0) {
                return x0;
            }
            // A failed inner solve writes NaNs, so that no caller takes x_new.
            const auto failed = [&] {
                solved = false;
                return Vector(
                    Vector::Constant(x0.size(), std::numeric_limits<Scalar>::quiet_NaN()));
            };
            if (!std::isfinite(r_norm)) {
                return failed();
            }
            const Scalar target =
                detail::forcing_term(r_norm,
                                     detail::overflow_safe_norm(b) + detail::overflow_safe_norm(Ax),
                                     !exact_products) *
                r_norm;
            Eigen::GMRES<Operator, FactorizationPreconditioner<LU, Scalar>> gmres;
            gmres.set_restart(gmres_restart);
            gmres.setMaxIterations(gmres_max_iterations);
            gmres.compute(J);
            gmres.preconditioner().set(lu);
            Scalar tolerance = target / r_norm;
            Vector d = Vector::Zero(x0.size());
            for (int attempt = 0; attempt <= gmres_retries; ++attempt) {
                gmres.setTolerance(tolerance);
                d = gmres.solveWithGuess(r, d);
                if (!d.allFinite()) {
                    break;
                }
                // GMRES's own error() is the preconditioned residual.
                const Scalar true_residual = detail::overflow_safe_norm(r - J.apply(d));
                if (true_residual <= target) {
                    const Vector x_new = x0 + d;
                    return x_new;
                }
                tolerance *= std::max(Scalar(1e-3), target / (2 * true_residual));
            }
            return failed();
        });
    if (!factorized) {
        return StepStatus::factorization_failed;
    }
    return solved ? StepStatus::solved : StepStatus::linear_solve_failed;
}

}  // namespace detail
}  // namespace nonlinear_iterations
