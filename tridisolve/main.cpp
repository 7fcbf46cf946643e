// Solves A(x) x = b for n = 8 by fixed-point iteration and by Newton's method.
// b is drawn from the unseeded C generator, so every run prints the same text.
#include "nonlinear_iteration.hpp"
#include "tridiagonal_problem.hpp"

#include <Eigen/Dense>
#include <Eigen/Sparse>

int main()
{
    const double atol = 1e-13;
    const double rtol = 1e-11;
    const int max_itr = 100;
    const int n = 8;

    Eigen::SparseMatrix<double> T(n, n);
    insert_tridiagonal_pattern(T);
    const Eigen::VectorXd b = Eigen::VectorXd::Random(n);
    const TridiagonalShift A(T, n);

    fixed_point_method(A, b, atol, rtol, max_itr);
    newton_method(A, b, atol, rtol, max_itr);
    return 0;
}
