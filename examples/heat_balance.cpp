// SPDX-License-Identifier: MIT
// A nonlinear system of its own, solved with the installed solvers:
//   (L + (1 + ||x||) I) x = q,
// with L the 4 x 4 path-graph Laplacian, so A(x) = B + ||x|| I for the
// constant B = L + I, the form for which newton_step is Newton's method.
// Prints Newton's trace, then solves again without printing by both methods,
// the fixed-point iteration from a start of its own and watched step by
// step, and by both methods with solvers named by with_solver, and exits with
// status 1 unless they all reach the same solution with a small residual.
//! [includes]
#include <nonlinear_iterations/nonlinear_iteration.hpp>
#include <nonlinear_iterations/tridiagonal_solver.hpp>

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

#include <functional>
#include <iostream>
#include <vector>
//! [includes]

namespace {

//! [functor]
// x -> A(x) = B + ||x|| I, n x n. The constant B = L + I is assembled once,
// diagonal included; a call computes ||x|| once, rewrites the diagonal's
// values in place, O(n), and returns the kept matrix by reference, valid
// until the next call. The call must work on a const functor, hence mutable.
class HeatBalance {
public:
    explicit HeatBalance(int n) : A_(n, n)
    {
        std::vector<Eigen::Triplet<double>> entries;
        for (int i = 0; i < n; ++i) {
            const double degree = (i == 0 || i == n - 1) ? 1.0 : 2.0;
            entries.emplace_back(i, i, degree + 1.0);
            if (i > 0) {
                entries.emplace_back(i, i - 1, -1.0);
            }
            if (i + 1 < n) {
                entries.emplace_back(i, i + 1, -1.0);
            }
        }
        A_.setFromTriplets(entries.begin(), entries.end());  // compressed
        B_diagonal_ = A_.diagonal();
    }

    const Eigen::SparseMatrix<double>& operator()(const Eigen::VectorXd& x) const
    {
        const double norm = x.norm();
        A_.diagonal() = (B_diagonal_.array() + norm).matrix();
        return A_;
    }

private:
    mutable Eigen::SparseMatrix<double> A_;
    Eigen::VectorXd B_diagonal_;
};
//! [functor]

}  // namespace

int main()
{
    namespace nli = nonlinear_iterations;
    const HeatBalance A(4);
    const Eigen::Vector4d q(1.0, 0.0, 0.0, 2.0);

    //! [trace]
    nli::newton_method(A, q, 1e-13, 1e-11, 100);  // prints a line per step
    //! [trace]

    //! [solve]
    nli::SolveOptions options;  // atol 1e-13, rtol 1e-11, 100 steps
    options.rtol = 1e-12;
    const auto newton = nli::newton_solve(A, q, options);
    if (!newton.converged()) {
        std::cerr << "Newton: " << nli::to_string(newton.stopped_by) << "\n";
        return 1;
    }
    const Eigen::Vector4d x = newton.solution;  // and newton.steps, newton.last_update
    //! [solve]

    //! [start and observer]
    const Eigen::Vector4d x0 = Eigen::Vector4d::Zero();
    int watched = 0;
    const auto fixed =
        nli::fixed_point_solve(A, q, x0, options, [&watched](int /*step*/, double /*update*/) {
            ++watched;  // once a step, in order
        });
    //! [start and observer]

    //! [solver]
    // A(x) is symmetric positive definite and tridiagonal, so SimplicialLDLT
    // and TridiagonalSolver both fit. The functor's matrix is compressed and
    // returned by const reference: it is factorised as it stands. With
    // Analysis::once the solve analyses its fixed pattern at the first step
    // only; std::cref(A) refers to A rather than copying it. The implicit
    // outer product keeps Newton's step O(n) beyond the factorisation.
    using LDLT = Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>>;
    const auto ldlt = nli::fixed_point_solve(
        nli::with_solver<LDLT>(std::cref(A), nli::Analysis::once), q, options);
    nli::SolveOptions large = options;
    large.outer_product = nli::OuterProduct::implicit;
    const auto banded =
        nli::newton_solve(nli::with_solver<nli::TridiagonalSolver<double>>(std::cref(A)), q, large);
    //! [solver]

    const Eigen::Vector4d r = A(x) * x - q;
    const double residual = r.norm();
    const bool ok = fixed.converged() && watched == fixed.steps &&
                    (fixed.solution - x).norm() < 1e-10 && residual < 1e-13 * q.norm() &&
                    ldlt.converged() && (ldlt.solution - x).norm() < 1e-10 && banded.converged() &&
                    (banded.solution - x).norm() < 1e-10;
    std::cout << "fixed point: " << fixed.steps << " steps, Newton: " << newton.steps << " steps; "
              << (ok ? "both agree, residual " : "FAILED, residual ") << residual << "\n";
    return ok ? 0 : 1;
}
