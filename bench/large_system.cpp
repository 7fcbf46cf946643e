// SPDX-License-Identifier: MIT
// One large solve, for the cost of a whole iteration and its peak memory:
//   large_system fixed|andersonM|dense|implicit [n]
// solves A(x) x = b with A(x) = L + (4 + ||x||) I, L the path Laplacian
// (-1, 2, -1), b = LinSpaced(n, -1, 2), n = 200000 by default, from b with
// atol 1e-13, rtol 1e-11 and at most 1000 steps, by fixed-point iteration,
// by fixed-point iteration with Anderson acceleration of depth M (anderson1,
// anderson3, ...), or by Newton's method with the dense or the implicit
// outer product. Prints the steps, what stopped them, the time, the
// residual ||A(x) x - b|| / ||b|| and the process's peak resident size.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include "support/problems.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

namespace nli = nonlinear_iterations;

namespace {

// The peak resident size of this process so far, in MB (Linux reports KiB).
double peak_resident_megabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string method = argc > 1 ? argv[1] : "implicit";
    const int n = argc > 2 ? std::atoi(argv[2]) : 200000;
    const std::string anderson = "anderson";
    const bool accelerated = method.compare(0, anderson.size(), anderson) == 0;
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(n, -1.0, 2.0);
    nli::SolveOptions options;
    options.max_iterations = 1000;
    options.outer_product =
        method == "implicit" ? nli::OuterProduct::implicit : nli::OuterProduct::dense;
    if (accelerated) {
        options.anderson_depth = std::atoi(method.c_str() + anderson.size());
    }
    const bool fixed_point = method == "fixed" || accelerated;
    const auto start = std::chrono::steady_clock::now();
    const test_support::LaplacianShift A{4.0};
    const auto result =
        fixed_point ? nli::fixed_point_solve(A, b, options) : nli::newton_solve(A, b, options);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    const Eigen::VectorXd& x = result.solution;
    const double residual = (A(x) * x - b).norm() / b.norm();
    std::cout << method << ", n = " << n << ": " << result.steps << " steps, stopped by "
              << nli::to_string(result.stopped_by) << ", " << seconds.count() << " s, "
              << seconds.count() / result.steps << " s a step, residual " << residual
              << ", peak RSS " << peak_resident_megabytes() << " MB\n";
    return result.converged() ? 0 : 1;
}
