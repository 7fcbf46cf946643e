// SPDX-License-Identifier: MIT
/// \file
/// The printing drivers: fixed_point_method and newton_method, which print
/// a line per step, the line of the test that ended the loop and the
/// solution.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/loop.hpp>
#include <nonlinear_iterations/detail/method.hpp>
#include <nonlinear_iterations/detail/requirements.hpp>
#include <nonlinear_iterations/detail/safe_arithmetic.hpp>
#include <nonlinear_iterations/detail/solve.hpp>
#include <nonlinear_iterations/types.hpp>

#include <Eigen/Core>

#include <iostream>
#include <ostream>

namespace nonlinear_iterations {
namespace detail {

// The printing drivers: the solve from b with the trace, a line per step, the
// line of the test that ended the loop (none at the iteration limit), an
// empty line, `label` and the last iterate, one entry per line. They take
// every step up to max_itr, failed solves included.
template <typename Method, typename MatrixFunctor, typename DerivedB>
void run_and_print(const Method& method, const MatrixFunctor& A,
                   const Eigen::MatrixBase<DerivedB>& b, double atol, double rtol, int max_itr,
                   const char* label, std::ostream& out)
{
    const auto print_step = [&out](int i, double err) {
        out << "[Step " << i << "] Error: " << err << std::endl;
    };
    const auto result =
        detail::solve(method, A, b, b, detail::positional_options(atol, rtol, max_itr), print_step,
                      detail::OnFailure::carry_on);
    const int last = result.steps - 1;
    const double err = result.last_update;
    if (result.stopped_by == StopReason::atol) {
        out << "[CONVERGED] in " << last << " it. due to atol. err = " << err << " < " << atol
            << "." << std::endl;
    } else if (result.stopped_by == StopReason::rtol) {
        out << "[CONVERGED] in " << last << " it. due to rtol. err = " << err << " < "
            << detail::overflow_safe_norm(result.solution) *
                   detail::attainable_rtol<typename DerivedB::Scalar>(rtol, b.size())
            << "." << std::endl;
    }
    out << std::endl << label << std::endl << result.solution << std::endl;
}

}  // namespace detail

/// fixed_point_solve from b with its trace on `out`.
///
/// Prints, each line ending with a flush:
///   - `[Step i] Error: err` for each step i = 0, 1, ..., err = ||x - x_new||_2;
///   - `[CONVERGED] in i it. due to atol. err = err < atol.` when the
///     absolute test ended the loop, or the same with `rtol` and the bound
///     rtol ||x_new||_2 for the relative test; nothing at the limit;
///   - an empty line, `x^*_fix = ` and the last iterate, one entry per line,
///     right-aligned (Eigen's default vector output).
///
/// Numbers appear in the stream's format, 6 significant digits by default.
/// A failed solve does not end the trace early: its steps print NaN up to
/// the limit.
///
/// \throws std::invalid_argument as fixed_point_solve does.
template <typename MatrixFunctor, typename DerivedB>
void fixed_point_method(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b, double atol,
                        double rtol, int max_itr, std::ostream& out = std::cout)
{
    static_assert(detail::check_solve_types<MatrixFunctor, DerivedB>::met, "");
    detail::run_and_print(detail::FixedPointMethod{"fixed_point_method"}, A, b, atol, rtol, max_itr,
                          "x^*_fix = ", out);
}

/// newton_solve from b with the dense outer product and its trace on `out`,
/// in the format of fixed_point_method, the solution labelled `x^*_newt = `.
template <typename MatrixFunctor, typename DerivedB>
void newton_method(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedB>& b, double atol,
                   double rtol, int max_itr, std::ostream& out = std::cout)
{
    static_assert(detail::check_solve_types<MatrixFunctor, DerivedB>::met, "");
    static_assert(
        detail::JacobianRequirements<MatrixFunctor, DerivedB, typename DerivedB::PlainObject>::met,
        "");
    detail::run_and_print(detail::NewtonMethod{"newton_method"}, A, b, atol, rtol, max_itr,
                          "x^*_newt = ", out);
}

}  // namespace nonlinear_iterations
