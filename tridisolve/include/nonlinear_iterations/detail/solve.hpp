// SPDX-License-Identifier: MIT
// The frame of the silent solves around the shared loop: the checks of
// their options, the residual test and Anderson acceleration.
#pragma once

#include <nonlinear_iterations/detail/anderson.hpp>
#include <nonlinear_iterations/detail/checks.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/loop.hpp>
#include <nonlinear_iterations/detail/safe_arithmetic.hpp>
#include <nonlinear_iterations/detail/step_status.hpp>
#include <nonlinear_iterations/types.hpp>

#include <Eigen/Core>

#include <cmath>
#include <limits>
#include <optional>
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
    if (!x.allFinite()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (b.size() == 0) {
        return 0;
    }
    const auto& M = A(x);
    detail::check_matrix(routine, M, b.size());
    const Vector r = M * x - b;
    return static_cast<double>(detail::overflow_safe_norm(r));
}

// A that keeps the matrix of its last call: the residual test evaluates
// A(x_new), and the next step, from that same x_new, gets the kept matrix
// instead of a second evaluation. Assumes, as the solves do, that A(x)
// depends on x alone; x is compared entry by entry, the sign of 0 included.
// The kept matrix is a copy, also where A returns a reference. It wraps A
// as with_solver does, so that the steps still find the solver A names and
// A's Jacobian, which it also hands on as jacobian(x). J(x) is not kept.
template <typename MatrixFunctor, typename Vector>
class KeptMatrix {
public:
    using wrapped_type = MatrixFunctor;
    using Matrix =
        std::decay_t<decltype(std::declval<const MatrixFunctor&>()(std::declval<const Vector&>()))>;

    explicit KeptMatrix(const MatrixFunctor& A) : A_(A) {}

    const Matrix& operator()(const Vector& x) const
    {
        if (!(matrix_ && same(x, x_))) {
            matrix_.reset();
            matrix_.emplace(A_(x));
            x_ = x;
        }
        return *matrix_;
    }

    /// The wrapped functor's jacobian(x), where it has one.
    template <typename X, typename W = MatrixFunctor>
    auto jacobian(const X& x) const -> decltype(std::declval<const W&>().jacobian(x))
    {
        return A_.jacobian(x);
    }

    const MatrixFunctor& wrapped() const { return A_; }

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
    mutable std::optional<Matrix> matrix_;
    mutable Vector x_;
};

// The update of the plain step G(x_k) - x_k, recorded by Anderson's step
// before it mixes, for the loop's update tests.
template <typename Real>
struct PlainUpdate {
    double update = 0;  // ||x_k - G(x_k)||_2
    Real norm = 0;      // ||G(x_k)||_2, the scale of the relative test
    template <typename Vector>
    double size(const Vector&, const Vector&) const
    {
        return update;
    }
    template <typename Vector>
    Real scale(const Vector&) const
    {
        return norm;
    }
};

// Checks the arguments and runs the loop with the step of step_function,
// from plain copies of b and x0 (see run), with the residual test where
// options.residual_tolerance > 0 and, where `accelerated` allows it and
// options.anderson_depth > 0, the step's result mixed by Anderson's rule.
// While the residual test is on, the steps call A through KeptMatrix.
template <typename StepFunction, typename MatrixFunctor, typename DerivedB, typename DerivedX0,
          typename OnStep>
IterationResult<typename DerivedB::PlainObject> solve(const StepFunction& step_function,
                                                      const MatrixFunctor& A,
                                                      const Eigen::MatrixBase<DerivedB>& b,
                                                      const Eigen::MatrixBase<DerivedX0>& x0,
                                                      const SolveOptions& options, bool accelerated,
                                                      const OnStep& on_step)
{
    using Vector = typename DerivedB::PlainObject;
    const char* routine = step_function.routine;
    detail::check_tolerances(routine, options.atol, options.rtol);
    detail::check_residual_tolerance(routine, options.residual_tolerance);
    detail::check_anderson_depth(routine, options.anderson_depth, accelerated);
    detail::check_start(routine, b, x0);
    detail::check_observer(routine, on_step);
    const Vector rhs = b;
    const Vector start = x0;
    const double rtol = detail::attainable_rtol<typename Vector::Scalar>(options.rtol, b.size());
    const bool residual_on = options.residual_tolerance > 0;
    const KeptMatrix<MatrixFunctor, Vector> kept(A);
    auto state = step_function.state(A, rhs);  // such as a solver kept for the whole solve
    const auto step = [&](const Vector& x, Vector& x_new) {
        return residual_on ? step_function(kept, rhs, x, x_new, state)
                           : step_function(A, rhs, x, x_new, state);
    };
    const auto residual = [&](const Vector& x_new) {
        return residual_on ? detail::residual_norm(routine, kept, rhs, x_new)
                           : std::numeric_limits<double>::quiet_NaN();
    };
    const double bound =
        options.residual_tolerance * static_cast<double>(detail::overflow_safe_norm(rhs));
    if (options.anderson_depth == 0) {
        return detail::iterate(step, start, options.atol, rtol, options.max_iterations, on_step,
                               true, residual, bound);
    }
    // Only a finite G(x) is mixed: a failed step ends the loop as it is.
    // The update tests measure the plain step G(x_k) - x_k, taken before
    // mixing: a mixed update can be tiny where the mixing stalls far from a
    // solution, but the plain one is small only near a fixed point of G.
    AndersonMixer<Vector> mixer(options.anderson_depth, options.max_iterations, rhs.size());
    PlainUpdate<typename Vector::RealScalar> plain;
    const auto mixed_step = [&](const Vector& x, Vector& x_new) {
        const StepStatus status = detail::step_status(step(x, x_new));
        plain.update = detail::update_size(x, x_new);
        plain.norm = detail::overflow_safe_norm(x_new);
        if (status == StepStatus::solved && x_new.allFinite()) {
            mixer.mix(x, x_new);
        }
        return status;
    };
    return detail::iterate(mixed_step, start, options.atol, rtol, options.max_iterations, on_step,
                           true, residual, bound, plain);
}

}  // namespace detail
}  // namespace nonlinear_iterations
