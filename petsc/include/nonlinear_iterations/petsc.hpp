// SPDX-License-Identifier: MIT
/// \file
/// The silent solves on PETSc's distributed matrices and vectors, under MPI:
/// nonlinear_iterations::petsc::fixed_point_solve, newton_solve and
/// newton_solve_matrix_free, on SNES, with the library's SolveOptions,
/// StopReason and IterationResult.
#pragma once

#include <nonlinear_iterations/observer.hpp>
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
/// The solves of the library on PETSc's Vec and Mat, distributed over the
/// ranks of their communicator.
namespace petsc {
namespace detail {

[[noreturn]] inline void refuse(const char* routine, const std::string& what)
{
    throw std::invalid_argument(std::string("nonlinear_iterations::petsc::") + routine + ": " +
                                what);
}

// PETSc's errors, recorded instead of printed: the first message of each
// error, and how many errors began while the handler was pushed.
struct ErrorLog {
    int count = 0;
    std::string first;
};

inline PetscErrorCode quiet_handler(MPI_Comm, int, const char* function, const char*,
                                    PetscErrorCode code, PetscErrorType type, const char* message,
                                    void* context)
{
    auto* log = static_cast<ErrorLog*>(context);
    if (type == PETSC_ERROR_INITIAL) {
        ++log->count;
        if (log->first.empty()) {
            try {
                log->first = std::string(function ? function : "?") + ": " +
                             (message ? message : "error " + std::to_string(code));
            } catch (...) {
                // The count still tells that an error happened.
            }
        }
    }
    return code;
}

// Keeps PETSc quiet for as long as it lives: every error that PETSc raises
// comes back as a code, and its message goes to the log.
class QuietErrors {
public:
    QuietErrors()
    {
        if (PetscPushErrorHandler(quiet_handler, &log_) != 0) {
            throw std::runtime_error("nonlinear_iterations::petsc: PetscPushErrorHandler failed");
        }
    }
    ~QuietErrors() { PetscPopErrorHandler(); }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;
    ErrorLog& log() { return log_; }

private:
    ErrorLog log_;
};

// Turns a failed PETSc call of the solve's own into an exception.
inline void check(PetscErrorCode code, const ErrorLog& log, const char* routine, const char* call)
{
    if (code != 0) {
        throw std::runtime_error(std::string("nonlinear_iterations::petsc::") + routine + ": " +
                                 call +
                                 " failed: " + (log.first.empty() ? "PETSc error" : log.first));
    }
}

// The largest of `flag` over the ranks of comm, so that every rank takes
// the same branch.
inline int max_over_ranks(MPI_Comm comm, int flag)
{
    int all = flag;
    MPI_Allreduce(&flag, &all, 1, MPI_INT, MPI_MAX, comm);
    return all;
}

// What a refused or failed callback hands back to the solve, the same on
// every rank: 1 a refusal (std::invalid_argument), 2 another exception.
enum Failure : int { none = 0, refused = 1, thrown = 2 };

// The caller's functors, type-erased: they fill the locally owned rows of
// a matrix at x, which the solve then assembles.
using Fill = std::function<void(Vec, Mat)>;
using Observer = std::function<bool(const StepInfo<Vec>&)>;

template <typename Functor>
Fill make_fill(const Functor& f)
{
    return [&f](Vec x, Mat M) {
        using Result = decltype(f(x, M));
        if constexpr (std::is_same<std::decay_t<Result>, PetscErrorCode>::value) {
            if (f(x, M) != 0) {
                throw std::invalid_argument("the matrix functor returned a PETSc error code");
            }
        } else {
            f(x, M);
        }
    };
}

template <typename OnStep>
Observer make_observer(const OnStep& on_step)
{
    return [&on_step](const StepInfo<Vec>& info) {
        const auto call = [&](const auto&... args) {
            using Result = decltype(on_step(args...));
            if constexpr (std::is_same<std::decay_t<Result>, bool>::value) {
                return static_cast<bool>(on_step(args...));
            } else {
                on_step(args...);
                return true;
            }
        };
        if constexpr (std::is_invocable<const OnStep&, const StepInfo<Vec>&>::value) {
            return call(info);
        } else {
            static_assert(std::is_invocable<const OnStep&, int, double>::value,
                          "nonlinear_iterations::petsc: the observer must be callable as const "
                          "with (int step, double update) or with (const StepInfo<Vec>&)");
            return call(info.step, info.update);
        }
    };
}

struct NoObserver {
    void operator()(int, double) const {}
};

enum class Method { fixed_point, newton, matrix_free };

// The state of one solve, shared by the SNES callbacks.
struct Solve {
    const char* routine = "";
    Method method = Method::fixed_point;
    Fill fill_A;
    Fill fill_J;
    Observer observer;
    SolveOptions options;
    ErrorLog* log = nullptr;
    MPI_Comm comm = MPI_COMM_NULL;
    Mat A_residual = nullptr;  // where F(x) = A(x) x - b takes A(x) from
    double rtol = 0;           // rtol raised to what rounding can reach
    double residual_bound = std::numeric_limits<double>::quiet_NaN();
    double divergence_bound = std::numeric_limits<double>::quiet_NaN();
    bool have_F0 = false;
    // Set by a fill whose matrix has an entry that is not finite.
    bool matrix_not_finite = false;
    // The callbacks' outcome: a failure (an exception to rethrow) or a stop.
    int failure = Failure::none;
    std::string failure_message;
    std::exception_ptr exception;
    bool stopped = false;
    IterationResult<Vec> result;
    int step = 0;  // the next step's number
};

inline bool finite(double v)
{
    return std::isfinite(v);
}

// Records a failure of a callback that `all` ranks share, `mine` being this
// rank's own, and ends the SNES solve with an error code.
inline PetscErrorCode failed(Solve& s, int all, int mine, std::string message)
{
    s.failure = all;
    if (mine == Failure::none) {
        s.exception = nullptr;
        message = "the matrix functor failed on another rank";
    }
    s.failure_message = std::string("nonlinear_iterations::petsc::") + s.routine + ": " + message;
    return PETSC_ERR_USER;
}

// Fills M = A(x) (or J(x)) through the caller's functor and assembles it,
// refusing, on every rank alike, a functor that throws, writes a row that
// another rank owns, or writes outside the pattern of the first fill.
inline PetscErrorCode fill_matrix(Solve& s, const Fill& fill, Vec x, Mat M)
{
    PetscBool assembled = PETSC_FALSE;
    if (MatAssembled(M, &assembled) != 0) {
        return PETSC_ERR_LIB;
    }
    // The pattern is the one that the first assembly left; later fills may
    // only overwrite it. Off-process rows are an error at MatSetValues.
    if (MatSetOption(M, MAT_NO_OFF_PROC_ENTRIES, PETSC_TRUE) != 0 ||
        (assembled && MatSetOption(M, MAT_NEW_NONZERO_LOCATION_ERR, PETSC_TRUE) != 0)) {
        return PETSC_ERR_LIB;
    }
    const int errors_before = s.log->count;
    int failure = Failure::none;
    std::string message;
    try {
        fill(x, M);
    } catch (const std::invalid_argument& e) {
        failure = Failure::refused;
        message = e.what();
        s.exception = std::current_exception();
    } catch (...) {
        failure = Failure::thrown;
        s.exception = std::current_exception();
    }
    PetscInt stashed = 0, reallocs = 0, block_stashed = 0, block_reallocs = 0;
    MatStashGetInfo(M, &stashed, &reallocs, &block_stashed, &block_reallocs);
    if (failure == Failure::none && (s.log->count != errors_before || stashed > 0)) {
        failure = Failure::refused;
        message =
            "the matrix functor wrote an entry that PETSc refused (a row that another rank owns, "
            "or a place outside the pattern of the matrix's first assembly): " +
            (s.log->first.empty() ? std::string("entries for other ranks") : s.log->first);
    }
    // Every rank learns of a failure before the assembly, which is
    // collective: a rank that stopped alone would leave the others waiting.
    if (const int all = max_over_ranks(s.comm, failure)) {
        return failed(s, all, failure, message);
    }
    if (MatAssemblyBegin(M, MAT_FINAL_ASSEMBLY) != 0 ||
        MatAssemblyEnd(M, MAT_FINAL_ASSEMBLY) != 0) {
        failure = Failure::refused;
        message = "the assembly of the functor's matrix failed: " + s.log->first;
    }
    if (const int all = max_over_ranks(s.comm, failure)) {
        return failed(s, all, failure, message);
    }
    PetscReal norm = 0;
    if (MatNorm(M, NORM_FROBENIUS, &norm) != 0) {
        return PETSC_ERR_LIB;
    }
    if (!finite(norm)) {
        s.matrix_not_finite = true;
    }
    return 0;
}

// F(x) = A(x) x; SNESSolve's right-hand side b is subtracted by SNES.
inline PetscErrorCode residual_function(SNES, Vec x, Vec f, void* context)
{
    Solve& s = *static_cast<Solve*>(context);
    if (const PetscErrorCode code = fill_matrix(s, s.fill_A, x, s.A_residual)) {
        return code;
    }
    return MatMult(s.A_residual, x, f);
}

// The Picard "Jacobian" A(x), filled into the matrix that SNES asks for.
inline PetscErrorCode picard_matrix(SNES, Vec x, Mat, Mat P, void* context)
{
    Solve& s = *static_cast<Solve*>(context);
    return fill_matrix(s, s.fill_A, x, P);
}

inline PetscErrorCode jacobian(SNES snes, Vec x, Mat, Mat P, void* context)
{
    Solve& s = *static_cast<Solve*>(context);
    s.matrix_not_finite = false;
    if (const PetscErrorCode code = fill_matrix(s, s.fill_J, x, P)) {
        return code;
    }
    if (s.matrix_not_finite) {
        return SNESSetJacobianDomainError(snes);
    }
    return 0;
}

// Matrix-free Newton: the operator is PETSc's differences of F, the
// preconditioner is built from A(x).
inline PetscErrorCode mf_jacobian(SNES snes, Vec x, Mat J, Mat P, void* context)
{
    Solve& s = *static_cast<Solve*>(context);
    s.matrix_not_finite = false;
    if (const PetscErrorCode code = fill_matrix(s, s.fill_A, x, P)) {
        return code;
    }
    if (s.matrix_not_finite) {
        return SNESSetJacobianDomainError(snes);
    }
    if (MatAssemblyBegin(J, MAT_FINAL_ASSEMBLY) != 0 ||
        MatAssemblyEnd(J, MAT_FINAL_ASSEMBLY) != 0) {
        return PETSC_ERR_LIB;
    }
    return 0;
}

// Calls the observer on every rank; an exception on any rank, or a false
// on any rank, counts for all of them.
inline bool observe(Solve& s, int step, double update, Vec iterate, double residual, bool& failed)
{
    int flags[2] = {0, 0};  // {thrown, stop}
    try {
        if (!s.observer(StepInfo<Vec>{step, update, iterate, residual})) {
            flags[1] = 1;
        }
    } catch (...) {
        flags[0] = 1;
        s.exception = std::current_exception();
    }
    int all[2] = {0, 0};
    MPI_Allreduce(flags, all, 2, MPI_INT, MPI_MAX, s.comm);
    if (all[0] != 0) {
        s.failure = Failure::thrown;
        if (flags[0] == 0) {
            s.exception = nullptr;
        }
        s.failure_message = std::string("nonlinear_iterations::petsc::") + s.routine +
                            ": the observer threw on another rank";
        failed = true;
    }
    return all[1] == 0;
}

inline void stop(Solve& s, StopReason reason, int steps, double update)
{
    s.stopped = true;
    s.result.stopped_by = reason;
    s.result.steps = steps;
    s.result.last_update = update;
}

// One step of the library's loop, as SNES's line search: from X and the
// direction Y (x^ = X - Y, the full step), the relaxation and the
// backtracking of SolveOptions, then the observer and the stop tests in the
// library's order. The decision goes to the Solve; SNES always sees a
// successful search, and the convergence test reports the decision.
inline PetscErrorCode line_search(SNESLineSearch ls, void* context)
{
    Solve& s = *static_cast<Solve*>(context);
    Vec X, F, Y, W, G;
    SNES snes;
    PetscReal xnorm0, fnorm, ynorm0;
    PetscCall(SNESLineSearchGetVecs(ls, &X, &F, &Y, &W, &G));
    PetscCall(SNESLineSearchGetSNES(ls, &snes));
    PetscCall(SNESLineSearchGetNorms(ls, &xnorm0, &fnorm, &ynorm0));
    const int k = s.step;
    const SolveOptions& o = s.options;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    PetscReal update = 0, full_norm = 0;
    PetscCall(VecWAXPY(W, -1.0, Y, X));
    PetscCall(VecNorm(Y, NORM_2, &update));
    PetscCall(VecNorm(W, NORM_2, &full_norm));
    SNESLineSearchSetReason(ls, SNES_LINESEARCH_SUCCEEDED);
    bool failed = false;
    const auto finish = [&](bool accepted, PetscReal f_new) -> PetscErrorCode {
        if (accepted) {
            PetscCall(VecCopy(W, X));
            PetscCall(VecCopy(G, F));
        }
        PetscReal xn = 0;
        PetscCall(VecNorm(X, NORM_2, &xn));
        PetscCall(SNESLineSearchSetNorms(ls, xn, finite(f_new) ? f_new : 0, update));
        s.step = k + 1;
        return 0;
    };
    if (!finite(update) || !finite(full_norm)) {
        observe(s, k, update, W, nan, failed);
        if (!failed) {
            stop(s, StopReason::non_finite_iterate, k + 1, update);
        }
        return finish(false, fnorm);
    }
    const bool backtracking = o.line_search == LineSearch::backtracking;
    const bool update_test_met = o.atol > update || update < s.rtol * full_norm;
    PetscReal t = (update_test_met || (!backtracking && o.relaxation == 1)) ? 1 : o.relaxation;
    PetscReal f_new = 0;
    s.matrix_not_finite = false;
    for (int halvings = 0;; ++halvings) {
        if (t != 1) {
            PetscCall(VecWAXPY(W, -t, Y, X));
        }
        s.matrix_not_finite = false;
        PetscCall(SNESComputeFunction(snes, W, G));
        PetscCall(VecNorm(G, NORM_2, &f_new));
        if (!backtracking || update_test_met || f_new <= (1 - 1e-4 * t) * fnorm) {
            break;
        }
        if (halvings == max_line_search_halvings) {
            observe(s, k, update, W, o.residual_tolerance > 0 ? f_new : nan, failed);
            if (!failed) {
                stop(s, StopReason::line_search_failed, k + 1, update);
            }
            return finish(false, fnorm);
        }
        t /= 2;
    }
    const bool go_on = observe(s, k, update, W, o.residual_tolerance > 0 ? f_new : nan, failed);
    if (failed) {
        return finish(true, f_new);
    }
    const int steps = k + 1;
    if (o.atol > update) {
        stop(s, StopReason::atol, steps, update);
    } else if (update < s.rtol * full_norm) {
        stop(s, StopReason::rtol, steps, update);
    } else if (update == 0) {
        stop(s, StopReason::stationary, steps, update);
    } else if (finite(f_new) && f_new <= s.residual_bound) {
        stop(s, StopReason::residual, steps, update);
    } else if (f_new > s.divergence_bound) {
        stop(s, StopReason::diverged, steps, update);
    } else if (!go_on) {
        stop(s, StopReason::stopped_by_observer, steps, update);
    } else if (steps >= o.max_iterations) {
        stop(s, StopReason::iteration_limit, steps, update);
    } else if (s.matrix_not_finite) {
        // The next step would factorise a matrix that is not finite.
        PetscCall(finish(true, f_new));
        observe(s, steps, nan, X, nan, failed);
        if (!failed) {
            stop(s, StopReason::factorization_failed, steps + 1, nan);
        }
        return 0;
    }
    return finish(true, f_new);
}

inline PetscErrorCode converged(SNES, PetscInt it, PetscReal, PetscReal, PetscReal fnorm,
                                SNESConvergedReason* reason, void* context)
{
    Solve& s = *static_cast<Solve*>(context);
    *reason = SNES_CONVERGED_ITERATING;
    if (it == 0 && !s.have_F0) {
        s.have_F0 = true;
        if (s.options.divergence_tolerance > 0) {
            s.divergence_bound = s.options.divergence_tolerance * fnorm;
        }
    }
    if (s.failure != Failure::none) {
        *reason = SNES_DIVERGED_FUNCTION_DOMAIN;
    } else if (s.stopped) {
        *reason = SNES_CONVERGED_ITS;
    }
    return 0;
}

// Refusals of what the solves cannot serve, the same on every rank.
inline void check_options(const char* routine, const SolveOptions& o, Method method)
{
    std::ostringstream what;
    if (!(o.atol >= 0) || !(o.rtol >= 0)) {
        what << "atol = " << o.atol << " and rtol = " << o.rtol << " must be >= 0";
    } else if (!(o.residual_tolerance >= 0)) {
        what << "residual_tolerance = " << o.residual_tolerance << " must be >= 0";
    } else if (!(o.divergence_tolerance >= 0)) {
        what << "divergence_tolerance = " << o.divergence_tolerance << " must be >= 0";
    } else if (o.anderson_depth != 0) {
        what << "anderson_depth = " << o.anderson_depth
             << ": Anderson mixing is not offered on PETSc; use 0";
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
    if (!b || !x) {
        refuse(routine, "b and x must be PETSc vectors, not null");
    }
    MPI_Comm comm = PetscObjectComm(reinterpret_cast<PetscObject>(b));
    std::string what;
    int result = MPI_UNEQUAL;
    MPI_Comm_compare(comm, PetscObjectComm(reinterpret_cast<PetscObject>(x)), &result);
    PetscInt bn = 0, bN = 0, xn = 0, xN = 0;
    check(VecGetLocalSize(b, &bn), log, routine, "VecGetLocalSize");
    check(VecGetSize(b, &bN), log, routine, "VecGetSize");
    check(VecGetLocalSize(x, &xn), log, routine, "VecGetLocalSize");
    check(VecGetSize(x, &xN), log, routine, "VecGetSize");
    if (result != MPI_IDENT && result != MPI_CONGRUENT) {
        what = "x is on another communicator than b";
    } else if (xN != bN || xn != bn) {
        what = "x (x0) has " + std::to_string(xN) + " entries, " + std::to_string(xn) +
               " on this rank, but b has " + std::to_string(bN) + ", " + std::to_string(bn) +
               " on this rank";
    }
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
        if (m != bn || n != bn || Mg != bN || Ng != bN) {
            what = "a matrix is " + std::to_string(Mg) + " x " + std::to_string(Ng) + " (" +
                   std::to_string(m) + " x " + std::to_string(n) + " on this rank), but b has " +
                   std::to_string(bN) + " entries (" + std::to_string(bn) + " on this rank)";
        }
    }
    if (max_over_ranks(comm, what.empty() ? 0 : 1) != 0) {
        refuse(routine,
               what.empty() ? "b, x or a matrix has another layout on another rank" : what);
    }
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
        VecDestroy(&F);
        MatDestroy(&J_mf);
        MatDestroy(&A_work);
        SNESDestroy(&snes);
    }
};

inline IterationResult<Vec> run(const char* routine, Method method, Fill fill_A, Mat A, Fill fill_J,
                                Mat J, Vec b, Vec x, const SolveOptions& options, Observer observer,
                                KSP ksp)
{
    check_options(routine, options, method);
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
    if (options.max_iterations <= 0) {
        return s.result;
    }
    PetscInt N = 0;
    check(VecGetSize(b, &N), log, routine, "VecGetSize");
    const double floor =
        4 * std::numeric_limits<double>::epsilon() * std::sqrt(static_cast<double>(N > 1 ? N : 1));
    s.rtol = options.rtol > 0 && options.rtol < floor ? floor : options.rtol;
    if (options.residual_tolerance > 0) {
        PetscReal nb = 0;
        check(VecNorm(b, NORM_2, &nb), log, routine, "VecNorm");
        s.residual_bound = options.residual_tolerance * nb;
    }

    Objects o;
    check(SNESCreate(comm, &o.snes), log, routine, "SNESCreate");
    check(SNESSetType(o.snes, SNESNEWTONLS), log, routine, "SNESSetType");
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
            check(SNESSetPicard(o.snes, nullptr, nullptr, A, A, picard_matrix, &s), log, routine,
                  "SNESSetPicard");
            break;
        case Method::newton:
            s.A_residual = A;
            check(SNESSetFunction(o.snes, nullptr, residual_function, &s), log, routine,
                  "SNESSetFunction");
            check(SNESSetJacobian(o.snes, J, J, jacobian, &s), log, routine, "SNESSetJacobian");
            break;
        case Method::matrix_free: {
            // F takes A(x) from a matrix of its own: the differences of F
            // inside the Krylov solve must not change the preconditioner's.
            const PetscErrorCode code = fill_matrix(s, s.fill_A, x, A);
            if (code != 0 && s.failure != Failure::none) {
                if (s.exception && s.failure == Failure::thrown) {
                    std::rethrow_exception(s.exception);
                }
                throw std::invalid_argument(s.failure_message);
            }
            check(code, log, routine, "the first fill of A(x)");
            check(MatDuplicate(A, MAT_COPY_VALUES, &o.A_work), log, routine, "MatDuplicate");
            s.A_residual = o.A_work;
            // MatCreateSNESMF takes its layout from F's vector.
            check(VecDuplicate(b, &o.F), log, routine, "VecDuplicate");
            check(SNESSetFunction(o.snes, o.F, residual_function, &s), log, routine,
                  "SNESSetFunction");
            check(MatCreateSNESMF(o.snes, &o.J_mf), log, routine, "MatCreateSNESMF");
            check(SNESSetJacobian(o.snes, o.J_mf, A, mf_jacobian, &s), log, routine,
                  "SNESSetJacobian");
            break;
        }
    }
    // SNES's own tests off; the line search and the convergence test below
    // take the library's.
    check(SNESSetTolerances(o.snes, 0, 0, 0, options.max_iterations + 1, PETSC_MAX_INT), log,
          routine, "SNESSetTolerances");
    check(SNESSetMaxLinearSolveFailures(o.snes, 1), log, routine, "SNESSetMaxLinearSolveFailures");
    check(SNESSetConvergenceTest(o.snes, converged, &s, nullptr), log, routine,
          "SNESSetConvergenceTest");
    SNESLineSearch ls = nullptr;
    check(SNESGetLineSearch(o.snes, &ls), log, routine, "SNESGetLineSearch");
    check(SNESLineSearchSetType(ls, SNESLINESEARCHSHELL), log, routine, "SNESLineSearchSetType");
    check(SNESLineSearchShellSetUserFunc(ls, line_search, &s), log, routine,
          "SNESLineSearchShellSetUserFunc");

