// SPDX-License-Identifier: MIT
// The fixed point's direction: x_hat = A(x)^{-1} b.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/factorized_step.hpp>
#include <nonlinear_iterations/detail/step_status.hpp>

#include <Eigen/Core>

namespace nonlinear_iterations {
namespace detail {

// Passes the frame's A and b to factorized_solve, which writes s.x_hat, then takes s.delta from
// that result and returns the solve's status.
struct FixedPointDirection : FactorisesA {
    template <typename Frame>
    StepStatus operator()(const Frame& s) const
    {
        // The SolveForB tag, unlike a lambda, lets a solver that can do so solve during its
        // factorisation pass.
        const StepStatus status = detail::factorized_solve(
            s.routine, "A(x)", s.factorization, s.problem.A, s.b, s.x, s.x_hat, SolveForB{});
        // Runs after a failed factorisation too, when x_hat is already filled with NaN.
        detail::full_step_delta(s.delta, s.x, s.x_hat);
        return status;
    }
};

}  // namespace detail
}  // namespace nonlinear_iterations
