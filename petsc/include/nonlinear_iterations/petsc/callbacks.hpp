// SPDX-License-Identifier: MIT
// The state of one distributed solve, and the SNES callbacks that fill
// A(x) and J(x) and evaluate F.
#pragma once

#include <nonlinear_iterations/observer.hpp>
#include <nonlinear_iterations/petsc/anderson.hpp>
#include <nonlinear_iterations/petsc/errors.hpp>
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
    int step = 0;                    // the next step's number
    AndersonMixer* mixer = nullptr;  // where anderson_depth > 0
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

}  // namespace detail
}  // namespace petsc
}  // namespace nonlinear_iterations
