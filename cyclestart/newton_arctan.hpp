// Start value of Newton's two-cycle for arctan.
//
// Newton's method for arctan maps x to x - (1 + x^2) arctan x. It jumps
// between x0 and -x0 exactly when x0 is a root of
//     g(x) = 2x - (1 + x^2) arctan x,   g'(x) = 1 - 2x arctan x.
// The positive root is about 1.3917452. newton_arctan finds it by Newton's
// method on g.
#pragma once

#include <cmath>
#include <iostream>
#include <ostream>

// Enough for the slowest finite start, with room to spare. Far from the root
// a Newton step on g roughly halves x. Up to |x| of about 1e154 the products
// in the step stay finite and the iteration needs at most about 520 steps;
// beyond, (1 + x^2) arctan x overflows, the step is infinite or NaN, and the
// loop ends on its first step.
inline constexpr int newton_arctan_max_steps = 1000;

// Runs Newton's method on g from x and returns the last iterate, printing
// each iterate with its signed relative change (x_new - x) / x_new.
//
// The loop ends on the first step whose |change| is at most 2^-52, the
// machine epsilon, or whose change is NaN (x_new not finite, or 0/0 at the
// root 0). Near the root the rounded step can also settle into a cycle of
// neighbouring doubles whose relative change stays just above 2^-52 (from 1.0
// for one); the iteration is deterministic, so once an iterate repeats it can
// never meet the tolerance, and the loop ends on the repeat. Repeats are found
// with Brent's cycle detection, which keeps one saved iterate and moves it at
// power-of-two step counts, so a cycle of any length is caught within a few
// of its periods. max_steps bounds the loop for anything else.
inline double newton_arctan(double x, std::ostream& out = std::cout,
                            int max_steps = newton_arctan_max_steps)
{
    const double eps = 0x1p-52;
    double accuracy = 1.0;
    double saved = x;  // Brent: compared with every later iterate
    int power = 1;     // steps before `saved` next moves
    int since_saved = 0;
    for (int step = 0; std::fabs(accuracy) > eps && step < max_steps; ++step) {
        const double x_new =
            x - ((x + x) - std::atan(x) * (x * x + 1)) / (1 - std::atan(x) * (x + x));
        accuracy = (x_new - x) / x_new;
        x = x_new;
        out << "x0 = " << x << ", accuracy = " << accuracy << std::endl;
        if (x == saved) {
            break;
        }
        if (++since_saved == power) {
            saved = x;
            power *= 2;
            since_saved = 0;
        }
    }
    return x;
}
