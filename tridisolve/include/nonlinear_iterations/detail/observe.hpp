// SPDX-License-Identifier: MIT
// The call of a solve's observer in the form it accepts, and whether it asks
// the solve to go on.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/observer.hpp>

#include <type_traits>

namespace nonlinear_iterations {
namespace detail {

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

}  // namespace detail
}  // namespace nonlinear_iterations
