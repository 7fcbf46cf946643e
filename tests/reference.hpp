// SPDX-License-Identifier: MIT
// Independent reference values for the tridiagonal problem, computed densely
// and without the sparse solvers under test.
#pragma once

#include <Eigen/Dense>

#include <cmath>
#include <cstdlib>

namespace reference {

// T0 + (3 + s) I as a dense n x n matrix, in double or a wider type.
template <typename Scalar = double>
Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> dense_shifted(Eigen::Index n, Scalar s)
{
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    Matrix A = (Scalar(3) + s) * Matrix::Identity(n, n);
    for (Eigen::Index i = 0; i + 1 < n; ++i) {
        A(i, i + 1) = Scalar(1);
        A(i + 1, i) = Scalar(1);
    }
    return A;
}

// A(x) = T0 + (3 + ||x||) I, densely.
inline Eigen::MatrixXd dense_A(const Eigen::VectorXd& x)
{
    return dense_shifted(x.size(), x.norm());
}

// x(s) = (T0 + (3 + s) I)^{-1} b, densely.
inline Eigen::VectorXd solve_shifted(const Eigen::VectorXd& b, double s)
{
    return dense_shifted(b.size(), s).partialPivLu().solve(b);
}

// The exact solution of A(x) x = b. Because A depends on x only through
// s = ||x||, the system reduces to the scalar equation ||x(s)|| = s. The left
// side decreases in s while the right increases, so the root is unique, and
// it lies in [0, ||b||] because ||A^{-1}|| <= 1 / (1 + s) <= 1. Bisection.
inline Eigen::VectorXd exact_solution(const Eigen::VectorXd& b)
{
    double lo = 0.0;
    double hi = b.norm();
    for (int k = 0; k < 200; ++k) {
        const double mid = 0.5 * (lo + hi);
        if (mid <= lo || mid >= hi) {
            break;
        }
        (solve_shifted(b, mid).norm() > mid ? lo : hi) = mid;
    }
    return solve_shifted(b, 0.5 * (lo + hi));
}

// The program's right-hand side, from the C standard's guarantee that an
// unseeded rand() produces the sequence of srand(1): b_k = 2 r_k / RAND_MAX - 1.
inline Eigen::VectorXd program_rhs(int n)
{
    std::srand(1);
    Eigen::VectorXd b(n);
    for (int k = 0; k < n; ++k) {
        b(k) = 2.0 * std::rand() / RAND_MAX - 1.0;
    }
    return b;
}

}  // namespace reference