    const PetscErrorCode code = SNESSolve(o.snes, b, x);
    if (s.failure != Failure::none) {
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
        StopReason why = StopReason::iteration_limit;
        if (reason == SNES_DIVERGED_LINEAR_SOLVE) {
            why = StopReason::linear_solve_failed;
        } else if (reason == SNES_DIVERGED_JACOBIAN_DOMAIN ||
                   (reason == SNES_DIVERGED_FNORM_NAN && s.matrix_not_finite)) {
            why = StopReason::factorization_failed;
        } else if (reason == SNES_DIVERGED_FNORM_NAN) {
            why = StopReason::non_finite_iterate;
        } else {
            throw std::runtime_error(std::string("nonlinear_iterations::petsc::") + routine +
                                     ": SNES ended with " + SNESConvergedReasons[reason]);
        }
        bool failed = false;
        observe(s, s.step, nan, x, nan, failed);
        if (failed) {
            if (s.exception) {
                std::rethrow_exception(s.exception);
            }
            throw std::runtime_error(s.failure_message);
        }
        stop(s, why, s.step + 1, nan);
    }
    return s.result;
}

}  // namespace detail

/// Fixed-point iteration x <- A(x)^{-1} b on PETSc, by SNES's Picard
/// iteration (SNESSetPicard), with the library's stop tests.
///
/// \param fill_A called as fill_A(Vec x, Mat M) on every rank at once: sets
///        the locally owned rows of A(x) into M with MatSetValues (or
///        returns a nonzero PetscErrorCode); the solve assembles M. The
///        pattern that M has after its first assembly is fixed: a later
///        entry outside it, or any entry in a row that another rank owns,
///        ends the solve with std::invalid_argument on every rank.
/// \param A    the matrix, preallocated by the caller, in b's layout.
/// \param b    the right-hand side.
/// \param x    x0 on entry, the solution on return (the last finite iterate
///             after a failed step).
/// \param options as for nonlinear_iterations::fixed_point_solve;
///        anderson_depth must be 0, outer_product OuterProduct::dense.
/// \param on_step the observer, on every rank, as the library's; its
///        StepInfo::iterate is the distributed new iterate.
/// \param ksp  the linear solver, the caller's own set-up; null (the
///        default) takes one from PETSc's options database (-ksp_type,
///        -pc_type, ...).
/// \throws std::invalid_argument for options it cannot serve, a b or x of
///         another layout, or a functor that writes outside its rows or its
///         pattern or throws it; std::runtime_error for another PETSc error.
template <typename FillA, typename OnStep = detail::NoObserver>
IterationResult<Vec> fixed_point_solve(const FillA& fill_A, Mat A, Vec b, Vec x,
                                       const SolveOptions& options,
                                       const OnStep& on_step = OnStep{}, KSP ksp = nullptr)
{
    return detail::run("fixed_point_solve", detail::Method::fixed_point, detail::make_fill(fill_A),
                       A, {}, nullptr, b, x, options, detail::make_observer(on_step), ksp);
}

