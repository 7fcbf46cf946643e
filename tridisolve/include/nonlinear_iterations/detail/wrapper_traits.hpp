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

template <typename F>
using inner_functor_t = typename wrapped_of<std::remove_cv_t<F>>::type;

// The outermost functor in F's chain for which Trait<functor>::value holds;
// void when none does.
template <template <typename, typename = void> class Trait, typename F>
struct find_in_chain {
    using type = std::conditional_t<Trait<F>::value, F,
                                    typename find_in_chain<Trait, inner_functor_t<F>>::type>;
};
template <template <typename, typename = void> class Trait>
struct find_in_chain<Trait, void> {
    using type = void;
};

// The functor of type Holder in A's chain.
template <typename Holder, typename F>
const Holder& find_holder(const F& A)
{
    if constexpr (std::is_same<std::remove_cv_t<F>, Holder>::value) {
        return A;
    } else {
        return detail::find_holder<Holder>(detail::wrapped(A));
    }
}

template <typename F, typename = void>
struct chooses_solver : std::false_type {
};
template <typename F>
struct chooses_solver<F, std::void_t<typename F::solver_type>> : std::true_type {
};

template <typename F>
using solver_holder_t = typename find_in_chain<chooses_solver, std::remove_cv_t<F>>::type;

template <typename Holder>
struct holder_solver {
    using type = typename Holder::solver_type;
};
template <>
struct holder_solver<void> {
    using type = void;
};

// The solver that F or a functor inside it names; void when none does.
template <typename F>
using named_solver_t = typename holder_solver<solver_holder_t<F>>::type;

// When the solver that A names analyses; every_step when A names none.
template <typename F>
Analysis analysis_of(const F& A)
{
    if constexpr (std::is_void<solver_holder_t<F>>::value) {
        return Analysis::every_step;
    } else {
        return detail::find_holder<solver_holder_t<F>>(A).analysis();
    }
}

}  // namespace detail
}  // namespace nonlinear_iterations
