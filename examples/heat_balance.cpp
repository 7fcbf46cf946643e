// SPDX-License-Identifier: MIT
// A nonlinear system of its own, solved with the installed solvers:
//   (L + (1 + ||x||) I) x = q,
// with L the 4 x 4 path-graph Laplacian, so A(x) = B + ||x|| I for the
// constant B = L + I, the form for which newton_step is Newton's method.
// Exits with status 1 unless both methods reach the same solution with a
// small residual.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <iostream>
#include <sstream>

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

// The last iterate that a driver printed after its label.
Eigen::VectorXd solution_in(const std::string& trace, const char* label, int n)
{
    std::istringstream in(trace.substr(trace.find(label) + std::string(label).size()));
    Eigen::VectorXd x(n);
    for (int k = 0; k < n; ++k) {
        in >> x(k);
    }
    return x;
}

}  // namespace

int main()
{
    const HeatBalance A;
    const Eigen::Vector4d q(1.0, 0.0, 0.0, 2.0);

    std::ostringstream fixed, newton;
    fixed_point_method(A, q, 1e-13, 1e-11, 100, fixed);
    newton_method(A, q, 1e-13, 1e-11, 100, newton);
    std::cout << fixed.str() << newton.str();

    const Eigen::VectorXd x_fix = solution_in(fixed.str(), "x^*_fix = ", 4);
    const Eigen::VectorXd x_newt = solution_in(newton.str(), "x^*_newt = ", 4);
    const double residual = (Eigen::MatrixXd(A(x_newt)) * x_newt - q).norm();
    const bool ok = (x_fix - x_newt).norm() < 1e-5 && residual < 1e-5 * q.norm();
    std::cout << (ok ? "both methods agree; residual " : "FAILED; residual ") << residual << "\n";
    return ok ? 0 : 1;
}
