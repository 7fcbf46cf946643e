// SPDX-License-Identifier: MIT
// The two methods: which direction each step takes on a problem, chosen
// once where a solve or a lone step starts, and a lone step.
#pragma once

#include <nonlinear_iterations/detail/chain.hpp>
#include <nonlinear_iterations/detail/checks.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/factorization.hpp>
#include <nonlinear_iterations/detail/fixed_point_direction.hpp>
#include <nonlinear_iterations/detail/jacobian_direction.hpp>
#include <nonlinear_iterations/detail/norm_shift_direction.hpp>
#include <nonlinear_iterations/detail/step_status.hpp>
#include <nonlinear_iterations/types.hpp>

#include <Eigen/Core>

#include <type_traits>

namespace nonlinear_iterations {
namespace detail {

// The direction that a wrapper declares (matrix_free's GMRES), else the
// caller's Jacobian, else the norm-shift step with the outer product
// formed as `product` says (which the other two do not use).
template <typename P>
auto newton_direction(const P&, OuterProduct product)
{
    if constexpr (!std::is_void<typename P::declared_direction>::value) {
        return typename P::declared_direction{};
    } else if constexpr (P::has_jacobian) {
        return JacobianDirection{};
    } else {
        return NormShiftDirection{product};
    }
}

// The two methods as a solve runs them: the routine that the caller
// called, for its refusals, and the direction on a problem.
struct FixedPointMethod {
    static constexpr Iteration iteration = Iteration::fixed_point;
    const char* routine;
    template <typename P>
    FixedPointDirection direction(const P&) const
    {
        return {};
    }
};

struct NewtonMethod {
    static constexpr Iteration iteration = Iteration::newton;
    const char* routine;
    OuterProduct product = OuterProduct::dense;
    template <typename P>
    auto direction(const P& problem) const
    {
        return detail::newton_direction(problem, product);
    }
};

// One step on its own, with a factorisation that keeps nothing.
template <typename Method, typename MatrixFunctor, typename DerivedB, typename DerivedX,
          typename DerivedOut>
StepStatus lone_step(const Method& method, const MatrixFunctor& A,
                     const Eigen::MatrixBase<DerivedB>& b, const Eigen::MatrixBase<DerivedX>& x,
                     Eigen::MatrixBase<DerivedOut>& x_new)
{
    detail::check_step_arguments(method.routine, b, x, x_new);
    const auto problem = detail::describe(A);
    const auto direction = method.direction(problem);
    auto factorization =
        detail::make_factorization<DerivedX>(problem, direction.factorised(problem), Keep::nothing);
    using Frame =
        StepFrame<decltype(problem), decltype(factorization), DerivedB, DerivedX, DerivedOut>;
    return direction(Frame{method.routine, problem, factorization, b, x, x_new, nullptr});
}

}  // namespace detail
}  // namespace nonlinear_iterations
