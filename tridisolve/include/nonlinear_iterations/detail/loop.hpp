// SPDX-License-Identifier: MIT
// The loop that both methods share: a step, its update, the stop tests.
#pragma once

#include <nonlinear_iterations/detail/checks.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/observe.hpp>
#include <nonlinear_iterations/detail/safe_arithmetic.hpp>
#include <nonlinear_iterations/detail/step_status.hpp>
#include <nonlinear_iterations/observer.hpp>
#include <nonlinear_iterations/types.hpp>

#include <Eigen/Core>

#include <cmath>
#include <limits>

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

struct NoObserver {
    void operator()(int, double) const {}
};

// The residual test off: no residual, which no bound accepts.
struct NoResidual {
    template <typename Vector>
    double operator()(const Vector&) const
    {
        return std::numeric_limits<double>::quiet_NaN();
    }
};

// The update that the tolerances test: ||x - x_new||_2, against the scale
// ||x_new||_2 of the relative test, taken only where the absolute test
// fails.
struct StepUpdate {
    template <typename Vector>
    double size(const Vector& x, const Vector& x_new) const
    {
        return detail::update_size(x, x_new);
    }
    template <typename Vector>
    typename Vector::RealScalar scale(const Vector& x_new) const
    {
        return detail::overflow_safe_norm(x_new);
    }
};

// The loop shared by both methods, on plain vectors of b's type, from x0.
// `step(x, x_new)` computes the next iterate and returns false, or a
// StepStatus, when its factorisation or its inner linear solve failed;
// `on_step` sees each step in either of its forms (detail::observe), a
// failing step included. The loop stops when the update drops strictly
// below atol, or strictly below rtol times its scale, or after max_itr
// steps; `update` (StepUpdate by default) measures both. The absolute test
// comes first; both comparisons are false for a NaN update, so NaN never
// converges. With `stop_on_failure` (the silent solves) it also stops at
// the first step whose factorisation or inner solve failed or whose iterate
// is not finite, and then returns the iterate that step started from, the
// last finite one; and, after the tolerances, at an update of exactly 0: x
// is then a fixed point of the step, and every further step would repeat
// it. Then `residual(x_new) <= residual_bound` ends it (a NaN residual
// never does), and last an observer that returned false. The observer is
// called before all of them, and also sees the new iterate and its
// residual.
template <typename Step, typename Vector, typename OnStep, typename Residual = NoResidual,
          typename Update = StepUpdate>
IterationResult<Vector> iterate(const Step& step, const Vector& x0, double atol, double rtol,
                                int max_itr, const OnStep& on_step, bool stop_on_failure,
                                const Residual& residual = Residual{}, double residual_bound = 0,
                                const Update& update = Update{})
{
    IterationResult<Vector> result;
    result.solution = x0;
    Vector x = x0;
    Vector& x_new = result.solution;
    for (int i = 0; i < max_itr; ++i) {
        const StepStatus status = detail::step_status(step(x, x_new));
        const double err = update.size(x, x_new);
        result.steps = i + 1;
        result.last_update = err;
        const double res = residual(x_new);
        const bool go_on = detail::observe(on_step, StepInfo<Vector>{i, err, x_new, res});
        if (stop_on_failure && status != StepStatus::solved) {
            result.stopped_by = status == StepStatus::factorization_failed
                                    ? StopReason::factorization_failed
                                    : StopReason::linear_solve_failed;
            x_new = x;
            break;
        }
        if (stop_on_failure && !x_new.allFinite()) {
            result.stopped_by = StopReason::non_finite_iterate;
            x_new = x;
            break;
        }
        if (atol > err) {
            result.stopped_by = StopReason::atol;
            break;
        }
        if (err < rtol * update.scale(x_new)) {
            result.stopped_by = StopReason::rtol;
            break;
        }
        if (stop_on_failure && err == 0) {
            result.stopped_by = StopReason::stationary;
            break;
        }
        // The tests of the update come first, then that of the residual.
        if (res <= residual_bound) {
            result.stopped_by = StopReason::residual;
            break;
        }
        if (!go_on) {
            result.stopped_by = StopReason::stopped_by_observer;
            break;
        }
        x = x_new;
    }
    return result;
}

// Checks the arguments, binds a step to A, a plain copy of b, evaluated
// once (an expression such as VectorXd::Random(n) would draw anew at every
// use), and the state that the step keeps, and runs the loop from a plain
// copy of x0.
template <typename StepFunction, typename MatrixFunctor, typename DerivedB, typename DerivedX0,
          typename OnStep>
IterationResult<typename DerivedB::PlainObject> run(const StepFunction& step_function,
                                                    const MatrixFunctor& A,
                                                    const Eigen::MatrixBase<DerivedB>& b,
                                                    const Eigen::MatrixBase<DerivedX0>& x0,
                                                    double atol, double rtol, int max_itr,
                                                    const OnStep& on_step, bool stop_on_failure)
{
    using Vector = typename DerivedB::PlainObject;
    detail::check_tolerances(step_function.routine, atol, rtol);
    detail::check_start(step_function.routine, b, x0);
    detail::check_observer(step_function.routine, on_step);
    const Vector rhs = b;
    const Vector start = x0;
    auto state = step_function.state(A, rhs);  // such as a solver kept for the whole solve
    const auto step = [&](const Vector& x, Vector& x_new) {
        return step_function(A, rhs, x, x_new, state);
    };
    return detail::iterate(step, start, atol,
                           detail::attainable_rtol<typename Vector::Scalar>(rtol, b.size()),
                           max_itr, on_step, stop_on_failure);
}

}  // namespace detail
}  // namespace nonlinear_iterations
