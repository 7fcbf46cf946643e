// SPDX-License-Identifier: MIT
// A nonlinear system of its own, solved with the installed solvers:
//   (L + (1 + ||x||) I) x = q,
// with L the 4 x 4 path-graph Laplacian, so A(x) = B + ||x|| I for the
// constant B = L + I, the form for which newton_step is Newton's method.
// Prints Newton's trace, then solves again without printing by both methods
// and exits with status 1 unless they reach the same solution with a small
// residual.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <iostream>

namespace {

// Returns A(x) by value, built afresh for each x.
struct HeatBalance {
    Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd& x) const
    {
        const int n = 4;
        Eigen::SparseMatrix<double> A(n, n);
        for (int i = 0; i < n; ++i) {
            const double degree = (i == 0 || i == n - 1) ? 1.0 : 2.0;
            A.insert(i, i) = degree + 1.0 + x.norm();
            if (i > 0) {
                A.insert(i, i - 1) = -1.0;
            }
            if (i + 1 < n) {
                A.insert(i, i + 1) = -1.0;
            }
        }
        return A;
    }
};

}  // namespace

int main()
{
    namespace nli = nonlinear_iterations;
    const HeatBalance A;
    const Eigen::Vector4d q(1.0, 0.0, 0.0, 2.0);

    nli::newton_method(A, q, 1e-13, 1e-11, 100);

    const auto fixed = nli::fixed_point_solve(A, q, 1e-13, 1e-11, 100);
    const auto newton = nli::newton_solve(A, q, 1e-13, 1e-11, 100);
    const Eigen::Vector4d x = newton.solution;
    const double residual = (Eigen::MatrixXd(A(x)) * x - q).norm();
    const bool converged = fixed.stopped_by != nli::StopReason::iteration_limit &&
                           newton.stopped_by != nli::StopReason::iteration_limit;
    const bool ok = converged && (fixed.solution - x).norm() < 1e-10 && residual < 1e-13 * q.norm();
    std::cout << "fixed point: " << fixed.steps << " steps, Newton: " << newton.steps << " steps; "
              << (ok ? "both agree, residual " : "FAILED, residual ") << residual << "\n";
    return ok ? 0 : 1;
}
