// SPDX-License-Identifier: MIT
/// \file
/// The vocabulary of the solves: what ended an iteration, how Newton's step
/// forms its rank-one term, the settings of a solve and its result.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>

#include <cstddef>
#include <limits>
#include <locale>
#include <new>
#include <sstream>
#include <string>

/// Fixed-point and Newton iteration for nonlinear equations, with traces.
namespace nonlinear_iterations {

/// What ended an iteration.
///
/// `atol`, `rtol`, `stationary` and `residual` are convergence;
/// `iteration_limit` is the end of the budget; `factorization_failed`,
/// `linear_solve_failed`, `line_search_failed` and `non_finite_iterate` are
/// a failed step, and `diverged` a growing residual, which
/// fixed_point_solve and newton_solve report at the step where it happens;
/// `stopped_by_observer` is the caller's choice. The printing drivers
/// fixed_point_method and newton_method never stop early: they take every
/// step up to their limit, as their trace shows.
enum class StopReason {
    atol,                  ///< the update fell strictly below the absolute tolerance
    rtol,                  ///< the update fell strictly below rtol times the new iterate's norm
    iteration_limit,       ///< max_itr steps were taken (none when max_itr <= 0)
    factorization_failed,  ///< SparseLU could not factorise A(x) (or J(x)): singular, or not finite
    non_finite_iterate,    ///< the new iterate has a NaN or an infinity
    /// the update was exactly 0 and no tolerance caught it (atol = 0, and
    /// rtol = 0 or x_new = 0): x is a fixed point of the step. Silent solves
    /// only; the printing drivers run on to their limit.
    stationary,
    /// ||A(x_new) x_new - b||_2 <= residual_tolerance ||b||_2 (not strict)
    residual,
    /// the observer returned false, and no other test ended the solve there
    stopped_by_observer,
    /// matrix_free's step only: GMRES did not bring the residual of the
    /// linear system below its tolerance, or gave a non-finite step. Tested
    /// right after factorization_failed. New reasons are added at the end
    /// of the enumeration, so that the values before them keep their
    /// numbers.
    linear_solve_failed,
    /// LineSearch::backtracking found no step length, within its halvings,
    /// that decreased ||A(x) x - b||_2 enough: the direction does not
    /// descend, or the start is too poor for it. Tested with the failed steps.
    line_search_failed,
    /// ||A(x_new) x_new - b||_2 > divergence_tolerance ||A(x0) x0 - b||_2
    diverged
};

/// When a solver named by with_solver analyses the sparsity pattern of A(x).
enum class Analysis {
    /// At every step, with a fresh solver object: nothing is kept between
    /// steps, as on the default path.
    every_step,
    /// Once a solve. fixed_point_solve, newton_solve, fixed_point_method and
    /// newton_method keep one solver object for the whole solve: it analyses
    /// A(x)'s pattern at the first step and only factorises after that,
    /// unless the pattern (size, outer and inner index arrays, compared in
    /// O(nnz)) differs from the one it analysed; then it analyses again.
    /// TridiagonalSolver, which has nothing to analyse, is not compared. A
    /// single fixed_point_step or newton_step has nothing to keep and does
    /// what every_step does.
    once
};

/// The name of a stop reason, as spelt in the enumeration: "atol", "rtol",
/// "iteration_limit", "factorization_failed", "non_finite_iterate",
/// "stationary", "residual", "stopped_by_observer", "linear_solve_failed",
/// "line_search_failed" or "diverged".
inline std::string to_string(StopReason reason)
{
    switch (reason) {
        case StopReason::atol:
            return "atol";
        case StopReason::rtol:
            return "rtol";
        case StopReason::iteration_limit:
            return "iteration_limit";
        case StopReason::factorization_failed:
            return "factorization_failed";
        case StopReason::non_finite_iterate:
            return "non_finite_iterate";
        case StopReason::stationary:
            return "stationary";
        case StopReason::residual:
            return "residual";
        case StopReason::stopped_by_observer:
            return "stopped_by_observer";
        case StopReason::linear_solve_failed:
            return "linear_solve_failed";
        case StopReason::line_search_failed:
            return "line_search_failed";
        case StopReason::diverged:
            return "diverged";
    }
    return "unknown";
}

/// How Newton's step forms the rank-one term x x^T of its Jacobian.
enum class OuterProduct {
    /// As a dense n x n matrix times a vector: O(n^2) time and memory a
    /// step. The programs' step, reproduced bit for bit.
    dense,
    /// Never formed: the step is J^{-1} (b + ||x|| x) by Sherman-Morrison
    /// with the unit vector x / ||x||, O(n) beyond the factorisation of A(x).
    /// The choice for large n.
    implicit
};

/// Thrown by Newton's step with OuterProduct::dense when its n x n product
/// x x^T, n^2 sizeof(Scalar) bytes, cannot be allocated. what() gives the
/// bytes and names OuterProduct::implicit, which takes the same step in O(n)
/// memory. A std::bad_alloc, so code that handles one handles this too.
class DenseProductAllocationError : public std::bad_alloc {
public:
    /// The error for a product of n x n entries of `scalar_bytes` each.
    NONLINEAR_ITERATIONS_COLD DenseProductAllocationError(long long n, std::size_t scalar_bytes)
    {
        std::ostringstream text;
        text.imbue(std::locale::classic());
        text.precision(3);
        text << "nonlinear_iterations: Newton's step with OuterProduct::dense could not "
                "allocate the n x n outer product x x^T for n = "
             << n << ": " << static_cast<long double>(n) * n * scalar_bytes
             << " bytes; OuterProduct::implicit takes the step in O(n) memory";
        what_ = text.str();
    }
    /// The message.
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string what_;
};

/// How a step's length is chosen along its direction (SolveOptions::line_search).
enum class LineSearch {
    /// The full step, as the method gives it.
    none,
    /// Step lengths t = 1, 1/2, 1/4, ... until ||F(x + t d)||_2 <=
    /// (1 - 1e-4 t) ||F(x)||_2, F(x) = A(x) x - b, at most
    /// max_line_search_halvings halvings; else the solve ends with
    /// StopReason::line_search_failed.
    backtracking
};

/// The halvings that LineSearch::backtracking tries past t = 1: the
/// shortest step it takes is 2^-20 (about 1e-6) of the full one.
constexpr int max_line_search_halvings = 20;

/// The settings of fixed_point_solve and newton_solve, with the programs'
/// values as defaults. Set the fields by name:
///
///     nonlinear_iterations::SolveOptions options;
///     options.rtol = 1e-9;
///
/// (or with C++20's designated initialisers); a braced list is positional
/// and would swap the tolerances silently.
struct SolveOptions {
    /// Stop when the update ||x - x_new||_2 is strictly below atol (>= 0).
    double atol = 1e-13;
    /// Else stop when the update is strictly below rtol ||x_new||_2 (>= 0).
    double rtol = 1e-11;
    /// At most this many steps; none when it is <= 0.
    int max_iterations = 100;
    /// Newton's step only: how it forms x x^T.
    OuterProduct outer_product = OuterProduct::dense;
    /// fixed_point_solve only: Anderson acceleration mixing the last
    /// anderson_depth + 1 iterates and their images; 0 (the default) is the
    /// plain iteration, bit for bit. Must be >= 0, and 0 for newton_solve.
    /// See fixed_point_solve for the rule and its O(anderson_depth n) memory.
    int anderson_depth = 0;
    /// When > 0, also stop once ||A(x_new) x_new - b||_2 <= residual_tolerance
    /// ||b||_2, tested after the update tests; 0 (the default) is off. While
    /// on, a step costs one sparse product more; the A(x_new) it needs is
    /// kept for the next step, so A is called once more a solve, not a step.
    /// Must be >= 0 and not NaN.
    double residual_tolerance = 0;
    /// How the step length is chosen; LineSearch::none (the default) is the
    /// full step, bit for bit. Not with anderson_depth > 0.
    LineSearch line_search = LineSearch::none;
    /// fixed_point_solve only: the relaxation omega in (0, 1], the step
    /// x + omega (A(x)^{-1} b - x); 1 (the default) is the plain step, bit
    /// for bit. Not with anderson_depth > 0.
    double relaxation = 1;
    /// When > 0, end the solve with StopReason::diverged once
    /// ||A(x_new) x_new - b||_2 > divergence_tolerance ||A(x0) x0 - b||_2;
    /// 0 (the default) is off and computes nothing. Must be >= 0 and not NaN.
    double divergence_tolerance = 0;
};

/// What fixed_point_solve and newton_solve return.
///
/// \tparam Vector the plain vector type of b, in which the iteration ran.
template <typename Vector>
struct IterationResult {
    /// The last iterate, x_new of the last step; the start (b, or x0 where
    /// one is given) when no step was taken. After a failed step
    /// (factorization_failed, linear_solve_failed, non_finite_iterate), the
    /// iterate that step started from: the last finite one, unless the
    /// start itself was not finite.
    Vector solution;
    /// How many steps were taken. The trace numbers them from 0, so its
    /// convergence line names steps - 1.
    int steps = 0;
    /// The test that ended the loop.
    StopReason stopped_by = StopReason::iteration_limit;
    /// ||x - x_new||_2 of the last step, the update size (not the residual),
    /// the failed step's included; under Anderson acceleration that of the
    /// plain step, ||x - G(x)||_2. NaN when no step was taken.
    double last_update = std::numeric_limits<double>::quiet_NaN();

    /// True exactly when the loop ended at a solution: a tolerance (atol,
    /// rtol or residual) or an exact fixed point (stationary).
    bool converged() const
    {
        return stopped_by == StopReason::atol || stopped_by == StopReason::rtol ||
               stopped_by == StopReason::stationary || stopped_by == StopReason::residual;
    }
};

}  // namespace nonlinear_iterations
