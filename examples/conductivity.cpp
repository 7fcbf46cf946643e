// SPDX-License-Identifier: MIT
// A conductivity that depends on the solution, solved by Newton's method in
// its three ways:
//   -(k(u) u')' + u = f on a path of n = 400 nodes, k(u) = 1 + 100 u^2,
// that is A(x) = I + sum over the edges e = (i, i+1) of
// k_e (e_i - e_{i+1})(e_i - e_{i+1})^T, k_e = 1 + 100 m_e^2,
// m_e = (x_i + x_{i+1}) / 2, and f = 1 on the middle third. A(x) is not
// B + ||x|| I, so newton_solve's norm-shift step is not Newton's method
// here: it runs to its limit. with_jacobian, with the Jacobian written out
// and checked by jacobian_error first, and matrix_free, with none, both
// converge from x0 = 0. The start matters: from newton_solve's default
// start b, Newton's method diverges on this problem. Exits with status 1
// unless both reach the same solution with a small residual.
//! [includes]
#include <nonlinear_iterations/matrix_free.hpp>  // not in the umbrella header
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <iostream>
#include <vector>
//! [includes]

namespace {

using Triplets = std::vector<Eigen::Triplet<double>>;

// Adds edge (i, i+1)'s 2 x 2 block [a b; c d] to the triplets.
void add_block(Triplets& t, Eigen::Index i, double a, double b, double c, double d)
{
    t.emplace_back(i, i, a);
    t.emplace_back(i, i + 1, b);
    t.emplace_back(i + 1, i, c);
    t.emplace_back(i + 1, i + 1, d);
}

Eigen::SparseMatrix<double> assemble(Eigen::Index n, Triplets& t)
{
    for (Eigen::Index i = 0; i < n; ++i) {
        t.emplace_back(i, i, 1.0);  // the identity, from the + u
    }
    Eigen::SparseMatrix<double> M(n, n);
    M.setFromTriplets(t.begin(), t.end());  // sums the duplicates
    return M;
}

//! [functors]
// x -> A(x), the Picard matrix: F(x) = A(x) x - b.
struct Conductivity {
    Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd& x) const
    {
        Triplets t;
        for (Eigen::Index i = 0; i + 1 < x.size(); ++i) {
            const double m = (x(i) + x(i + 1)) / 2;
            const double k = 1 + 100 * m * m;
            add_block(t, i, k, -k, -k, k);
        }
        return assemble(x.size(), t);
    }
};

// x -> J(x), the Jacobian of F. Edge e adds k_e d_e to F_i and -k_e d_e to
// F_{i+1}, d_e = x_i - x_{i+1}, and dk_e/dx_i = dk_e/dx_{i+1} = 100 m_e:
// its block gains g = 100 m_e d_e in the first row and -g in the second.
struct ConductivityJacobian {
    Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd& x) const
    {
        Triplets t;
        for (Eigen::Index i = 0; i + 1 < x.size(); ++i) {
            const double m = (x(i) + x(i + 1)) / 2;
            const double k = 1 + 100 * m * m;
            const double g = 100 * m * (x(i) - x(i + 1));
            add_block(t, i, k + g, -k + g, -k - g, k - g);
        }
        return assemble(x.size(), t);
    }
};
//! [functors]

}  // namespace

int main()
{
    namespace nli = nonlinear_iterations;
    const Eigen::Index n = 400;
    Eigen::VectorXd b = Eigen::VectorXd::Zero(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        b(i) = (3 * i > n && 3 * i < 2 * n) ? 1.0 : 0.0;
    }
    const Conductivity A;
    const ConductivityJacobian J;
    const Eigen::VectorXd x0 = Eigen::VectorXd::Zero(n);

    //! [check]
    // Before trusting J: compare it with central differences of F at a few
    // points; a right J gives about 1e-10, one wrong entry far more.
    for (const Eigen::VectorXd& x :
         {x0, b, Eigen::VectorXd(Eigen::VectorXd::LinSpaced(n, -1, 1))}) {
        const double error = nli::jacobian_error(A, J, x);
        if (error > 1e-6) {
            std::cerr << "J is not the Jacobian of A(x) x - b: error " << error << "\n";
            return 1;
        }
    }
    //! [check]

    //! [three ways]
    nli::SolveOptions options;
    options.max_iterations = 200;
    // The norm-shift step, exact only for A(x) = B + ||x|| I.
    const auto shift = nli::newton_solve(A, b, x0, options);
    // Newton's method with the caller's Jacobian, factorised at each step.
    const auto exact = nli::newton_solve(nli::with_jacobian(A, J), b, x0, options);
    // Newton's method without one: GMRES on differences of F, preconditioned
    // by the LU of A(x).
    const auto free = nli::newton_solve(nli::matrix_free(A), b, x0, options);
    //! [three ways]

    std::cout << "norm-shift step: " << shift.steps << " steps, "
              << nli::to_string(shift.stopped_by) << "\n"
              << "with_jacobian:   " << exact.steps << " steps, "
              << nli::to_string(exact.stopped_by) << "\n"
              << "matrix_free:     " << free.steps << " steps, " << nli::to_string(free.stopped_by)
              << "\n";
    const Eigen::VectorXd& x = exact.solution;
    const double residual = (A(x) * x - b).norm() / b.norm();
    const bool ok = exact.converged() && free.converged() &&
                    (free.solution - x).norm() < 1e-10 * x.norm() && residual < 1e-12;
    std::cout << (ok ? "with_jacobian and matrix_free agree, relative residual "
                     : "FAILED, relative residual ")
              << residual << "\n";
    return ok ? 0 : 1;
}
