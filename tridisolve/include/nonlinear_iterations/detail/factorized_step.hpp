// SPDX-License-Identifier: MIT
// The frame of every step that solves with a factorised matrix M(x): the
// checks of M(x), its factorisation and the solve that finishes the step,
// in the factorisation's own pass where the solver has one.
#pragma once

#include <nonlinear_iterations/detail/checks.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/factorization.hpp>
#include <nonlinear_iterations/detail/solver_traits.hpp>
#include <nonlinear_iterations/detail/sparse_lu.hpp>
#include <nonlinear_iterations/detail/step_status.hpp>

#include <Eigen/Core>

#include <type_traits>

namespace nonlinear_iterations {
namespace detail {

// The finish of a step whose result is M(x)^{-1} b alone, rescaled where
// it overflows, which a solver that solves_while_factorizing computes in
// its factorisation's pass.
struct SolveForB {};

// Whether a factorisation (anything called as (M, x, admit, use)) names a
// Solver that solves_while_factorizing, for its factorize_and_solve.
template <typename Factorization, typename = void>
struct fuses_solve_for_b : std::false_type {
};
template <typename Factorization>
struct fuses_solve_for_b<Factorization, std::void_t<typename Factorization::Solver>>
    : solves_while_factorizing<typename Factorization::Solver> {
};

// out = M(x)^{-1} b, rescaled where it overflows, through the factorisation,
// as its call with admit does.
template <typename Factorization, typename MatrixFunctor, typename DerivedX, typename Admit,
          typename DerivedB, typename DerivedOut>
bool solve_for_b(Factorization& factorization, const MatrixFunctor& M,
                 const Eigen::MatrixBase<DerivedX>& x, const Admit& admit,
                 const Eigen::MatrixBase<DerivedB>& b, Eigen::MatrixBase<DerivedOut>& out)
{
    if constexpr (fuses_solve_for_b<Factorization>::value) {
        return factorization.factorize_and_solve(M, x, admit, b, out);
    } else {
        using Vector = typename DerivedB::PlainObject;
        return factorization(M, x, admit, [&](const auto& solver) {
            out.derived() = detail::rescaling_solve<Vector>(solver, b);
        });
    }
}

// The frame of every step that solves with a factorised matrix M(x), named
// `name` ("A(x)" or "J(x)") in a refusal: M(x) checked against b's size,
// the empty system, and the factorisation of M(x), after which out =
// finish(solver), or M(x)^{-1} b for the finish SolveForB;
// StepStatus::factorization_failed when the factorisation
// failed (out is then NaN). The sizes of b, x and out are the caller's to
// check (check_step_arguments), once for a whole solve.
template <typename Factorization, typename MatrixFunctor, typename DerivedB, typename DerivedX,
          typename DerivedOut, typename Finish>
StepStatus factorized_solve(const char* routine, const char* name, Factorization& factorization,
                            const MatrixFunctor& M, const Eigen::MatrixBase<DerivedB>& b,
                            const Eigen::MatrixBase<DerivedX>& x,
                            Eigen::MatrixBase<DerivedOut>& out, const Finish& finish)
{
    // M(x) is checked against b even for an empty system, which is then not
    // factorised: SparseLU cannot take a 0 x 0 matrix.
    const auto admit = [&](const auto& matrix) {
        detail::check_matrix(routine, matrix, b.size(), name);
        return b.size() != 0;
    };
    bool factorized = false;
    if constexpr (std::is_same<Finish, SolveForB>::value) {
        factorized = detail::solve_for_b(factorization, M, x, admit, b, out);
    } else {
        const auto use = [&](const auto& solver) { out.derived() = finish(solver); };
        factorized = factorization(M, x, admit, use);
    }
    if (!factorized) {
        detail::fill_with_nan(b.size(), out);
        return StepStatus::factorization_failed;
    }
    if (b.size() == 0) {
        out.derived() = b;
    }
    return StepStatus::solved;
}

// A direction whose factorisation takes A(x).
struct FactorisesA {
    template <typename P>
    static const auto& factorised(const P& problem)
    {
        return problem.A;
    }
};

// A direction whose full step is a function of A(x)'s factorisation:
// Derived::full_step<Vector>(lu, b, x) gives x_hat, and delta = x_hat - x.
template <typename Derived>
struct FactorisedDirection : FactorisesA {
    template <typename Frame>
    StepStatus operator()(const Frame& s) const
    {
        using Vector = typename Frame::Vector;
        const auto& self = static_cast<const Derived&>(*this);
        const StepStatus status = detail::factorized_solve(
            s.routine, "A(x)", s.factorization, s.problem.A, s.b, s.x, s.x_hat,
            [&](const auto& lu) { return self.template full_step<Vector>(lu, s.b, s.x); });
        detail::full_step_delta(s.delta, s.x, s.x_hat);
        return status;
    }
};

}  // namespace detail
}  // namespace nonlinear_iterations
