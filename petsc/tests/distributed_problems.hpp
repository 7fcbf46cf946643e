// SPDX-License-Identifier: MIT
// The test problems on PETSc: the norm-shift tridiagonal form, the 1-D
// conductivity of support/jacobian_problems.hpp and a 2-D conductivity,
// each as functors that fill the locally owned rows of A(x) or J(x), and
// the vectors and solvers the tests share.
#pragma once

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <petscksp.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

namespace petsc_tests {

inline void ok(PetscErrorCode code)
{
    if (code != 0) {
        throw std::runtime_error("PETSc call failed in a test's set-up");
    }
}

// The whole of a distributed vector, on every rank.
inline Eigen::VectorXd gather(Vec v)
{
    VecScatter scatter;
    Vec all;
    ok(VecScatterCreateToAll(v, &scatter, &all));
    ok(VecScatterBegin(scatter, v, all, INSERT_VALUES, SCATTER_FORWARD));
    ok(VecScatterEnd(scatter, v, all, INSERT_VALUES, SCATTER_FORWARD));
    PetscInt n = 0;
    ok(VecGetSize(all, &n));
    const PetscScalar* a = nullptr;
    ok(VecGetArrayRead(all, &a));
    Eigen::VectorXd out = Eigen::Map<const Eigen::VectorXd>(a, n);
    ok(VecRestoreArrayRead(all, &a));
    ok(VecScatterDestroy(&scatter));
    ok(VecDestroy(&all));
    return out;
}

// A vector of PETSc's default layout (local size `local` where >= 0)
// holding `values`.
inline Vec make_vec(const Eigen::VectorXd& values, PetscInt local = PETSC_DECIDE)
{
    Vec v;
    ok(VecCreateMPI(PETSC_COMM_WORLD, local, static_cast<PetscInt>(values.size()), &v));
    PetscInt lo = 0, hi = 0;
    ok(VecGetOwnershipRange(v, &lo, &hi));
    for (PetscInt i = lo; i < hi; ++i) {
        ok(VecSetValue(v, i, values(i), INSERT_VALUES));
    }
    ok(VecAssemblyBegin(v));
    ok(VecAssemblyEnd(v));
    return v;
}

// An n x n AIJ matrix of the default layout, room for `diagonal` entries a
// row in the rank's own columns and `off` in the others'.
inline Mat make_mat(PetscInt n, PetscInt diagonal, PetscInt off, PetscInt local = PETSC_DECIDE)
{
    Mat M;
    ok(MatCreateAIJ(PETSC_COMM_WORLD, local, local, n, n, diagonal, nullptr, off, nullptr, &M));
    return M;
}

// A direct solve: LU by MUMPS.
inline KSP direct_ksp()
{
    KSP ksp;
    PC pc;
    ok(KSPCreate(PETSC_COMM_WORLD, &ksp));
    ok(KSPSetType(ksp, KSPPREONLY));
    ok(KSPGetPC(ksp, &pc));
    ok(PCSetType(pc, PCLU));
    ok(PCFactorSetMatSolverType(pc, MATSOLVERMUMPS));
    return ksp;
}

// Calls row(i, x_all) for the locally owned rows i of M, x_all being the
// whole iterate: enough for the tests' sizes.
template <typename Row>
void for_owned_rows(Vec x, Mat M, const Row& row)
{
    const Eigen::VectorXd all = gather(x);
    PetscInt lo = 0, hi = 0;
    ok(MatGetOwnershipRange(M, &lo, &hi));
    for (PetscInt i = lo; i < hi; ++i) {
        row(i, all);
    }
}

// A(x) = T0 + (3 + ||x||) I, T0 with ones beside the zero diagonal, and
// J(x) = A(x) + x x^T / ||x|| (dense; room for n entries a row).
struct NormShift {
    PetscInt n;
    void fill(Vec x, Mat M, bool jacobian) const
    {
        PetscReal norm = 0;
        ok(VecNorm(x, NORM_2, &norm));
        for_owned_rows(x, M, [&](PetscInt i, const Eigen::VectorXd& all) {
            for (PetscInt j = 0; j < n; ++j) {
                double v = (j == i) ? 3 + norm : (j + 1 == i || j == i + 1) ? 1.0 : 0.0;
                if (jacobian && norm > 0) {
                    v += all(i) * all(j) / norm;
                }
                if (v != 0 || j == i || jacobian) {
                    ok(MatSetValue(M, i, j, v, INSERT_VALUES));
                }
            }
        });
    }
};

// The conductivity form on a graph: A(x) = I + sum over the edges (p, q) of
// k (e_p - e_q)(e_p - e_q)^T, k = 1 + 100 m^2, m = (x_p + x_q) / 2. Row p
// of J(x) adds g = 100 m (x_p - x_q) to A's (p, p) and (p, q) entries for
// each edge: dk/dx_p = dk/dx_q = 100 m.
template <typename Neighbours>
void conductivity_row(PetscInt p, const Eigen::VectorXd& x, bool jacobian,
                      const Neighbours& neighbours, Mat M)
{
    double diagonal = 1;
    neighbours(p, [&](PetscInt q) {
        const double m = (x(p) + x(q)) / 2;
        const double k = 1 + 100 * m * m;
        const double g = jacobian ? 100 * m * (x(p) - x(q)) : 0.0;
        diagonal += k + g;
        ok(MatSetValue(M, p, q, -k + g, INSERT_VALUES));
    });
    ok(MatSetValue(M, p, p, diagonal, INSERT_VALUES));
}

// The neighbours of node p on the path of n nodes, or on the N x N grid.
struct Path {
    PetscInt n;
    template <typename Visit>
    void operator()(PetscInt p, const Visit& visit) const
    {
        if (p > 0) {
            visit(p - 1);
        }
        if (p + 1 < n) {
            visit(p + 1);
        }
    }
};
struct Grid {
    PetscInt N;
    template <typename Visit>
    void operator()(PetscInt p, const Visit& visit) const
    {
        const PetscInt r = p / N, c = p % N;
        if (r > 0) {
            visit(p - N);
        }
        if (c > 0) {
            visit(p - 1);
        }
        if (c + 1 < N) {
            visit(p + 1);
        }
        if (r + 1 < N) {
            visit(p + N);
        }
    }
};

template <typename Neighbours>
struct Conductivity {
    Neighbours neighbours;
    void fill(Vec x, Mat M, bool jacobian) const
    {
        for_owned_rows(x, M, [&](PetscInt p, const Eigen::VectorXd& all) {
            conductivity_row(p, all, jacobian, neighbours, M);
        });
    }
};

// The serial 2-D conductivity on the N x N grid, for the library's solves,
// from the edges' blocks (the 1-D one is support/jacobian_problems.hpp's).
inline Eigen::SparseMatrix<double> grid_conductivity(const Eigen::VectorXd& x, Eigen::Index N,
                                                     bool jacobian)
{
    std::vector<Eigen::Triplet<double>> t;
    t.reserve(static_cast<std::size_t>(9 * N * N));
    const Eigen::Index n = N * N;
    for (Eigen::Index i = 0; i < n; ++i) {
        t.emplace_back(i, i, 1.0);
    }
    const auto edge = [&](Eigen::Index p, Eigen::Index q) {
        const double m = (x(p) + x(q)) / 2;
        const double k = 1 + 100 * m * m;
        const double g = jacobian ? 100 * m * (x(p) - x(q)) : 0.0;
        t.emplace_back(p, p, k + g);
        t.emplace_back(p, q, -k + g);
        t.emplace_back(q, p, -k - g);
        t.emplace_back(q, q, k - g);
    };
    for (Eigen::Index r = 0; r < N; ++r) {
        for (Eigen::Index c = 0; c < N; ++c) {
            const Eigen::Index p = r * N + c;
            if (c + 1 < N) {
                edge(p, p + 1);
            }
            if (r + 1 < N) {
                edge(p, p + N);
            }
        }
    }
    Eigen::SparseMatrix<double> M(n, n);
    M.setFromTriplets(t.begin(), t.end());
    return M;
}

// 1 on the nodes of the middle ninth of the grid, 0 elsewhere.
inline Eigen::VectorXd grid_rhs(Eigen::Index N)
{
    Eigen::VectorXd b = Eigen::VectorXd::Zero(N * N);
    for (Eigen::Index r = 0; r < N; ++r) {
        for (Eigen::Index c = 0; c < N; ++c) {
            if (3 * r > N && 3 * r < 2 * N && 3 * c > N && 3 * c < 2 * N) {
                b(r * N + c) = 1;
            }
        }
    }
    return b;
}

}  // namespace petsc_tests
