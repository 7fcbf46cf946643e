// SPDX-License-Identifier: MIT
// Solves A(x) x = b for n = 8 by fixed-point iteration and by Newton's method.
// b is drawn from the unseeded C generator, so every run prints the same text.
#include <nonlinear_iterations/nonlinear_iteration.hpp>
#include <nonlinear_iterations/tridiagonal_problem.hpp>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

// b_k = r_k * 2 / 2147483647 + (-1), from the k-th rand(), k = 0 ... n-1: the
// vector that Eigen 3's VectorXd::Random(n) draws, bit for bit. Eigen 5's
// Random takes several rand() calls an entry, so the formula is written out
// to give one b, and one trace, on every Eigen.
Eigen::VectorXd random_rhs(int n)
{
    static_assert(RAND_MAX == 2147483647, "the trace assumes glibc's rand()");
    Eigen::VectorXd b(n);
    for (int k = 0; k < n; ++k) {
        b(k) = static_cast<double>(std::rand()) * 2 / 2147483647 + (-1);
    }
    return b;
}

}  // namespace

int main()
{
    namespace nli = nonlinear_iterations;
    const double atol = 1e-13;
    const double rtol = 1e-11;
    const int max_itr = 100;
    const int n = 8;

    Eigen::SparseMatrix<double> T(n, n);
    nli::insert_tridiagonal_pattern(T);
    const Eigen::VectorXd b = random_rhs(n);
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
