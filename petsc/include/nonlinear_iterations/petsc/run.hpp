// SPDX-License-Identifier: MIT
// The checks of a distributed solve's arguments, the PETSc objects it owns,
// and the solve itself on SNES.
#pragma once

#include <nonlinear_iterations/observer.hpp>
#include <nonlinear_iterations/petsc/anderson.hpp>
#include <nonlinear_iterations/petsc/callbacks.hpp>
#include <nonlinear_iterations/petsc/errors.hpp>
#include <nonlinear_iterations/petsc/step.hpp>
#include <nonlinear_iterations/types.hpp>

#include <petscsnes.h>

#include <cmath>
#include <exception>
#include <functional>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace nonlinear_iterations {
namespace petsc {
namespace detail {

// Refusals of what the solves cannot serve, the same on every rank.
inline void check_options(const char* routine, const SolveOptions& o, Method method)
{
    // Only the first broken rule is reported, since the chain ends there; an empty stream
    // afterwards means the options pass. Nothing is reduced over the ranks here, so all of them
    // refuse together only when all pass the same options.
    std::ostringstream what;
    // The comparisons are negated so that NaN is refused too: NaN >= 0 is false, while a plain
    // test for atol < 0 would let it through.
    if (!(o.atol >= 0) || !(o.rtol >= 0)) {
        what << "atol = " << o.atol << " and rtol = " << o.rtol << " must be >= 0";
    } else if (!(o.residual_tolerance >= 0)) {
        what << "residual_tolerance = " << o.residual_tolerance << " must be >= 0";
    } else if (!(o.divergence_tolerance >= 0)) {
        what << "divergence_tolerance = " << o.divergence_tolerance << " must be >= 0";
    } else if (o.anderson_depth < 0) {
        what << "anderson_depth = " << o.anderson_depth << " must be >= 0";
    } else if (o.anderson_depth > 0 && method != Method::fixed_point) {
        what << "anderson_depth = " << o.anderson_depth
             << " must be 0: only fixed_point_solve takes Anderson acceleration";
    } else if (o.anderson_depth > 0 && (o.line_search != LineSearch::none || o.relaxation != 1)) {
        // line_search mixes into the trial point W once, before its loop, and any t other than 1
        // rebuilds W from X and Y, which would throw the mixed point away.
        what << "anderson_depth = " << o.anderson_depth
             << " takes neither a line search nor a relaxation";
    } else if (o.line_search != LineSearch::none && o.line_search != LineSearch::backtracking) {
        what << "line_search must be LineSearch::none or LineSearch::backtracking";
    } else if (!(o.relaxation > 0 && o.relaxation <= 1)) {
        what << "relaxation = " << o.relaxation << " must be in (0, 1]";
    } else if (o.relaxation != 1 && method != Method::fixed_point) {
        what << "relaxation = " << o.relaxation << " is for the fixed point only; use 1";
    } else if (o.outer_product != OuterProduct::dense) {
        what << "outer_product: Newton's step here takes the caller's J(x) or differences of "
                "F; leave it at OuterProduct::dense";
    }
    if (!what.str().empty()) {
        refuse(routine, what.str());
    }
}

// b, x and the matrices on one communicator, in one layout; b and x
// finite. Collective: every rank refuses, or none.
inline void check_layout(const char* routine, ErrorLog& log, Vec b, Vec x,
                         std::initializer_list<Mat> matrices)
{
    // Tested first because the communicator used below is taken from b.
    if (!b || !x) {
        refuse(routine, "b and x must be PETSc vectors, not null");
    }
    MPI_Comm comm = PetscObjectComm(reinterpret_cast<PetscObject>(b));
    // Holds this rank's complaint until the reduction below. Throwing at once would leave the
    // ranks that found nothing waiting in a collective call.
    std::string what;
    int result = MPI_UNEQUAL;
    MPI_Comm_compare(comm, PetscObjectComm(reinterpret_cast<PetscObject>(x)), &result);
    PetscInt bn = 0, bN = 0, xn = 0, xN = 0;
    check(VecGetLocalSize(b, &bn), log, routine, "VecGetLocalSize");
    check(VecGetSize(b, &bN), log, routine, "VecGetSize");
    check(VecGetLocalSize(x, &xn), log, routine, "VecGetLocalSize");
    check(VecGetSize(x, &xN), log, routine, "VecGetSize");
    // Congruent communicators have the same ranks in the same order, so objects made on duplicates
    // of one communicator are accepted.
    if (result != MPI_IDENT && result != MPI_CONGRUENT) {
        what = "x is on another communicator than b";
    } else if (xN != bN || xn != bn) {
        what = "x (x0) has " + std::to_string(xN) + " entries, " + std::to_string(xn) +
               " on this rank, but b has " + std::to_string(bN) + ", " + std::to_string(bn) +
               " on this rank";
    }
    // A rank may leave this loop early without harm to the others, because the size queries inside
    // are not collective.
    for (Mat M : matrices) {
        if (!what.empty()) {
            break;
        }
        if (!M) {
            what = "a matrix is null";
            break;
        }
        PetscInt m = 0, n = 0, Mg = 0, Ng = 0;
        check(MatGetLocalSize(M, &m, &n), log, routine, "MatGetLocalSize");
        check(MatGetSize(M, &Mg, &Ng), log, routine, "MatGetSize");
        // Each matrix must be square and split as b is: with bN = 8 and bn = 4, it must be 8 x 8
        // overall and 4 x 4 on this rank.
        if (m != bn || n != bn || Mg != bN || Ng != bN) {
            what = "a matrix is " + std::to_string(Mg) + " x " + std::to_string(Ng) + " (" +
                   std::to_string(m) + " x " + std::to_string(n) + " on this rank), but b has " +
                   std::to_string(bN) + " entries (" + std::to_string(bn) + " on this rank)";
        }
    }
    // One complaint anywhere makes every rank refuse. A rank whose own sizes agree has an empty
    // message and reports the general one instead.
    if (max_over_ranks(comm, what.empty() ? 0 : 1) != 0) {
        refuse(routine,
               what.empty() ? "b, x or a matrix has another layout on another rank" : what);
    }
    // One NaN or infinite entry on any rank makes the norm non-finite. The norm is the same on
    // every rank, so this refusal needs no further reduction.
    PetscReal nb = 0, nx = 0;
    check(VecNorm(b, NORM_2, &nb), log, routine, "VecNorm");
    check(VecNorm(x, NORM_2, &nx), log, routine, "VecNorm");
    if (!finite(nb) || !finite(nx)) {
        refuse(routine, "b and x0 must be finite");
    }
}

// Owns the PETSc objects a solve makes.
struct Objects {
    SNES snes = nullptr;
    Mat A_work = nullptr;
    Mat J_mf = nullptr;
    Vec F = nullptr;
    ~Objects()
    {
        // PETSc's destroy routines accept a null handle, so this also works when an exception
        // leaves only some of the objects made. The caller's matrices, vectors and KSP are not
        // held here.
        VecDestroy(&F);
        MatDestroy(&J_mf);
        MatDestroy(&A_work);
        SNESDestroy(&snes);
    }
};

// Solves in place: the caller's x is both the start and the returned solution. J enters the solve
// only for Method::newton. Refused input, PETSc errors and failed callbacks leave as exceptions,
// whereas a numerical breakdown is a normal return with its StopReason.
inline IterationResult<Vec> run(const char* routine, Method method, Fill fill_A, Mat A, Fill fill_J,
                                Mat J, Vec b, Vec x, const SolveOptions& options, Observer observer,
                                KSP ksp)
{
    check_options(routine, options, method);
    // Pushed before the PETSc calls below, and popped on every way out, exceptions included. It
    // outlives everything declared after it, so s.log stays valid.
    QuietErrors quiet;
    ErrorLog& log = quiet.log();
    if (method == Method::newton) {
        check_layout(routine, log, b, x, {A, J});
    } else {
        check_layout(routine, log, b, x, {A});
    }
    MPI_Comm comm = PetscObjectComm(reinterpret_cast<PetscObject>(b));
    Solve s;
    s.routine = routine;
    s.method = method;
    s.fill_A = std::move(fill_A);
    s.fill_J = std::move(fill_J);
    s.observer = std::move(observer);
    s.options = options;
    s.log = &log;
    s.comm = comm;
    s.result.solution = x;
    // No callback or observer runs in this case and x keeps its values, but the options and
    // layouts have already been checked.
    if (options.max_iterations <= 0) {
        return s.result;
    }
    PetscInt N = 0;
    check(VecGetSize(b, &N), log, routine, "VecGetSize");
    // Rounding in a norm grows with the length of the vector, so the smallest useful rtol does
    // too. For a 512 x 512 grid, N = 262144 and sqrt(N) = 512, which gives a floor of about
    // 4.5e-13.
    const double floor =
        4 * std::numeric_limits<double>::epsilon() * std::sqrt(static_cast<double>(N > 1 ? N : 1));
    // A positive rtol below the floor is raised to it. Zero stays zero, which turns the test off,
    // as update < 0 cannot hold.
    s.rtol = options.rtol > 0 && options.rtol < floor ? floor : options.rtol;
    if (options.residual_tolerance > 0) {
        PetscReal nb = 0;
        check(VecNorm(b, NORM_2, &nb), log, routine, "VecNorm");
        // The bound is relative to b: a tolerance of 1e-5 with ||b|| = 2 stops at a residual of
        // 2e-5. With b = 0 only a residual of exactly zero meets it.
        s.residual_bound = options.residual_tolerance * nb;
    }

    AndersonMixer mixer(method == Method::fixed_point ? options.anderson_depth : 0,
                        options.max_iterations);
    // line_search takes a non-null mixer as the sign to mix, so the pointer stays unset at depth
    // 0.
    if (options.anderson_depth > 0) {
        s.mixer = &mixer;
    }
    // Declared after s and mixer so that it is destroyed before them: SNES keeps &s as the context
    // of its callbacks, and s may point to mixer.
    Objects o;
    check(SNESCreate(comm, &o.snes), log, routine, "SNESCreate");
    check(SNESSetType(o.snes, SNESNEWTONLS), log, routine, "SNESSetType");
    // SNES takes its own reference to a KSP given here, so the caller still destroys theirs. Its
    // settings are used as they stand; the options database is read only for the KSP that SNES
    // makes, which SNES also destroys.
    if (ksp) {
        check(SNESSetKSP(o.snes, ksp), log, routine, "SNESSetKSP");
    } else {
        KSP own = nullptr;
        check(SNESGetKSP(o.snes, &own), log, routine, "SNESGetKSP");
        check(KSPSetFromOptions(own), log, routine, "KSPSetFromOptions");
    }
    switch (method) {
        case Method::fixed_point:
            s.A_residual = A;
            // Picard's direction d solves A(x) d = A(x) x - b, so the full step x - d is the
            // solution of A(x) y = b. In one dimension with A(x) = 4, x = 1 and b = 2, d = 0.5 and
            // the new x is 0.5 = 2 / 4.
            check(SNESSetPicard(o.snes, nullptr, nullptr, A, A, picard_matrix, &s), log, routine,
                  "SNESSetPicard");
            break;
        case Method::newton:
            s.A_residual = A;
            check(SNESSetFunction(o.snes, nullptr, residual_function, &s), log, routine,
                  "SNESSetFunction");
            // J is both the operator of the linear solve and the matrix its preconditioner is
            // built from, while the residual is taken from A.
            check(SNESSetJacobian(o.snes, J, J, jacobian, &s), log, routine, "SNESSetJacobian");
            break;
        case Method::matrix_free: {
            // F takes A(x) from a matrix of its own: the differences of F
            // inside the Krylov solve must not change the preconditioner's.
            const PetscErrorCode code = fill_matrix(s, s.fill_A, x, A);
            // This fill runs before SNESSolve, so the failure handling after that call does not
            // cover it.
            if (code != 0 && s.failure != Failure::none) {
                if (s.exception && s.failure == Failure::thrown) {
                    std::rethrow_exception(s.exception);
                }
                throw std::invalid_argument(s.failure_message);
            }
            check(code, log, routine, "the first fill of A(x)");
            // MatDuplicate needs an assembled matrix to copy, hence the fill of A(x) before it.
            check(MatDuplicate(A, MAT_COPY_VALUES, &o.A_work), log, routine, "MatDuplicate");
            s.A_residual = o.A_work;
            // MatCreateSNESMF takes its layout from F's vector.
            check(VecDuplicate(b, &o.F), log, routine, "VecDuplicate");
            check(SNESSetFunction(o.snes, o.F, residual_function, &s), log, routine,
                  "SNESSetFunction");
            check(MatCreateSNESMF(o.snes, &o.J_mf), log, routine, "MatCreateSNESMF");
            // The Krylov solver multiplies by J_mf, which takes differences of F, and the
            // preconditioner is built from A.
            check(SNESSetJacobian(o.snes, o.J_mf, A, mf_jacobian, &s), log, routine,
                  "SNESSetJacobian");
            break;
        }
    }
    // SNES's own tests off; the line search and the convergence test below
    // take the library's.
    check(SNESSetTolerances(o.snes, 0, 0, 0, options.max_iterations + 1, PETSC_MAX_INT), log,
          routine, "SNESSetTolerances");
    // The first failed linear solve ends the solve, and the mapping below turns it into
    // linear_solve_failed.
    check(SNESSetMaxLinearSolveFailures(o.snes, 1), log, routine, "SNESSetMaxLinearSolveFailures");
    // This test only passes on what line_search decided. SNES's own limit is one above
    // max_iterations, so line_search reaches iteration_limit first.
    check(SNESSetConvergenceTest(o.snes, converged, &s, nullptr), log, routine,
          "SNESSetConvergenceTest");
    SNESLineSearch ls = nullptr;
    check(SNESGetLineSearch(o.snes, &ls), log, routine, "SNESGetLineSearch");
    // The type is set first because the user function can only be given to a search that is
    // already a shell.
    check(SNESLineSearchSetType(ls, SNESLINESEARCHSHELL), log, routine, "SNESLineSearchSetType");
    check(SNESLineSearchShellSetUserFunc(ls, line_search, &s), log, routine,
          "SNESLineSearchShellSetUserFunc");

    const PetscErrorCode code = SNESSolve(o.snes, b, x);
    // Looked at before the code from SNESSolve: a failure recorded by a callback names the real
    // cause, while the code would give only a general PETSc error.
    if (s.failure != Failure::none) {
        // A rank that holds the exception rethrows it with its own type; the others throw the
        // recorded message. If a fill throws std::domain_error on one rank, that rank sees
        // std::domain_error and the rest std::runtime_error.
        if (s.exception) {
            std::rethrow_exception(s.exception);
        }
        if (s.failure == Failure::refused) {
            throw std::invalid_argument(s.failure_message);
        }
        throw std::runtime_error(s.failure_message);
    }
    check(code, log, routine, "SNESSolve");
    if (!s.stopped) {
        // SNES ended the solve before the line search: a step that failed
        // before it formed an iterate. x is the iterate it started from.
        SNESConvergedReason reason = SNES_CONVERGED_ITERATING;
        check(SNESGetConvergedReason(o.snes, &reason), log, routine, "SNESGetConvergedReason");
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // Only a starting value: each branch below replaces it or throws.
        StopReason why = StopReason::iteration_limit;
        if (reason == SNES_DIVERGED_LINEAR_SOLVE) {
            why = StopReason::linear_solve_failed;
        } else if (reason == SNES_DIVERGED_JACOBIAN_DOMAIN ||
                   (reason == SNES_DIVERGED_FNORM_NAN && s.matrix_not_finite)) {
            // A NaN norm of F has two possible causes, and matrix_not_finite tells them apart: a
            // matrix that is not finite counts as a failed factorisation, anything else as a
            // non-finite iterate.
            why = StopReason::factorization_failed;
        } else if (reason == SNES_DIVERGED_FNORM_NAN) {
            why = StopReason::non_finite_iterate;
        } else {
            throw std::runtime_error(std::string("nonlinear_iterations::petsc::") + routine +
                                     ": SNES ended with " + SNESConvergedReasons[reason]);
        }
        bool failed = false;
        // The failed step is still shown to the observer, with NaN for the update and residual it
        // never had. The returned wish to go on is ignored, since the solve ends here anyway.
        observe(s, s.step, nan, x, nan, failed);
        if (failed) {
            if (s.exception) {
                std::rethrow_exception(s.exception);
            }
            throw std::runtime_error(s.failure_message);
        }
        // s.step counts the finished steps, and the failed one is added: a linear solve that fails
        // in the third step has s.step = 2 and reports 3 steps.
        stop(s, why, s.step + 1, nan);
    }
    return s.result;
}

}  // namespace detail
}  // namespace petsc
}  // namespace nonlinear_iterations
