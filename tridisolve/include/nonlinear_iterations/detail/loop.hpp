// SPDX-License-Identifier: MIT
// The loop that both methods share: a step, its update, the observer in
// the form it takes, the stop tests.
#pragma once

#include <nonlinear_iterations/detail/checks.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/plain_arrays.hpp>
#include <nonlinear_iterations/detail/safe_arithmetic.hpp>
#include <nonlinear_iterations/detail/step_status.hpp>
#include <nonlinear_iterations/observer.hpp>
#include <nonlinear_iterations/types.hpp>

#include <Eigen/Core>

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace nonlinear_iterations {
namespace detail {

// The relative tolerance that the iteration can meet in Scalar: a positive
// rtol below 4 eps sqrt(n) is raised to it, 0 stays 0 (the test is off).
// Once converged in rounding, an iterate moves by a few units in the last
// place of its entries; over random well-posed float systems of sizes 2 to
// 400, both methods, the smallest relative update reached stayed below
// 2 eps sqrt(n). For double at n = 8 the floor is 2.5e-15.
template <typename Scalar>
double attainable_rtol(double rtol, Eigen::Index n)
{
    const double floor = 4 * static_cast<double>(std::numeric_limits<Scalar>::epsilon()) *
                         std::sqrt(static_cast<double>(n > 1 ? n : 1));
    return rtol > 0 && rtol < floor ? floor : rtol;
}

// Calls on_step(args...); false only where it returns a bool false. Other
// results, void included, are dropped, as before observers could stop.
template <typename OnStep, typename... Args>
bool call_observer(const OnStep& on_step, const Args&... args)
{
    using Result = decltype(on_step(args...));
    if constexpr (std::is_same<std::decay_t<Result>, bool>::value) {
        return on_step(args...);
    } else {
        on_step(args...);
        return true;
    }
}

// The StepInfo form where the observer takes it, else (step, update).
template <typename OnStep, typename Vector>
bool observe(const OnStep& on_step, const StepInfo<Vector>& info)
{
    if constexpr (std::is_invocable<const OnStep&, const StepInfo<Vector>&>::value) {
        return detail::call_observer(on_step, info);
    } else {
        static_assert(std::is_invocable<const OnStep&, int, double>::value,
                      "nonlinear_iterations: the observer must be callable as const with "
                      "(int step, double update) or with (const StepInfo<Vector>&)");
        return detail::call_observer(on_step, info.step, info.update);
    }
}

struct NoObserver {
    void operator()(int, double) const {}
};

// The step of a solve: the direction on the problem, with the
// factorisation that the solve keeps, from b.
template <typename Vector, typename Direction, typename Problem, typename Factorization>
struct ProblemStep {
    const char* routine;
    const Direction& direction;
    const Problem& problem;
    Factorization& factorization;
    const Vector& b;

    StepStatus operator()(const Vector& x, Vector& x_new, Vector* delta = nullptr) const
    {
        return direction(StepFrame<Problem, Factorization, Vector, Vector, Vector>{
            routine, problem, factorization, b, x, x_new, delta});
    }
};

// A reference to a callable, called through one function pointer, so that
// the loop compiles once, whatever the step and the residual. F must
// outlive the reference: it is a parameter's type, for a lambda of the
// caller's.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
public:
    template <typename F,
              typename = std::enable_if_t<!std::is_same<std::decay_t<F>, FunctionRef>::value>>
    FunctionRef(const F& f)  // implicit: a lambda converts where a parameter takes it
        : object_(&f), call_([](const void* object, Args... args) -> R {
              return (*static_cast<const F*>(object))(std::forward<Args>(args)...);
          })
    {
    }

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    const void* object_;
    R (*call_)(const void*, Args...);
};

// The update that the tolerances test: ||x - x_new||_2, against the scale
// ||x_new||_2 of the relative test, taken only where the absolute test
// fails; or, where `recorded`, the measures of the full step that the step
// recorded before it mixed or moved its iterate.
template <typename Real>
struct StepUpdate {
    bool recorded = false;
    double update = 0;    // ||x_k - x_hat||_2
    Real norm = 0;        // ||x_hat||_2, the scale of the relative test
    bool finite = false;  // the step found x_new finite, which then needs no test

    template <typename Vector>
    double size(const Vector& x, const Vector& x_new) const
    {
        return recorded ? update : detail::update_size(x, x_new);
    }
    template <typename Vector>
    Real scale(const Vector& x_new) const
    {
        return recorded ? norm : detail::overflow_safe_norm(x_new);
    }
};

// What a failed step makes of the solve (the silent solves stop; the
// printing drivers carry on to their limit, with NaN).
enum class OnFailure { stop, carry_on };

// The stop tests of the loop and their bounds. Off, a residual or a
// divergence test has bound NaN, which no residual meets or passes.
struct StopTests {
    double atol;
    double rtol;
    OnFailure on_failure;
    double residual_bound = std::numeric_limits<double>::quiet_NaN();
    double divergence_bound = std::numeric_limits<double>::quiet_NaN();
};

// The stop tests in their order: a failed step or a non-finite iterate
// (with OnFailure::stop; not tested where the step knows its iterate
// finite), then atol, rtol (the update against rtol times `scale`, the new
// iterate's norm, taken only where atol fails), an exact fixed point
// (OnFailure::stop), the residual, divergence, and last an observer that
// returned false; nothing while none holds. The update comparisons are
// strict and false for a NaN update, so NaN never converges; the
// residual's is not strict; a NaN residual meets neither of its tests.
template <typename Vector, typename Scale>
std::optional<StopReason> stop_reason(const StopTests& tests, StepStatus status,
                                      const Vector& x_new, bool known_finite, double update,
                                      const Scale& scale, double residual, bool go_on)
{
    const bool stop_on_failure = tests.on_failure == OnFailure::stop;
    if (stop_on_failure && status != StepStatus::solved) {
        switch (status) {
            case StepStatus::factorization_failed:
                return StopReason::factorization_failed;
            case StepStatus::linear_solve_failed:
                return StopReason::linear_solve_failed;
            default:
                return StopReason::line_search_failed;
        }
    }
    if (stop_on_failure && !known_finite && !detail::all_finite(x_new)) {
        return StopReason::non_finite_iterate;
    }
    if (tests.atol > update) {
        return StopReason::atol;
    }
    if (update < tests.rtol * scale()) {
        return StopReason::rtol;
    }
    if (stop_on_failure && update == 0) {
        return StopReason::stationary;  // every further step would repeat x
    }
    // An overflowed residual meets no bound, an infinite one included.
    if (std::isfinite(residual) && residual <= tests.residual_bound) {
        return StopReason::residual;
    }
    if (residual > tests.divergence_bound) {
        return StopReason::diverged;
    }
    if (!go_on) {
        return StopReason::stopped_by_observer;
    }
    return std::nullopt;
}

// A stop reason that leaves no usable new iterate: the solve returns the
// one its last step started from.
inline bool failed_step(StopReason reason)
{
    return reason == StopReason::factorization_failed ||
           reason == StopReason::linear_solve_failed || reason == StopReason::line_search_failed ||
           reason == StopReason::non_finite_iterate;
}

// The loop shared by both methods, on plain vectors of b's type, from x0:
// `step(x, x_new)` computes the next iterate and returns how it ended;
// `update` measures its update, after the step; `residual(x_new)` is the
// residual ||A(x_new) x_new - b||_2, or NaN where no test needs it;
// `on_step` sees each step in either of its forms (detail::observe), a
// failing step included, with the new iterate and its residual, before the
// stop tests (stop_reason). After a failed step the result holds the
// iterate that step started from, the last finite one. One instantiation
// for a vector type and an observer.
template <typename Vector, typename OnStep>
IterationResult<Vector> iterate(FunctionRef<StepStatus(const Vector&, Vector&)> step,
                                const Vector& x0, int max_itr, const StopTests& tests,
                                const OnStep& on_step, FunctionRef<double(const Vector&)> residual,
                                const StepUpdate<typename Vector::RealScalar>& update)
{
    IterationResult<Vector> result;
    result.solution = x0;
    Vector x = x0;
    Vector& x_new = result.solution;
    bool stopped = false;
    for (int i = 0; i < max_itr; ++i) {
        const StepStatus status = step(x, x_new);
        const double err = update.size(x, x_new);
        result.steps = i + 1;
        result.last_update = err;
        const double res = residual(x_new);
        const bool go_on = detail::observe(on_step, StepInfo<Vector>{i, err, x_new, res});
        const std::optional<StopReason> reason = detail::stop_reason(
            tests, status, x_new, update.recorded && update.finite, err,
            [&] { return update.scale(x_new); }, res, go_on);
        if (reason) {
            result.stopped_by = *reason;
            if (detail::failed_step(*reason)) {
                x_new = x;
            }
            stopped = true;
            break;
        }
        // No step reads x_new before it writes it, so the two trade places,
        // not entries (for a vector of dynamic size).
        x.swap(x_new);
    }
    if (!stopped && result.steps > 0) {
        x_new.swap(x);  // the last iterate, at the step limit
    }
    return result;
}

}  // namespace detail
}  // namespace nonlinear_iterations