/// Newton's method on PETSc with the caller's Jacobian: F(x) = A(x) x - b,
/// J(x) d = -F(x), x_new = x + d, by a Newton SNES.
///
/// fill_A and fill_J as fill_A of fixed_point_solve, into A and J, each in
/// b's layout. The norm-shift form of the library is passed in the same
/// way, with J(x) = A(x) + x x^T / ||x||. options.line_search takes the
/// library's backtracking rule. The rest as fixed_point_solve.
template <typename FillA, typename FillJ, typename OnStep = detail::NoObserver>
IterationResult<Vec> newton_solve(const FillA& fill_A, Mat A, const FillJ& fill_J, Mat J, Vec b,
                                  Vec x, const SolveOptions& options,
                                  const OnStep& on_step = OnStep{}, KSP ksp = nullptr)
{
    return detail::run("newton_solve", detail::Method::newton, detail::make_fill(fill_A), A,
                       detail::make_fill(fill_J), J, b, x, options, detail::make_observer(on_step),
                       ksp);
}

/// Newton's method on PETSc without J: the Krylov solve takes J(x) v from
/// PETSc's differences of F (as -snes_mf_operator does) and builds its
/// preconditioner from A(x) in A. F takes A(x) from a copy of A, which
/// doubles the matrix memory. The rest as fixed_point_solve.
template <typename FillA, typename OnStep = detail::NoObserver>
IterationResult<Vec> newton_solve_matrix_free(const FillA& fill_A, Mat A, Vec b, Vec x,
                                              const SolveOptions& options,
                                              const OnStep& on_step = OnStep{}, KSP ksp = nullptr)
{
    return detail::run("newton_solve_matrix_free", detail::Method::matrix_free,
                       detail::make_fill(fill_A), A, {}, nullptr, b, x, options,
                       detail::make_observer(on_step), ksp);
}

}  // namespace petsc
}  // namespace nonlinear_iterations
