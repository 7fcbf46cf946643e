// SPDX-License-Identifier: MIT
// The fuzz targets' property check.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

// Aborts, which libFuzzer reports with the input, when a property fails.
#define CHECK(property)                                                                    \
    do {                                                                                   \
        if (!(property)) {                                                                 \
            std::fprintf(stderr, "property failed at line %d: %s\n", __LINE__, #property); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (false)

// SolveOptions::residual_tolerance from a choice byte: one of a table of
// sizes (0, the test off, twice), or from 128 on raw(), a double of any bit
// pattern. One that the solves must refuse (negative or NaN) is checked to
// be refused by solve(tolerance), and 0 is returned in its place.
template <typename Raw, typename Solve>
double drawn_residual_tolerance(std::uint8_t choice, const Raw& raw, const Solve& solve)
{
    static const double table[] = {0, 0, 1e-14, 1e-10, 1e-6, 1e-2, 1, 1e300};
    const double tolerance = choice >= 128 ? raw() : table[choice % 8];
    if (tolerance >= 0) {
        return tolerance;
    }
    bool refused = false;
    try {
        solve(tolerance);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    CHECK(refused);
    return 0;
}
