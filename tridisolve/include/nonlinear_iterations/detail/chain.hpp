// SPDX-License-Identifier: MIT
// A chain of wrapped matrix functors, read once into the flat description
// of a problem that the steps take. A wrapper names what it wraps as
// `wrapped_type` and hands it out by `wrapped()`; std::reference_wrapper
// counts as one. What a wrapper chooses it declares beside itself:
//   - `solver_type` and `analysis()`: the solver (with_solver);
//   - `jacobian_type` and `jacobian_functor()`: J (with_jacobian);
//   - `direction_type`: the Newton direction it takes (matrix_free).
// The outermost choice of each kind counts, so the order of the wrappers
// does not. The steps call the innermost functor, the one that wraps
// nothing: a wrapper is called as what it wraps.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/types.hpp>

#include <functional>
#include <type_traits>
#include <utility>

namespace nonlinear_iterations {
namespace detail {

// T itself, or what a std::reference_wrapper<T> refers to.
template <typename T>
struct unwrapped {
    using type = T;
    static const T& get(const T& t) { return t; }
};
template <typename T>
struct unwrapped<std::reference_wrapper<T>> {
    using type = std::remove_cv_t<T>;
    static const T& get(const std::reference_wrapper<T>& t) { return t.get(); }
};

template <typename F, typename = void>
struct is_wrapper : std::false_type {
};
template <typename F>
struct is_wrapper<F, std::void_t<typename F::wrapped_type>> : std::true_type {
};
template <typename F>
struct is_wrapper<std::reference_wrapper<F>, void> : std::true_type {
};

template <typename F>
const auto& wrapped(const F& A)
{
    return A.wrapped();
}
template <typename F>
const F& wrapped(const std::reference_wrapper<F>& A)
{
    return A.get();
}

template <typename F, typename = void>
struct chooses_solver : std::false_type {
};
template <typename F>
struct chooses_solver<F, std::void_t<typename F::solver_type>> : std::true_type {
};

template <typename F, typename = void>
struct declares_jacobian : std::false_type {
};
template <typename F>
struct declares_jacobian<F, std::void_t<typename F::jacobian_type>> : std::true_type {
};

template <typename F, typename = void>
struct declares_direction : std::false_type {
};
template <typename F>
struct declares_direction<F, std::void_t<typename F::direction_type>> : std::true_type {
};

// No Jacobian in the chain.
struct NoJacobian {};

// The problem as the steps see it: the matrix functor A that they call,
// the caller's Jacobian J (NoJacobian when there is none), the solver that
// the chain names (void: SparseLU under COLAMD, analysed every step), its
// analysis, and the Newton direction that a wrapper declares (void: the
// one that A and J give, chosen in method.hpp).
template <typename MatrixFunctor, typename JacobianFunctor, typename Solver, typename Direction>
struct Problem {
    using matrix_functor = MatrixFunctor;
    using jacobian_functor = JacobianFunctor;
    using solver = Solver;
    using declared_direction = Direction;
    static constexpr bool has_jacobian = !std::is_same<JacobianFunctor, NoJacobian>::value;

    const MatrixFunctor& A;
    const JacobianFunctor* J;  // null without a Jacobian
    Analysis analysis;

    // The same problem on another A, such as one that keeps its last matrix.
    template <typename Other>
    Problem<Other, JacobianFunctor, Solver, Direction> on(const Other& other) const
    {
        return {other, J, analysis};
    }
};

// What link F chooses, looked up only where it chooses it.
template <typename F>
struct solver_of_link {
    using type = typename F::solver_type;
};
template <typename F>
struct jacobian_of_link {
    using type = std::remove_cv_t<typename F::jacobian_type>;
};
template <typename F>
struct direction_of_link {
    using type = typename F::direction_type;
};

// Outer, what the outer links chose, unless this link makes the choice.
template <typename Outer, typename Link, bool chooses>
struct choice_after {
    using type = Outer;
};
template <typename Outer, typename Link>
struct choice_after<Outer, Link, true> {
    using type = typename Link::type;
};

// Reads `link` and the links inside it; J, Solver and Direction are what
// the outer links chose (NoJacobian, void and void where none did), and
// `jacobian` and `analysis` theirs.
template <typename J, typename Solver, typename Direction, typename F>
auto read_chain(const F& link, const J* jacobian, Analysis analysis)
{
    constexpr bool names_jacobian =
        std::is_same<J, NoJacobian>::value && declares_jacobian<F>::value;
    constexpr bool names_solver = std::is_void<Solver>::value && chooses_solver<F>::value;
    constexpr bool names_direction = std::is_void<Direction>::value && declares_direction<F>::value;
    using NextJ = typename choice_after<J, jacobian_of_link<F>, names_jacobian>::type;
    using NextSolver = typename choice_after<Solver, solver_of_link<F>, names_solver>::type;
    using NextDirection =
        typename choice_after<Direction, direction_of_link<F>, names_direction>::type;
    const NextJ* next_jacobian = nullptr;
    if constexpr (names_jacobian) {
        next_jacobian = &link.jacobian_functor();
    } else {
        next_jacobian = jacobian;
    }
    if constexpr (names_solver) {
        analysis = link.analysis();
    }
    if constexpr (is_wrapper<F>::value) {
        return detail::read_chain<NextJ, NextSolver, NextDirection>(detail::wrapped(link),
                                                                    next_jacobian, analysis);
    } else {
        return Problem<F, NextJ, NextSolver, NextDirection>{link, next_jacobian, analysis};
    }
}

// The problem that A and its wrappers describe.
template <typename F>
auto describe(const F& A)
{
    return detail::read_chain<NoJacobian, void, void>(A, static_cast<const NoJacobian*>(nullptr),
                                                      Analysis::every_step);
}

template <typename F>
using problem_t = decltype(detail::describe(std::declval<const F&>()));

}  // namespace detail
}  // namespace nonlinear_iterations
