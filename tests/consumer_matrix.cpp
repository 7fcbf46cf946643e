// SPDX-License-Identifier: MIT
// A consumer of the installed headers, built by the consumer checks with
// g++ and clang++ at -O0, -O2 -g -DNDEBUG and -O3 -DNDEBUG, in C++17 and
// C++20, with warnings as errors. For each vector kind that the library
// promises (dynamic and fixed sizes, float, double and long double) it
// solves A(x) x = b with A(x) = L + (2 + ||x||) I, L the path Laplacian, by
// both methods and both outer products, through the named options, a start
// vector and an observer, with the default solver and with TridiagonalSolver
// and SimplicialLDLT named by with_solver, with the exact Jacobian through
// with_jacobian and without one through matrix_free, by Anderson
// acceleration with the residual test and an observer that stops it, and
// takes single steps into a view. Each result is
// checked against the residual of the equation, computed densely, and a
// refused call must throw in every build. Exits with status 1 on a failure.
#include <nonlinear_iterations/matrix_free.hpp>
#include <nonlinear_iterations/nonlinear_iteration.hpp>
#include <nonlinear_iterations/tridiagonal_solver.hpp>

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

namespace nli = nonlinear_iterations;

namespace {

int failures = 0;

void expect(bool ok, const std::string& what)
{
    if (!ok) {
        std::cerr << "FAILED: " << what << "\n";
        ++failures;
    }
}

template <typename Scalar>
struct Laplacian {
    template <typename Vector>
    Eigen::SparseMatrix<Scalar> operator()(const Vector& x) const
    {
        const Eigen::Index n = x.size();
        Eigen::SparseMatrix<Scalar> A(n, n);
        for (Eigen::Index i = 0; i < n; ++i) {
            A.insert(i, i) = Scalar(4) + x.norm();
            if (i > 0) {
                A.insert(i, i - 1) = Scalar(-1);
            }
            if (i + 1 < n) {
                A.insert(i, i + 1) = Scalar(-1);
            }
        }
        return A;
    }
};

template <typename Vector>
void solve_with(const char* name)
{
    using Scalar = typename Vector::Scalar;
    const Eigen::Index n =
        Vector::SizeAtCompileTime == Eigen::Dynamic ? 5 : Vector::SizeAtCompileTime;
    const Laplacian<Scalar> A;
    const Vector b = Vector::LinSpaced(n, Scalar(-1), Scalar(2));
    const Scalar tolerance = 64 * std::numeric_limits<Scalar>::epsilon();

    nli::SolveOptions options;
    options.atol = 0;
    options.rtol = double(tolerance) / 8;
    for (const auto product : {nli::OuterProduct::dense, nli::OuterProduct::implicit}) {
        options.outer_product = product;
        int observed = 0;
        double last_seen = 0;
        const auto observer = [&](int step, double update) {
            expect(step == observed, std::string(name) + ": steps observed in order");
            ++observed;
            last_seen = update;
        };
        const Vector x0 = Vector::Zero(n);
        const auto newton = nli::newton_solve(A, b, x0, options, observer);
        const auto fixed = nli::fixed_point_solve(A, b, options);
        // The same system through solvers named by with_solver.
        using Tridiagonal = nli::TridiagonalSolver<Scalar>;
        using LDLT = Eigen::SimplicialLDLT<Eigen::SparseMatrix<Scalar>>;
        const auto tridiagonal_newton =
            nli::newton_solve(nli::with_solver<Tridiagonal>(A, nli::Analysis::once), b, options);
        const auto tridiagonal_fixed =
            nli::fixed_point_solve(nli::with_solver<Tridiagonal>(std::cref(A)), b, options);
        const auto ldlt_newton = nli::newton_solve(nli::with_solver<LDLT>(A), b, options);
        const auto ldlt_fixed =
            nli::fixed_point_solve(nli::with_solver<LDLT>(A, nli::Analysis::once), b, options);
        for (const auto* result : {&newton, &fixed, &tridiagonal_newton, &tridiagonal_fixed,
                                   &ldlt_newton, &ldlt_fixed}) {
            const Eigen::Matrix<Scalar, Eigen::Dynamic, 1> x = result->solution;
            const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> dense = A(x);
            const Scalar residual = (dense * x - b).norm();
            expect(result->converged(),
                   std::string(name) + ": " + nli::to_string(result->stopped_by));
            expect(residual <= tolerance * b.norm(), std::string(name) + ": residual");
        }
        expect(observed == newton.steps && last_seen == newton.last_update,
               std::string(name) + ": the observer saw every step");
    }

    // J(x) = A(x) + x x^T / ||x||, the form's exact Jacobian, formed from a
    // dynamic copy of x: for a Vector2f, g++ 12 at -O3 reports a false
    // -Warray-bounds in the product of the fixed-size x with itself.
    const auto J = [&A](const auto& x) {
        Eigen::SparseMatrix<Scalar> M = A(x);
        const Eigen::Matrix<Scalar, Eigen::Dynamic, 1> y = x;
        if (y.norm() > 0) {
            const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> rank_one =
                y * y.transpose() / y.norm();
            M += rank_one.sparseView();
        }
        return M;
    };
    expect(nli::jacobian_error(A, J, b) < std::cbrt(std::numeric_limits<Scalar>::epsilon()),
           std::string(name) + ": jacobian_error");
    const Vector x0 = Vector::Zero(n);
    const auto exact = nli::newton_solve(nli::with_jacobian(A, J), b, x0, options);
    const auto free = nli::newton_solve(nli::matrix_free(A), b, x0, options);
    for (const auto* result : {&exact, &free}) {
        const Eigen::Matrix<Scalar, Eigen::Dynamic, 1> x = result->solution;
        const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> dense = A(x);
        expect(result->converged(), std::string(name) + ", with J or matrix-free: " +
                                        nli::to_string(result->stopped_by));
        expect((dense * x - b).norm() <= tolerance * b.norm(),
               std::string(name) + ", with J or matrix-free: residual");
    }

    // Newton with the line search and the divergence test, and the relaxed
    // fixed point.
    nli::SolveOptions damped = options;
    damped.line_search = nli::LineSearch::backtracking;
    damped.divergence_tolerance = 1e6;
    nli::SolveOptions relaxed = options;
    relaxed.relaxation = 0.75;
    relaxed.max_iterations = 1000;
    const auto searched = nli::newton_solve(nli::with_jacobian(A, J), b, x0, damped);
    const auto relaxed_fixed = nli::fixed_point_solve(A, b, relaxed);
    for (const auto* result : {&searched, &relaxed_fixed}) {
        const Eigen::Matrix<Scalar, Eigen::Dynamic, 1> x = result->solution;
        const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> dense = A(x);
        expect(result->converged(), std::string(name) + ", line search or relaxation: " +
                                        nli::to_string(result->stopped_by));
        expect((dense * x - b).norm() <= tolerance * b.norm(),
               std::string(name) + ", line search or relaxation: residual");
    }

    // Anderson acceleration with the residual test; an observer that sees each
    // iterate and its residual, and stops the solve after its third step.
    options.anderson_depth = 2;
    options.residual_tolerance = double(tolerance) / 2;
    const auto accelerated = nli::fixed_point_solve(A, b, options);
    {
        const Eigen::Matrix<Scalar, Eigen::Dynamic, 1> x = accelerated.solution;
        const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> dense = A(x);
        expect(accelerated.converged(),
               std::string(name) + ": accelerated, " + nli::to_string(accelerated.stopped_by));
        expect((dense * x - b).norm() <= tolerance * b.norm(),
               std::string(name) + ": accelerated residual");
    }
    int seen = 0;
    const auto stopped =
        nli::fixed_point_solve(A, b, b, options, [&](const nli::StepInfo<Vector>& info) {
            expect(info.step == seen && info.iterate.size() == n && info.residual >= 0,
                   std::string(name) + ": StepInfo in order, with its iterate and residual");
            ++seen;
            return info.step < 2;
        });
    expect(stopped.converged() ||
               (stopped.steps == 3 && stopped.stopped_by == nli::StopReason::stopped_by_observer),
           std::string(name) + ": the observer stopped the solve");
    expect(seen == stopped.steps, std::string(name) + ": the observer saw every step");

    // Single steps into a view of a longer vector, which must keep its ends.
    Eigen::Matrix<Scalar, Eigen::Dynamic, 1> storage =
        Eigen::Matrix<Scalar, Eigen::Dynamic, 1>::Constant(n + 2, Scalar(7));
    nli::fixed_point_step(A, b, b, storage.segment(1, n));
    nli::fixed_point_step(nli::with_solver<nli::TridiagonalSolver<Scalar>>(A), b,
                          storage.segment(1, n), storage.segment(1, n));
    nli::newton_step(A, b, storage.segment(1, n), storage.segment(1, n));
    nli::newton_step(A, b, storage.segment(1, n), storage.segment(1, n),
                     nli::OuterProduct::implicit);
    nli::newton_step(nli::with_jacobian(A, J), b, storage.segment(1, n), storage.segment(1, n));
    nli::newton_step(nli::matrix_free(A), b, storage.segment(1, n), storage.segment(1, n));
    nli::newton_step(nli::with_solver<nli::TridiagonalSolver<Scalar>>(A), b, storage.segment(1, n),
                     storage.segment(1, n), nli::OuterProduct::implicit);
    expect(storage(0) == Scalar(7) && storage(n + 1) == Scalar(7), std::string(name) + ": view");
    expect(storage.allFinite(), std::string(name) + ": steps finite");

    try {
        const Eigen::Matrix<Scalar, Eigen::Dynamic, 1> short_x =
            Eigen::Matrix<Scalar, Eigen::Dynamic, 1>::Ones(n - 1);
        Vector x_new;
        nli::newton_step(A, b, short_x, x_new);
        expect(false, std::string(name) + ": a short x is refused");
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace

int main()
{
    solve_with<Eigen::VectorXd>("VectorXd");
    solve_with<Eigen::Vector3f>("Vector3f");
    solve_with<Eigen::Vector2f>("Vector2f");
    solve_with<Eigen::Vector3d>("Vector3d");
    solve_with<Eigen::Matrix<long double, Eigen::Dynamic, 1>>("long double");
    std::cout << (failures == 0 ? "consumer matrix: every vector kind solved\n"
                                : "consumer matrix: FAILED\n");
    return failures == 0 ? 0 : 1;
}
