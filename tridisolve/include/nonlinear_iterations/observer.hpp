// SPDX-License-Identifier: MIT
/// \file
/// What an observer of fixed_point_solve and newton_solve sees of a step.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>

namespace nonlinear_iterations {

/// One step of a silent solve, as its observer sees it.
///
/// A solve calls its observer once a step, in order from step 0, the last
/// step and a failing one included, in one of two forms, chosen at compile
/// time by what the observer can be called with:
///   - `on_step(const StepInfo<Vector>&)`, where it can be called so;
///   - else `on_step(int step, double update)`.
///
/// An observer that returns `bool` can stop the solve: `false` ends it after
/// this step with StopReason::stopped_by_observer, unless another test ended
/// it at this step, as every other test comes first. Any other return type
/// is ignored. The observer is called before the stop tests, so it also sees
/// the step that a tolerance ends the solve at.
///
/// \tparam Vector the plain vector type of b, in which the iteration runs.
template <typename Vector>
struct StepInfo {
    /// The step's number, from 0.
    int step;
    /// ||x - x_new||_2, the update size that the tolerances test; under
    /// Anderson acceleration that of the plain step, ||x - G(x)||_2.
    double update;
    /// The new iterate x_new, valid only during the call.
    const Vector& iterate;
    /// ||A(x_new) x_new - b||_2 where SolveOptions::residual_tolerance > 0
    /// and x_new is finite; NaN otherwise.
    double residual;
};

}  // namespace nonlinear_iterations
