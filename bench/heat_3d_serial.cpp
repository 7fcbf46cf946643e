// SPDX-License-Identifier: MIT
// The problem of examples/petsc/heat_3d.cpp on the serial library, for its
// time per step and its peak memory beside the PETSc component's:
//   heat_3d_serial ldlt_fixed|lu_newton|mf_newton [N]
// -div(k(u) grad u) = 50 in the unit cube, u = 0 on the boundary,
// k(u) = 1 + u^2 / 4, on N^3 interior nodes (16 by default), 7-point
// stencil, from 0, atol 0, rtol 1e-8, at most 30 steps, by
//   ldlt_fixed  fixed_point_solve, A(x) (SPD) by SimplicialLDLT, analysed once;
//   lu_newton   newton_solve with J(x), SparseLU, analysed once;
//   mf_newton   newton_solve through matrix_free(with_jacobian(A, J)): GMRES
//               on J(x) v, preconditioned by SimplicialLDLT of A(x).
// Each functor keeps one compressed matrix and rewrites its values in place.
// Prints the steps, the stop reason, u's largest value, the residual, the
// time per step and per unknown, and the peak resident size.
#include <nonlinear_iterations/matrix_free.hpp>
#include <nonlinear_iterations/nonlinear_iteration.hpp>
#include <nonlinear_iterations/solver_choice.hpp>
#include <nonlinear_iterations/with_jacobian.hpp>

#include <Eigen/SparseCholesky>
#include <Eigen/SparseLU>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

using Sparse = Eigen::SparseMatrix<double>;

double peak_resident_megabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;
}

// A(x) or J(x) of heat_3d.cpp, in one matrix of a fixed pattern.
class Heat {
public:
    Heat(int N, bool jacobian)
        : N_(N), inv_h2_(static_cast<double>(N + 1) * (N + 1)), jacobian_(jacobian)
    {
        const Eigen::Index n = Eigen::Index(N) * N * N;
        std::vector<Eigen::Triplet<double>> t;
        t.reserve(std::size_t(7 * n));
        for (Eigen::Index p = 0; p < n; ++p) {
            t.emplace_back(p, p, 1.0);
            neighbours(p, [&](Eigen::Index q) { t.emplace_back(p, q, 1.0); });
        }
        M_.resize(n, n);
        M_.setFromTriplets(t.begin(), t.end());
        M_.makeCompressed();
    }

    const Sparse& operator()(const Eigen::VectorXd& x) const
    {
        for (Eigen::Index q = 0; q < M_.outerSize(); ++q) {
            for (Sparse::InnerIterator it(M_, q); it; ++it) {
                const Eigen::Index p = it.row();
                if (p == q) {
                    double diagonal = 0;
                    for (int o = 0; o < 6; ++o) {
                        const Eigen::Index r = neighbour(p, o);
                        const double xq = r >= 0 ? x(r) : 0.0;
                        diagonal += kappa(x(p), xq) + g(x(p), xq);
                    }
                    it.valueRef() = diagonal;
                } else {
                    it.valueRef() = -kappa(x(p), x(q)) + g(x(p), x(q));
                }
            }
        }
        return M_;
    }

private:
    double kappa(double xp, double xq) const
    {
        const double m = (xp + xq) / 2;
        return (1 + m * m / 4) * inv_h2_;
    }
    double g(double xp, double xq) const
    {
        return jacobian_ ? ((xp + xq) / 8) * (xp - xq) * inv_h2_ : 0.0;
    }
    // The o-th of p's six neighbours, -1 beyond the boundary.
    Eigen::Index neighbour(Eigen::Index p, int o) const
    {
        const Eigen::Index i = p % N_, j = (p / N_) % N_, k = p / (Eigen::Index(N_) * N_);
        const Eigen::Index step[3] = {1, N_, Eigen::Index(N_) * N_};
        const Eigen::Index at[3] = {i, j, k};
        const int axis = o / 2;
        const bool up = o % 2 == 1;
        if (up ? at[axis] + 1 >= N_ : at[axis] == 0) {
            return -1;
        }
        return up ? p + step[axis] : p - step[axis];
    }
    template <typename Visit>
    void neighbours(Eigen::Index p, const Visit& visit) const
    {
        for (int o = 0; o < 6; ++o) {
            const Eigen::Index q = neighbour(p, o);
            if (q >= 0) {
                visit(q);
            }
        }
    }

    Eigen::Index N_;
    double inv_h2_;
    bool jacobian_;
    mutable Sparse M_;
};

}  // namespace

int main(int argc, char** argv)
{
    const std::string method = argc > 1 ? argv[1] : "ldlt_fixed";
    const int N = argc > 2 ? std::atoi(argv[2]) : 16;
    if (N < 1 || (method != "ldlt_fixed" && method != "lu_newton" && method != "mf_newton")) {
        std::fprintf(stderr, "usage: heat_3d_serial ldlt_fixed|lu_newton|mf_newton [N >= 1]\n");
        return 2;
    }
    const Eigen::Index n = Eigen::Index(N) * N * N;
    const Eigen::VectorXd b = Eigen::VectorXd::Constant(n, 50.0);
    const Eigen::VectorXd x0 = Eigen::VectorXd::Zero(n);
    nli::SolveOptions options;
    options.atol = 0;
    options.rtol = 1e-8;
    options.max_iterations = 30;
    const Heat A(N, false), J(N, true);
    using LDLT = Eigen::SimplicialLDLT<Sparse>;
    using LU = Eigen::SparseLU<Sparse, Eigen::COLAMDOrdering<int>>;
    const auto start = std::chrono::steady_clock::now();
    nli::IterationResult<Eigen::VectorXd> result;
    if (method == "ldlt_fixed") {
        result = nli::fixed_point_solve(nli::with_solver<LDLT>(std::cref(A), nli::Analysis::once),
                                        b, x0, options);
    } else if (method == "lu_newton") {
        result =
            nli::newton_solve(nli::with_solver<LU>(nli::with_jacobian(std::cref(A), std::cref(J)),
                                                   nli::Analysis::once),
                              b, x0, options);
    } else {
        result = nli::newton_solve(
            nli::with_solver<LDLT>(nli::matrix_free(nli::with_jacobian(std::cref(A), std::cref(J))),
                                   nli::Analysis::once),
            b, x0, options);
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    const Eigen::VectorXd& x = result.solution;
    const double residual = (A(x) * x - b).norm() / b.norm();
    const int steps = result.steps > 0 ? result.steps : 1;
    std::printf(
        "heat_3d_serial %s: %d^3 = %lld unknowns: %s after %d steps\n"
        "  max u = %.10f, ||A(x) x - b|| / ||b|| = %.2e\n"
        "  %.3f s, %.3g s a step, %.3g s a step and unknown, peak %.0f MB\n",
        method.c_str(), N, static_cast<long long>(n), nli::to_string(result.stopped_by).c_str(),
        result.steps, x.maxCoeff(), residual, seconds.count(), seconds.count() / steps,
        seconds.count() / steps / static_cast<double>(n), peak_resident_megabytes());
    return result.converged() && residual <= 1e-6 ? 0 : 1;
}
