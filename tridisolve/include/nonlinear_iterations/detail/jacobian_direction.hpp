// SPDX-License-Identifier: MIT
// Newton's direction with the caller's Jacobian: J(x) delta = -F(x),
// x_hat = x + delta, with J(x) factorised as A(x) is in the other steps, by
// the solver that the problem names.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/factorized_step.hpp>
#include <nonlinear_iterations/detail/residual.hpp>
#include <nonlinear_iterations/detail/sparse_lu.hpp>
#include <nonlinear_iterations/detail/step_status.hpp>

#include <Eigen/Core>

namespace nonlinear_iterations {
namespace detail {

struct JacobianDirection {
    template <typename P>
    static const auto& factorised(const P& problem)
    {
        return *problem.J;
    }

    // A(x) is called before J(x).
    template <typename Frame>
    StepStatus operator()(const Frame& s) const
    {
        using Vector = typename Frame::Vector;
        // d in a dynamic vector whatever b's kind: for a fixed-size one,
        // g++ 12 at -O3 takes the negated solve for uninitialised.
        using Dynamic = Eigen::Matrix<typename Vector::Scalar, Eigen::Dynamic, 1>;
        const Vector F = detail::residual_at<Vector>(s.routine, s.problem.A, s.b, s.x);
        // J d = F, delta = -d: a solve is odd in its right-hand side, so
        // this is the solve of -F bit for bit.
        const auto finish = [&](const auto& lu) {
            const Dynamic d = detail::rescaling_solve<Dynamic>(lu, F);
            if (s.delta != nullptr) {
                *s.delta = -d;
            }
            const Vector result = s.x - d;
            return result;
        };
        return detail::factorized_solve(s.routine, "J(x)", s.factorization, *s.problem.J, s.b, s.x,
                                        s.x_hat, finish);
    }
};

}  // namespace detail
}  // namespace nonlinear_iterations
