// SPDX-License-Identifier: MIT
// How a step ended, and what every direction of a step works on.
//
// A direction is a type with
//   - factorised(problem): the functor whose matrix its factorisation
//     takes, A or J, which fixes the factorisation's type;
//   - operator()(frame), frame a StepFrame: writes the full-step iterate
//     x_hat as the step computes it, and the direction delta = x_hat - x
//     into *frame.delta where that is not null (a line search or a
//     relaxation asks for it), and returns a StepStatus.
// The directions: fixed_point_direction.hpp, norm_shift_direction.hpp,
// jacobian_direction.hpp and matrix_free_direction.hpp; the Newton one is
// chosen in method.hpp.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>

#include <Eigen/Core>

namespace nonlinear_iterations {
namespace detail {

enum class StepStatus { solved, factorization_failed, linear_solve_failed, line_search_failed };

// What one step works on: the routine that the caller called, for its
// refusals; the problem; the factorisation that the solve keeps (or a lone
// step's); b and x; the full-step iterate x_hat; and delta, null where
// nothing asks for it. The sizes of b, x and x_hat are checked before, once
// (check_step_arguments for a lone step; a solve's vectors are its own).
template <typename P, typename Factorization, typename DerivedB, typename DerivedX,
          typename DerivedOut>
struct StepFrame {
    using Problem = P;
    using Vector = typename DerivedB::PlainObject;
    const char* routine;
    const P& problem;
    Factorization& factorization;
    const Eigen::MatrixBase<DerivedB>& b;
    const Eigen::MatrixBase<DerivedX>& x;
    Eigen::MatrixBase<DerivedOut>& x_hat;
    Vector* delta;
};

// delta = x_hat - x, for the directions that compute x_hat itself.
template <typename Vector, typename DerivedX, typename DerivedOut>
void full_step_delta(Vector* delta, const Eigen::MatrixBase<DerivedX>& x,
                     const Eigen::MatrixBase<DerivedOut>& x_hat)
{
    if (delta != nullptr) {
        *delta = x_hat - x;
    }
}

}  // namespace detail
}  // namespace nonlinear_iterations
