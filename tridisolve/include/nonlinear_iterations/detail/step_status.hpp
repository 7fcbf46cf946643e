// SPDX-License-Identifier: MIT
// How a step ended, for the loop's stop tests.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>

namespace nonlinear_iterations {
namespace detail {

enum class StepStatus { solved, factorization_failed, linear_solve_failed, line_search_failed };

// The fixed-point step and the LU frame say only whether they factorised.
inline StepStatus step_status(bool factorized)
{
    return factorized ? StepStatus::solved : StepStatus::factorization_failed;
}
inline StepStatus step_status(StepStatus status)
{
    return status;
}

}  // namespace detail
}  // namespace nonlinear_iterations
