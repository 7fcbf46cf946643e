// SPDX-License-Identifier: MIT
// newton_arctan from any start double (the first 8 input bytes). Properties:
// the run ends before the step limit; a finite start ends at 0 or within a
// few ulps of a root +-x0; a non-finite result comes only from a non-finite
// start, or from a step taken at a double where the rounded g' is exactly 0.
#include <nonlinear_iterations/newton_arctan.hpp>
#include "arctan_root.hpp"
#include "check.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <streambuf>

namespace nli = nonlinear_iterations;

namespace {

// Counts the lines written to it and keeps nothing.
class LineCounter : public std::streambuf {
public:
    long lines = 0;

protected:
    int overflow(int c) override
    {
        lines += c == '\n';
        return c;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const double x0 = reference::arctan_cycle_root();
    std::uint64_t bits = 0;
    std::memcpy(&bits, data, size < sizeof bits ? size : sizeof bits);
    double start;
    std::memcpy(&start, &bits, sizeof start);

    LineCounter counter;
    std::ostream out(&counter);
    const double result = nli::newton_arctan(start, out);
    CHECK(counter.lines >= 1 && counter.lines < nli::newton_arctan_max_steps);
    if (!std::isfinite(start)) {
        return 0;
    }
    if (!std::isfinite(result)) {
        // Only the step from a flat point of the rounded g overflows: replay
        // the run to the iterate before the last.
        double x = start;
        for (long k = 0; k + 1 < counter.lines; ++k) {
            x = nli::newton_arctan_step(x);
        }
        CHECK(1 - std::atan(x) * (x + x) == 0);
        return 0;
    }
    if (result != 0) {
        const double ulp = std::nextafter(x0, 2.0) - x0;
        CHECK(std::fabs(std::fabs(result) - x0) <= 4 * ulp);
    }
    return 0;
}
