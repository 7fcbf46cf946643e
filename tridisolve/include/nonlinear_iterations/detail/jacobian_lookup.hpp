// SPDX-License-Identifier: MIT
// What Newton's step finds in a chain of wrapped matrix functors (see
// wrapper_traits.hpp): a caller's Jacobian, and a wrapper that takes the
// step itself (matrix_free). A wrapper with a Jacobian names its functor's
// type as `jacobian_type`; one that takes the step says so by
// `takes_newton_step`. Each is looked up through the whole chain, outermost
// first, so that the order in which the caller nests the wrappers does not
// matter.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/wrapper_traits.hpp>

#include <type_traits>
#include <utility>

namespace nonlinear_iterations {
namespace detail {

template <typename F, typename = void>
struct declares_jacobian : std::false_type {
};
template <typename F>
struct declares_jacobian<F, std::void_t<typename F::jacobian_type>> : std::true_type {
};

template <typename F, typename = void>
struct declares_newton_step : std::false_type {
};
template <typename F>
struct declares_newton_step<F, std::enable_if_t<F::takes_newton_step>> : std::true_type {
};

template <typename F>
using jacobian_holder_t = typename find_in_chain<declares_jacobian, std::remove_cv_t<F>>::type;
template <typename F>
using newton_step_holder_t =
    typename find_in_chain<declares_newton_step, std::remove_cv_t<F>>::type;

template <typename F>
constexpr bool has_jacobian = !std::is_void<jacobian_holder_t<F>>::value;
template <typename F>
constexpr bool has_newton_step = !std::is_void<newton_step_holder_t<F>>::value;

// The caller's Jacobian functor in A's chain.
template <typename F>
const auto& jacobian_functor_of(const F& A)
{
    return detail::find_holder<jacobian_holder_t<F>>(A).jacobian_functor();
}

// The type that J(x) returns for an iterate of type X when A's chain has a
// Jacobian J callable as const with it; void otherwise.
template <typename F, typename X, typename = void>
struct jacobian_result {
    using type = void;
};
template <typename F, typename X>
struct jacobian_result<F, X,
                       std::void_t<decltype(detail::jacobian_functor_of(std::declval<const F&>())(
                           std::declval<const X&>()))>> {
    using type = std::decay_t<decltype(detail::jacobian_functor_of(std::declval<const F&>())(
        std::declval<const X&>()))>;
};

}  // namespace detail
}  // namespace nonlinear_iterations
