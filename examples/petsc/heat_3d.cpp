// SPDX-License-Identifier: MIT
// Steady nonlinear heat conduction in the unit cube, distributed with PETSc:
//   -div(k(u) grad u) = 50,  u = 0 on the boundary,  k(u) = 1 + u^2 / 4,
// on an N x N x N grid of interior nodes (N from the command line, 16 by
// default) with the 7-point stencil, written as A(x) x = b: each edge
// (p, q) of the grid adds k_e (e_p - e_q)(e_p - e_q)^T / h^2 to A(x), with
// k_e = 1 + m^2 / 4 at the edge's mean m = (x_p + x_q) / 2 (x = 0 beyond
// the boundary). Solved by Newton's method with the Jacobian
//   J(x)_pp = A(x)_pp + sum_q g_pq,  J(x)_pq = A(x)_pq + g_pq,
//   g_pq = (m / 4)(x_p - x_q) / h^2,
// since dk_e/dx_p = dk_e/dx_q = m / 4, and GMRES with GAMG unless the
// options database names another solver (-ksp_type, -pc_type). Prints the
// steps, the stop reason, the largest temperature, the residual checked
// apart from the solve, and the time per step and per unknown.
//
//   mpirun -np 2 heat_3d 32
#include <nonlinear_iterations/petsc.hpp>

#include <petscdmda.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

namespace ni = nonlinear_iterations;

void ok(PetscErrorCode code)
{
    if (code != 0) {
        throw std::runtime_error("PETSc call failed");
    }
}

// Fills the locally owned rows of A(x), or of J(x), from x's ghosted values.
class Heat {
public:
    Heat(DM da, PetscInt N) : da_(da), inv_h2_(static_cast<double>((N + 1) * (N + 1))) {}

    void fill(Vec x, Mat M, bool jacobian) const
    {
        Vec local;
        ok(DMGetLocalVector(da_, &local));
        ok(DMGlobalToLocalBegin(da_, x, INSERT_VALUES, local));
        ok(DMGlobalToLocalEnd(da_, x, INSERT_VALUES, local));
        const PetscScalar*** u = nullptr;
        ok(DMDAVecGetArrayRead(da_, local, &u));
        DMDALocalInfo info;
        ok(DMDAGetLocalInfo(da_, &info));
        const int offsets[6][3] = {{-1, 0, 0}, {1, 0, 0},  {0, -1, 0},
                                   {0, 1, 0},  {0, 0, -1}, {0, 0, 1}};
        for (PetscInt k = info.zs; k < info.zs + info.zm; ++k) {
            for (PetscInt j = info.ys; j < info.ys + info.ym; ++j) {
                for (PetscInt i = info.xs; i < info.xs + info.xm; ++i) {
                    MatStencil row{k, j, i, 0};
                    MatStencil cols[7];
                    PetscScalar values[7];
                    int n = 1;
                    double diagonal = 0;
                    const double xp = u[k][j][i];
                    for (const auto& o : offsets) {
                        const PetscInt qi = i + o[0], qj = j + o[1], qk = k + o[2];
                        const bool inside = qi >= 0 && qi < info.mx && qj >= 0 && qj < info.my &&
                                            qk >= 0 && qk < info.mz;
                        const double xq = inside ? u[qk][qj][qi] : 0.0;
                        const double m = (xp + xq) / 2;
                        const double kappa = (1 + m * m / 4) * inv_h2_;
                        const double g = jacobian ? (m / 4) * (xp - xq) * inv_h2_ : 0.0;
                        diagonal += kappa + g;
                        if (inside) {
                            cols[n] = MatStencil{qk, qj, qi, 0};
                            values[n] = -kappa + g;
                            ++n;
                        }
                    }
                    cols[0] = row;
                    values[0] = diagonal;
                    ok(MatSetValuesStencil(M, 1, &row, n, cols, values, INSERT_VALUES));
                }
            }
        }
        ok(DMDAVecRestoreArrayRead(da_, local, &u));
        ok(DMRestoreLocalVector(da_, &local));
    }

private:
    DM da_;
    double inv_h2_;
};

