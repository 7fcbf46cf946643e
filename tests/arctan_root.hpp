// SPDX-License-Identifier: MIT
// An independent value of the two-cycle start x0, the positive root of
// g(x) = 2x - (1 + x^2) arctan x, for the tests and the fuzz target.
#pragma once

#include <cmath>

namespace reference {

// Bisection in extended precision, where rounding cannot hide the sign of g
// near the root.
inline double arctan_cycle_root()
{
    long double lo = 1.0L, hi = 2.0L;  // g(1) > 0 > g(2)
    for (int k = 0; k < 200; ++k) {
        const long double mid = 0.5L * (lo + hi);
        const long double g = 2 * mid - (1 + mid * mid) * std::atan(mid);
        (g > 0 ? lo : hi) = mid;
    }
    return static_cast<double>(lo);
}

}  // namespace reference
