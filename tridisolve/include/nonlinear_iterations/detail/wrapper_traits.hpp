// SPDX-License-Identifier: MIT
// What a matrix functor's wrappers choose, looked up through any chain of
// them. A wrapper names what it wraps as `wrapped_type` and hands it out by
// `wrapped()`; one that chooses the solver also has `solver_type` and
// `analysis()`. std::reference_wrapper counts as a wrapper of what it
// refers to. The outermost choice wins; a functor that nothing wraps takes
// the default.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/solver_choice.hpp>

#include <functional>
#include <type_traits>

namespace nonlinear_iterations {
namespace detail {

// What F wraps; void when it wraps nothing.
template <typename F, typename = void>
struct wrapped_of {
    using type = void;
};
template <typename F>
struct wrapped_of<F, std::void_t<typename F::wrapped_type>> {
    using type = std::remove_cv_t<typename F::wrapped_type>;
};
template <typename F>
struct wrapped_of<std::reference_wrapper<F>, void> {
    using type = std::remove_cv_t<F>;
};

template <typename F>
const typename wrapped_of<F>::type& wrapped(const F& A)
{
    return A.wrapped();
}
template <typename F>
const F& wrapped(const std::reference_wrapper<F>& A)
{
    return A.get();
}

// The solver that F or a functor inside it names; void when none does.
template <typename F, typename = void>
struct named_solver {
    using type = typename named_solver<typename wrapped_of<F>::type>::type;
};
template <>
struct named_solver<void, void> {
    using type = void;
};
template <typename F>
struct named_solver<F, std::void_t<typename F::solver_type>> {
    using type = typename F::solver_type;
};

template <typename F>
using named_solver_t = typename named_solver<std::remove_cv_t<F>>::type;

template <typename F, typename = void>
struct chooses_solver : std::false_type {
};
template <typename F>
struct chooses_solver<F, std::void_t<typename F::solver_type>> : std::true_type {
};

// When the solver that A names analyses; every_step when A names none.
template <typename F>
Analysis analysis_of(const F& A)
{
    if constexpr (chooses_solver<F>::value) {
        return A.analysis();
    } else if constexpr (!std::is_void<typename wrapped_of<F>::type>::value) {
        return detail::analysis_of(detail::wrapped(A));
    } else {
        return Analysis::every_step;
    }
}

}  // namespace detail
}  // namespace nonlinear_iterations