int run(PetscInt N)
{
    DM da;
    ok(DMDACreate3d(PETSC_COMM_WORLD, DM_BOUNDARY_NONE, DM_BOUNDARY_NONE, DM_BOUNDARY_NONE,
                    DMDA_STENCIL_STAR, N, N, N, PETSC_DECIDE, PETSC_DECIDE, PETSC_DECIDE, 1, 1,
                    nullptr, nullptr, nullptr, &da));
    ok(DMSetFromOptions(da));
    ok(DMSetUp(da));
    Mat A, J;
    Vec b, x, r;
    ok(DMCreateMatrix(da, &A));
    ok(DMCreateMatrix(da, &J));
    ok(DMCreateGlobalVector(da, &b));
    ok(VecDuplicate(b, &x));
    ok(VecDuplicate(b, &r));
    ok(VecSet(b, 50.0));
    ok(VecSet(x, 0.0));

    const Heat heat(da, N);
    ni::SolveOptions options;
    options.atol = 0;
    options.rtol = 1e-8;
    options.max_iterations = 30;
    const double start = MPI_Wtime();
    const auto result =
        ni::petsc::newton_solve([&heat](Vec v, Mat M) { heat.fill(v, M, false); }, A,
                                [&heat](Vec v, Mat M) { heat.fill(v, M, true); }, J, b, x, options);
    const double seconds = MPI_Wtime() - start;

    // The residual ||A(x) x - b|| / ||b||, from a fresh A(x).
    ok(MatZeroEntries(A));
    heat.fill(x, A, false);
    ok(MatAssemblyBegin(A, MAT_FINAL_ASSEMBLY));
    ok(MatAssemblyEnd(A, MAT_FINAL_ASSEMBLY));
    ok(MatMult(A, x, r));
    ok(VecAXPY(r, -1.0, b));
    PetscReal residual = 0, b_norm = 0, u_max = 0;
    ok(VecNorm(r, NORM_2, &residual));
    ok(VecNorm(b, NORM_2, &b_norm));
    ok(VecMax(x, nullptr, &u_max));
    int ranks = 1;
    MPI_Comm_size(PETSC_COMM_WORLD, &ranks);
    const double unknowns = static_cast<double>(N) * N * N;
    ok(PetscPrintf(PETSC_COMM_WORLD,
                   "heat_3d: %d^3 = %.0f unknowns on %d rank%s: %s after %d step%s\n"
                   "  max u = %.10f, ||A(x) x - b|| / ||b|| = %.2e\n"
                   "  %.3f s, %.3g s a step, %.3g s a step and unknown\n",
                   static_cast<int>(N), unknowns, ranks, ranks == 1 ? "" : "s",
                   ni::to_string(result.stopped_by).c_str(), result.steps,
                   result.steps == 1 ? "" : "s", static_cast<double>(u_max),
                   static_cast<double>(residual / b_norm), seconds,
                   seconds / (result.steps > 0 ? result.steps : 1),
                   seconds / (result.steps > 0 ? result.steps : 1) / unknowns));
    VecDestroy(&r);
    VecDestroy(&x);
    VecDestroy(&b);
    MatDestroy(&J);
    MatDestroy(&A);
    DMDestroy(&da);
    return result.converged() && residual <= 1e-6 * b_norm ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (PetscInitialize(&argc, &argv, nullptr, nullptr) != 0) {
        return 1;
    }
    PetscInt N = 16;
    if (argc > 1 && argv[1][0] != '-') {
        N = std::atoi(argv[1]);
    }
    PetscBool given = PETSC_FALSE;
    PetscOptionsHasName(nullptr, nullptr, "-ksp_type", &given);
    if (!given) {
        PetscOptionsSetValue(nullptr, "-ksp_type", "gmres");
        PetscOptionsSetValue(nullptr, "-pc_type", "gamg");
        PetscOptionsSetValue(nullptr, "-ksp_rtol", "1e-10");
    }
    int status = 1;
    if (N < 1) {
        PetscPrintf(PETSC_COMM_WORLD, "heat_3d: the grid size must be a positive integer\n");
    } else {
        try {
            status = run(N);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "heat_3d: %s\n", e.what());
        }
    }
    PetscFinalize();
    return status;
}
