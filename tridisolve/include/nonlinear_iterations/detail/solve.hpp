// SPDX-License-Identifier: MIT
// The frame of every solve, silent or printing, around the shared loop:
// the checks of its options, the problem read from A's chain, the residual
// and divergence tests, Anderson acceleration, the line search and the
// relaxation.
#pragma once

#include <nonlinear_iterations/detail/anderson.hpp>
#include <nonlinear_iterations/detail/chain.hpp>
#include <nonlinear_iterations/detail/checks.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/factorization.hpp>
#include <nonlinear_iterations/detail/loop.hpp>
#include <nonlinear_iterations/detail/method.hpp>
#include <nonlinear_iterations/detail/plain_arrays.hpp>
#include <nonlinear_iterations/detail/residual.hpp>
#include <nonlinear_iterations/detail/safe_arithmetic.hpp>
#include <nonlinear_iterations/detail/step_status.hpp>
#include <nonlinear_iterations/types.hpp>

#include <Eigen/Core>

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

namespace nonlinear_iterations {
namespace detail {

// ||A(x) x - b||_2 for a finite x, as a double; NaN for any other x, for
// which A is not called. One call of A and one sparse product; A(x) is
// checked as a step checks it.
template <typename MatrixFunctor, typename Vector>
double residual_norm(const char* routine, const MatrixFunctor& A, const Vector& b, const Vector& x)
{
    if (!detail::all_finite(x)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (b.size() == 0) {
        return 0;
    }
    // Safe from underflow too: squares of entries below about 1e-162 vanish,
    // and a tiny residual must not read as 0.
    return static_cast<double>(
        detail::full_range_norm(detail::residual_at<Vector>(routine, A, b, x)));
}

// A as the steps of a solve call it, one type whether it keeps its last
// matrix or not (`keeps`, chosen at run time), so that the step compiles
// once. Keeping, the residual test evaluates A(x_new), and the next step,
// from that same x_new, gets the kept matrix instead of a second
// evaluation. Assumes, as the solves do, that A(x) depends on x alone; x is
// compared entry by entry, the sign of 0 included. The kept matrix is a
// copy where A returns a reference (A may rewrite one shared matrix), A's
// own result where it returns by value. The steps take the result as A
// gives it: a reference where A returns one (the kept matrix's, keeping),
// else a value (a copy of the kept matrix, keeping, as a step made of the
// reference before); the residual test reads the kept matrix in place
// (at). J(x) is not kept.
template <typename MatrixFunctor, typename Vector>
class KeptMatrix {
    using Result = decltype(std::declval<const MatrixFunctor&>()(std::declval<const Vector&>()));

public:
    using Matrix = std::decay_t<Result>;
    using Returned = std::conditional_t<std::is_reference<Result>::value, const Matrix&, Matrix>;

    KeptMatrix(const MatrixFunctor& A, bool keeps) : A_(A), keeps_(keeps) {}

    Returned operator()(const Vector& x) const
    {
        if (!keeps_) {
            return A_(x);
        }
        return at(x);
    }

    // The kept matrix of A(x) itself, evaluated where x is not the last
    // iterate: the residual test's, which reads it in place.
    const Matrix& at(const Vector& x) const
    {
        if (!(kept_ && same(x, x_))) {
            kept_ = false;  // until A(x) has returned
            if constexpr (std::is_reference<Result>::value) {
                matrix_ = A_(x);
            } else {
                Matrix fresh = A_(x);
                matrix_.swap(fresh);
            }
            x_ = x;
            kept_ = true;
        }
        return matrix_;
    }

private:
    static bool same(const Vector& x, const Vector& y)
    {
        if (x.size() != y.size()) {
            return false;
        }
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            if (!(x(i) == y(i) && std::signbit(x(i)) == std::signbit(y(i)))) {
                return false;
            }
        }
        return true;
    }

    const MatrixFunctor& A_;
    bool keeps_;
    // A plain member, not a std::optional: g++ 12 takes the optional's
    // sparse matrix for uninitialised (-Wmaybe-uninitialized).
    mutable Matrix matrix_;
    mutable bool kept_ = false;
    mutable Vector x_;
};

inline void check_globalization(const char* routine, const SolveOptions& options,
                                Iteration iteration)
{
    const bool backtracking = options.line_search == LineSearch::backtracking;
    if (!backtracking && options.line_search != LineSearch::none) {
        refuse(routine, "line_search must be LineSearch::none or LineSearch::backtracking");
    }
    if (!(options.relaxation > 0 && options.relaxation <= 1)) {
        refuse_value(routine, "relaxation", options.relaxation, "must be in (0, 1]");
    }
    if (options.relaxation != 1 && iteration == Iteration::newton) {
        refuse_value(routine, "relaxation", options.relaxation,
                     "must be 1: only fixed_point_solve is relaxed (newton_solve takes "
                     "LineSearch::backtracking)");
    }
    if (options.anderson_depth > 0 && (backtracking || options.relaxation != 1)) {
        refuse_value(routine, "anderson_depth", options.anderson_depth,
                     "takes neither a line search nor a relaxation");
    }
    if (!(options.divergence_tolerance >= 0)) {
        refuse_value(routine, "divergence_tolerance", options.divergence_tolerance,
                     "must be >= 0 and not NaN");
    }
}

// The options of the overloads that take the tolerances one by one, and
// of the printing drivers.
inline SolveOptions positional_options(double atol, double rtol, int max_itr)
{
    SolveOptions options;
    options.atol = atol;
    options.rtol = rtol;
    options.max_iterations = max_itr;
    return options;
}

// Checks the arguments, reads A's chain into a problem once, and runs the
// loop with the method's direction on it, from plain copies of b and x0
// (an expression such as VectorXd::Random(n) would draw anew at every
// use), with the tests of the options, and the full iterate x^ taken as it
// is, or
//   - mixed by Anderson's rule (options.anderson_depth > 0, the fixed
//     point only);
//   - moved to x + t omega delta, omega the relaxation (the fixed point
//     only) and t = 1, 1/2, ... as the line search chooses.
// The update tests then measure the full step x^ - x: neither a mixed nor
// a damped update is evidence of convergence. Where a test needs
// F(x) = A(x) x - b (the residual and divergence tests, the line search),
// the steps call A through KeptMatrix keeping, so that A is called once a
// step; elsewhere through KeptMatrix as A itself.
// The printing drivers take every step to the limit (OnFailure::carry_on).
template <typename Method, typename MatrixFunctor, typename DerivedB, typename DerivedX0,
          typename OnStep>
IterationResult<typename DerivedB::PlainObject> solve(const Method& method, const MatrixFunctor& A,
                                                      const Eigen::MatrixBase<DerivedB>& b,
                                                      const Eigen::MatrixBase<DerivedX0>& x0,
                                                      const SolveOptions& options,
                                                      const OnStep& on_step,
                                                      OnFailure on_failure = OnFailure::stop)
{
    using Vector = typename DerivedB::PlainObject;
    using Scalar = typename Vector::Scalar;
    const char* routine = method.routine;
    const Iteration iteration = Method::iteration;
    detail::check_tolerances(routine, options.atol, options.rtol);
    detail::check_residual_tolerance(routine, options.residual_tolerance);
    detail::check_anderson_depth(routine, options.anderson_depth, iteration);
    detail::check_globalization(routine, options, iteration);
    detail::check_start(routine, b, x0);
    detail::check_observer(routine, on_step);
    const Vector rhs = b;
    const Vector start = x0;
    const bool residual_on = options.residual_tolerance > 0;
    const bool divergence_on = options.divergence_tolerance > 0;
    const bool backtracking = options.line_search == LineSearch::backtracking;
    const bool keeps_A = residual_on || divergence_on || backtracking;
    const auto problem = detail::describe(A);
    const auto direction = method.direction(problem);
    const KeptMatrix<typename decltype(problem)::matrix_functor, Vector> kept(problem.A, keeps_A);
    const auto kept_problem = problem.on(kept);
    const auto F_norm = [&](const Vector& x) {
        const auto kept_A = [&kept](const Vector& v) -> const auto&
        {
            return kept.at(v);
        };
        return detail::residual_norm(routine, kept_A, rhs, x);
    };
    StopTests tests{options.atol, detail::attainable_rtol<Scalar>(options.rtol, b.size()),
                    on_failure};
    if (residual_on) {
        tests.residual_bound =
            options.residual_tolerance * static_cast<double>(detail::overflow_safe_norm(rhs));
    }
    double F_current = std::numeric_limits<double>::quiet_NaN();  // ||F(x)||, the line search's
    if (divergence_on || backtracking) {
        F_current = F_norm(start);
        tests.divergence_bound =
            divergence_on ? options.divergence_tolerance * F_current : tests.divergence_bound;
    }
    // Such as a solver kept for the whole solve.
    auto factorization = detail::make_factorization<Vector>(problem, direction.factorised(problem),
                                                            Keep::for_the_solve);
    const ProblemStep<Vector, decltype(direction), decltype(kept_problem), decltype(factorization)>
        step{routine, direction, kept_problem, factorization, rhs};
    const auto residual = [&](const Vector& x_new) {
        return residual_on || divergence_on ? F_norm(x_new)
                                            : std::numeric_limits<double>::quiet_NaN();
    };
    const int max_itr = options.max_iterations;
    // The update of the full step: measured by the loop, or recorded by the
    // step before the iterate is mixed or moved.
    StepUpdate<typename Vector::RealScalar> full;
    if (options.anderson_depth == 0 && !backtracking && options.relaxation == 1) {
        const auto plain_step = [&](const Vector& x, Vector& x_new) { return step(x, x_new); };
        return detail::iterate<Vector>(plain_step, start, max_itr, tests, on_step, residual, full);
    }
    full.recorded = true;
    Vector delta;
    const auto full_step = [&](const Vector& x, Vector& x_new, Vector* wanted) {
        const StepStatus status = step(x, x_new, wanted);
        full.update = detail::update_size(x, x_new);
        full.norm = detail::overflow_safe_norm(x_new);
        return status;
    };
    // Newton refuses Anderson (check_anderson_depth): it compiles none of it.
    if constexpr (Method::iteration == Iteration::fixed_point) {
        if (options.anderson_depth > 0) {
            // Only a finite G(x) is mixed: a failed step ends the loop as it is.
            // The mixer measures the plain step in its own first pass.
            AndersonMixer<Vector> mixer(options.anderson_depth, max_itr, rhs.size());
            const auto mixed_step = [&](const Vector& x, Vector& x_new) {
                if (const StepStatus status = step(x, x_new, nullptr);
                    status != StepStatus::solved) {
                    full.update = detail::update_size(x, x_new);
                    full.norm = detail::overflow_safe_norm(x_new);
                    full.finite = false;
                    return status;
                }
                const auto plain = mixer.mix(x, x_new);
                full.update = static_cast<double>(plain.update);
                full.norm = plain.norm;
                full.finite = plain.finite;
                return StepStatus::solved;
            };
            return detail::iterate<Vector>(mixed_step, start, max_itr, tests, on_step, residual,
                                           full);
        }
    }
    const Scalar omega = static_cast<Scalar>(options.relaxation);
    const auto damped_step = [&](const Vector& x, Vector& x_new) {
        const StepStatus status = full_step(x, x_new, &delta);
        if (status != StepStatus::solved || !detail::all_finite(x_new)) {
            return status;
        }
        // A full step that meets an update test ends the solve as it is:
        // near a solution the residual is rounding, which need not decrease.
        if (tests.atol > full.update || full.update < tests.rtol * full.norm) {
            return status;
        }
        Scalar t = omega;  // t = 1 keeps the full iterate as the step made it
        for (int halvings = 0;; ++halvings) {
            if (t != 1) {
                x_new = x + t * delta;
            }
            if (!backtracking) {
                return status;
            }
            const double F_new = F_norm(x_new);  // NaN for a non-finite trial
            if (F_new <= (1 - 1e-4 * static_cast<double>(t)) * F_current) {
                F_current = F_new;
                return status;
            }
            if (halvings == max_line_search_halvings) {
                return StepStatus::line_search_failed;
            }
            t /= 2;
        }
    };
    return detail::iterate<Vector>(damped_step, start, max_itr, tests, on_step, residual, full);
}

}  // namespace detail
}  // namespace nonlinear_iterations
