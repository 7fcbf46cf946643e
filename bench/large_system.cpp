// SPDX-License-Identifier: MIT
// One large solve, for the cost of a whole iteration and its peak memory
// (run it under /usr/bin/time -v):
//   large_system fixed|dense|implicit [n]
// solves A(x) x = b with A(x) = L + (4 + ||x||) I, L the path Laplacian
// (-1, 2, -1), b = LinSpaced(n, -1, 2), n = 200000 by default, by fixed-point
// iteration or by Newton's method with the dense or the implicit outer
// product, and prints the steps, what stopped them and the time per step.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include <Eigen/Sparse>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

struct LaplacianShift {
    Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd& x) const
    {
        const Eigen::Index n = x.size();
        const double diagonal = 2.0 + 4.0 + x.norm();
        std::vector<Eigen::Triplet<double>> entries;
        entries.reserve(3 * n);
        for (Eigen::Index i = 0; i < n; ++i) {
            if (i > 0) {
                entries.emplace_back(i, i - 1, -1.0);
            }
            entries.emplace_back(i, i, diagonal);
            if (i + 1 < n) {
                entries.emplace_back(i, i + 1, -1.0);
            }
        }
        Eigen::SparseMatrix<double> M(n, n);
        M.setFromTriplets(entries.begin(), entries.end());
        return M;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    const std::string method = argc > 1 ? argv[1] : "implicit";
    const int n = argc > 2 ? std::atoi(argv[2]) : 200000;
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(n, -1.0, 2.0);
    nli::SolveOptions options;
    options.outer_product =
        method == "implicit" ? nli::OuterProduct::implicit : nli::OuterProduct::dense;
    const auto start = std::chrono::steady_clock::now();
    const auto result = method == "fixed" ? nli::fixed_point_solve(LaplacianShift{}, b, options)
                                          : nli::newton_solve(LaplacianShift{}, b, options);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::cout << method << ", n = " << n << ": " << result.steps << " steps, stopped by "
              << nli::to_string(result.stopped_by) << ", " << seconds.count() / result.steps
              << " s a step\n";
    return result.converged() ? 0 : 1;
}
