// SPDX-License-Identifier: MIT
/// \file
/// Start value of Newton's two-cycle for arctan.
///
/// Newton's method for arctan maps x to x - (1 + x^2) arctan x. It jumps
/// between x0 and -x0 exactly when x0 is a root of
///     g(x) = 2x - (1 + x^2) arctan x,   g'(x) = 1 - 2x arctan x.
/// The positive root is about 1.3917452. newton_arctan finds it by Newton's
/// method on g.
#pragma once

// The loop ends on a NaN change and the step tests for infinities, which
// -ffinite-math-only (part of -ffast-math) lets the compiler assume away.
#if defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error \
    "nonlinear_iterations needs IEEE NaN and infinity: build without -ffast-math and -ffinite-math-only"
#endif

#include <cmath>
#include <iostream>
#include <ostream>

namespace nonlinear_iterations {

/// One Newton step on g, x - g(x) / g'(x), with arctan from the C library.
///
/// Where its intermediates are finite (|x| up to about 1.3e154) this is the
/// plain expression x - ((x + x) - atan(x) (x x + 1)) / (1 - atan(x) (x + x)),
/// operation for operation. Beyond, x * x or atan(x) * (x * x + 1)
/// overflows, and the step is taken in the form
///     x - x * (2t - a (1 + t^2)) / (t - 2a),   t = 1/x, a = arctan x,
/// which is g / g' with numerator and denominator divided by x^2 and x. Its
/// quotient is about 1/2, so no intermediate exceeds |x| and the step, about
/// x / 2, is finite for every finite x. A non-finite x keeps the plain form.
inline double newton_arctan_step(double x)
{
    const double a = std::atan(x);
    const double g = (x + x) - a * (x * x + 1);
    const double dg = 1 - a * (x + x);
    if ((std::isfinite(g) && std::isfinite(dg)) || !std::isfinite(x)) {
        return x - g / dg;
    }
    const double t = 1 / x;
    return x - x * ((2 * t - a * (1 + t * t)) / (t - 2 * a));
}

/// How many of the latest iterates a new one is compared with. The rounding
/// cycles beside a root that sweeps over random starts meet alternate between
/// two neighbouring doubles; eight leaves room for longer ones.
inline constexpr int newton_arctan_history = 8;

/// The step limit of newton_arctan. No finite start needs it: far from the
/// roots each step about halves x, so even the largest double reaches a
/// root's neighbourhood in about 1030 steps, and a rounding cycle ends the
/// run on its first repeat. The limit only bounds the loop against what
/// cannot be foreseen.
inline constexpr int newton_arctan_max_steps = 2000;

/// Runs Newton's method on g from x and returns the last iterate, printing
/// `x0 = <iterate>, accuracy = <change>` on `out` for each step, with the
/// signed relative change (x_new - x) / x_new, each line ending with a flush.
///
/// The loop ends on the first step whose |change| is at most 2^-52, the
/// machine epsilon, or whose change is NaN (x_new not finite, or 0/0 at the
/// root 0). Beside a root the rounded step can also settle into a cycle of
/// neighbouring doubles whose relative change stays just above 2^-52 (from
/// 1.0 for one). The iteration is deterministic, so once an iterate repeats
/// it can never meet the tolerance: the loop ends as soon as a new iterate
/// equals one of the eight before it (the start included), so a cycle of up
/// to eight doubles ends the run one period after it is entered, however
/// long the run-in was. max_steps bounds the loop for anything else. Each
/// step costs one atan and at most eight comparisons.
inline double newton_arctan(double x, std::ostream& out = std::cout,
                            int max_steps = newton_arctan_max_steps)
{
    constexpr int history_size = nonlinear_iterations::newton_arctan_history;
    const double eps = 0x1p-52;
    double accuracy = 1.0;
    double history[history_size] = {x};  // the start and the latest iterates, as a ring
    int seen = 1;
    for (int step = 0; std::fabs(accuracy) > eps && step < max_steps; ++step) {
        const double x_new = nonlinear_iterations::newton_arctan_step(x);
        accuracy = (x_new - x) / x_new;
        x = x_new;
        out << "x0 = " << x << ", accuracy = " << accuracy << std::endl;
        const int compared = seen < history_size ? seen : history_size;
        bool repeated = false;
        for (int k = 0; k < compared; ++k) {
            repeated = repeated || history[k] == x;
        }
        if (repeated) {
            break;
        }
        history[seen % history_size] = x;
        ++seen;
    }
    return x;
}

}  // namespace nonlinear_iterations
