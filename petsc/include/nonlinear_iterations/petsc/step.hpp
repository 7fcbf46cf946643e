// SPDX-License-Identifier: MIT
// The library's step as SNES's line search: the relaxation, the
// backtracking, the observer and the stop tests in the library's order, and
// the convergence test that reports their decision.
#pragma once

#include <nonlinear_iterations/observer.hpp>
#include <nonlinear_iterations/petsc/callbacks.hpp>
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
    if (s.mixer) {
        // Mixed after the update and its scale are taken: the tests see the
        // plain step's. Anderson's solves take t = 1 alone.
        PetscCall(s.mixer->mix(X, W));
    }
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

}  // namespace detail
}  // namespace petsc
}  // namespace nonlinear_iterations
