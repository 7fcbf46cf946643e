// SPDX-License-Identifier: MIT
// Solves A(x) x = b for n = 8 by fixed-point iteration and by Newton's method.
// b is drawn from the unseeded C generator, so every run prints the same text.
#include "nonlinear_iteration.hpp"
#include "tridiagonal_problem.hpp"

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

int main()
{
    namespace nli = nonlinear_iterations;
    const double atol = 1e-13;
    const double rtol = 1e-11;
    const int max_itr = 100;
    const int n = 8;

    Eigen::SparseMatrix<double> T(n, n);
    nli::insert_tridiagonal_pattern(T);
    const Eigen::VectorXd b = Eigen::VectorXd::Random(n);
    const nli::TridiagonalShift A(T, n);

    nli::fixed_point_method(A, b, atol, rtol, max_itr);
    nli::newton_method(A, b, atol, rtol, max_itr);

    // A trace that could not be written (a full disk, say) is a
    // failure; errno still holds the cause of the first failed write.
    if (!(std::cout << std::flush)) {
        std::fprintf(stderr, "tridisolve: write error: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
