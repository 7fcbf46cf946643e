// SPDX-License-Identifier: MIT
// One large solve, for the cost of a whole iteration and its peak memory
// (run it under /usr/bin/time -v):
//   large_system fixed|dense|implicit [n]
// solves A(x) x = b with A(x) = L + (4 + ||x||) I, L the path Laplacian
// (-1, 2, -1), b = LinSpaced(n, -1, 2), n = 200000 by default, by fixed-point
// iteration or by Newton's method with the dense or the implicit outer
// product, and prints the steps, what stopped them and the time per step.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include "support/problems.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

namespace nli = nonlinear_iterations;

int main(int argc, char** argv)
{
    const std::string method = argc > 1 ? argv[1] : "implicit";
    const int n = argc > 2 ? std::atoi(argv[2]) : 200000;
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(n, -1.0, 2.0);
    nli::SolveOptions options;
    options.outer_product =
        method == "implicit" ? nli::OuterProduct::implicit : nli::OuterProduct::dense;
    const auto start = std::chrono::steady_clock::now();
    const test_support::LaplacianShift A{4.0};
    const auto result = method == "fixed" ? nli::fixed_point_solve(A, b, options)
                                          : nli::newton_solve(A, b, options);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::cout << method << ", n = " << n << ": " << result.steps << " steps, stopped by "
              << nli::to_string(result.stopped_by) << ", " << seconds.count() / result.steps
              << " s a step\n";
    return result.converged() ? 0 : 1;
}
