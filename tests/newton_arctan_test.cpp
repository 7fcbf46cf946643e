// SPDX-License-Identifier: MIT
#include <nonlinear_iterations/newton_arctan.hpp>
#include "arctan_root.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

struct Trace {
    double result;
    std::vector<double> iterates;
    std::vector<double> changes;
    std::string last_line;
};

Trace trace_from(double start, int max_steps = nli::newton_arctan_max_steps)
{
    std::ostringstream out;
    Trace t{nli::newton_arctan(start, out, max_steps), {}, {}, {}};
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
        const auto comma = line.find(", accuracy = ");
        EXPECT_EQ(line.rfind("x0 = ", 0), 0u) << line;
        EXPECT_NE(comma, std::string::npos) << line;
        t.iterates.push_back(std::strtod(line.substr(5, comma - 5).c_str(), nullptr));
        t.changes.push_back(std::strtod(line.substr(comma + 13).c_str(), nullptr));
        t.last_line = line;
    }
    return t;
}

double ulps_apart(double a, double b)
{
    return std::fabs(a - b) / (std::nextafter(std::fabs(b), HUGE_VAL) - std::fabs(b));
}

const double eps = std::numeric_limits<double>::epsilon();

TEST(NewtonArctan, StartAtTheRootZeroStopsOnANaNChange)
{
    const Trace t = trace_from(0.0);
    ASSERT_EQ(t.changes.size(), 1u);
    EXPECT_TRUE(std::isnan(t.changes[0]));
    EXPECT_EQ(t.result, 0.0);
}

TEST(NewtonArctan, FromTwoApproachesTheRootFromAboveAndStopsAtEpsilon)
{
    const Trace t = trace_from(2.0);
    ASSERT_GE(t.changes.size(), 2u);
    // g is concave and decreasing beyond the root: every step moves down.
    for (size_t k = 0; k + 1 < t.changes.size(); ++k) {
        EXPECT_LT(t.changes[k], 0.0) << k;
        EXPECT_GT(std::fabs(t.changes[k]), eps) << k;  // the loop went on
    }
    EXPECT_LE(std::fabs(t.changes.back()), eps);
    // The change is measured against the new iterate; the printed iterates
    // carry 6 digits, enough to check the large early changes.
    double previous = 2.0;
    for (size_t k = 0; k < t.iterates.size(); ++k) {
        EXPECT_LE(t.iterates[k], previous);
        if (std::fabs(t.changes[k]) > 1e-2) {
            const double change = (t.iterates[k] - previous) / t.iterates[k];
            EXPECT_NEAR(t.changes[k], change, 1e-3 * std::fabs(change)) << k;
        }
        previous = t.iterates[k];
    }
    EXPECT_LE(ulps_apart(t.result, reference::arctan_cycle_root()), 2.0);
}

TEST(NewtonArctan, ResultStartsATwoCycleOfNewtonForArctan)
{
    std::ostringstream quiet;
    const double x0 = nli::newton_arctan(2.0, quiet);
    const double next = x0 - (1 + x0 * x0) * std::atan(x0);
    EXPECT_LE(ulps_apart(next, -x0), 8.0);
    const double back = next - (1 + next * next) * std::atan(next);
    EXPECT_LE(ulps_apart(back, x0), 16.0);
}

// From 1.0 the rounded iteration ends up alternating between two doubles
// beside the root with a relative change of about 3.2e-16 > 2^-52, so the
// tolerance alone would never end it.
TEST(NewtonArctan, RoundingCycleNearTheRootEndsAtTheRoot)
{
    const Trace t = trace_from(1.0);
    EXPECT_LT(t.changes.size(), 20u);
    EXPECT_GT(std::fabs(t.changes.back()), eps);
    EXPECT_LE(ulps_apart(t.result, reference::arctan_cycle_root()), 4.0);
}

TEST(NewtonArctan, SlowStartIsNotCutOff)
{
    // About 330 halvings bring 1e100 down to the root's neighbourhood.
    const Trace t = trace_from(1e100);
    EXPECT_GT(t.changes.size(), 300u);
    EXPECT_LE(ulps_apart(t.result, reference::arctan_cycle_root()), 4.0);
}

TEST(NewtonArctan, StepLimitBoundsTheLoop)
{
    const Trace t = trace_from(1e100, 10);
    EXPECT_EQ(t.changes.size(), 10u);
    EXPECT_NEAR(t.result / 1e100, std::ldexp(1.0, -10), 1e-4);
}

struct OddStart {
    const char* name;
    double start;
    double expected;                  // a root of g, or the non-finite result
    double ulps = 4.0;                // how far a finite result may be from it
    std::size_t lines = 0;            // the number of lines, where it is known
    const char* last_line = nullptr;  // the last line, where it matters
};

void PrintTo(const OddStart& c, std::ostream* os)
{
    *os << c.name;
}

class OddStartTest : public ::testing::TestWithParam<OddStart> {};

// Every start ends within the limit, at a root when it is finite, and once
// the changes are at rounding level (|change| below 1e-12, which the
// quadratic convergence crosses in one step) a rounding cycle ends the run
// within a few lines, however long the run-in was.
TEST_P(OddStartTest, EndsAtARootWithinAFewLinesOfReachingIt)
{
    const OddStart c = GetParam();
    const Trace t = trace_from(c.start);
    EXPECT_LT(t.changes.size(), size_t(nli::newton_arctan_max_steps));
    if (std::isnan(c.expected)) {
        EXPECT_FALSE(std::isfinite(t.result));
    } else if (std::isinf(c.expected) || c.expected == 0.0) {
        EXPECT_EQ(t.result, c.expected);
    } else {
        EXPECT_LE(ulps_apart(t.result, c.expected), c.ulps) << t.result;
    }
    if (c.lines != 0) {
        EXPECT_EQ(t.changes.size(), c.lines);
    }
    if (c.last_line != nullptr) {
        EXPECT_EQ(t.last_line, c.last_line);
    }
    size_t at_rounding_level = 0;
    while (at_rounding_level < t.changes.size() &&
           std::fabs(t.changes[t.changes.size() - 1 - at_rounding_level]) < 1e-12) {
        ++at_rounding_level;
    }
    EXPECT_LE(at_rounding_level, 3u);
}

const double root = reference::arctan_cycle_root();
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();
const double max = std::numeric_limits<double>::max();

INSTANTIATE_TEST_SUITE_P(
    Starts, OddStartTest,
    ::testing::Values(
        // Iterates reach 0 exactly; the run ends on the next step, whose
        // change 0/0 is NaN. Compared with an unfilled slot of the history
        // the first 0 would end it early, on an infinite change.
        OddStart{"Denormal", std::numeric_limits<double>::denorm_min(), 0.0, 0.0, 0,
                 "x0 = 0, accuracy = -nan"},
        OddStart{"Tiny", 1e-300, 0.0},
        OddStart{"Half", 0.5, 0.0, 0.0, 0, "x0 = 0, accuracy = -nan"},
        // a start on the two-double rounding cycle beside the root: the
        // second step returns to it, which ends the run after one period
        OddStart{"OnTheRoundingCycle", 1.3917452002707347, 1.3917452002707347, 0.0, 2},
        // just beside the zero of g', the step throws x far out
        OddStart{"NearFlatPoint", 0.765, -root},
        // the two doubles where the rounded g' is exactly 0: the step divides
        // a non-zero g by it, and the change inf / inf is NaN
        OddStart{"FlatPoint", 0.76537892666578888, -inf, 0.0, 0, "x0 = -inf, accuracy = -nan"},
        OddStart{"MinusFlatPoint", -0.76537892666578888, inf, 0.0, 0, "x0 = inf, accuracy = -nan"},
        OddStart{"MinusTwo", -2.0, -root}, OddStart{"Ten", 10.0, root},
        // long run-ins into a rounding cycle beside the root
        OddStart{"LongRunIn", 1.07e22, root}, OddStart{"NearOverflow", 1e153, root},
        OddStart{"MinusHuge", -1e100, -root}, OddStart{"Huge", 1e150, root},
        // x * x overflows: the step is taken in its scaled form
        OddStart{"Overflowing", 1e200, root}, OddStart{"Max", max, root},
        OddStart{"MinusMax", -max, -root}, OddStart{"Infinity", inf, nan},
        OddStart{"MinusInfinity", -inf, nan}, OddStart{"NaN", nan, nan}),
    [](const auto& info) { return std::string(info.param.name); });

// The step is Newton's step on g written out plainly; only where that
// expression's intermediates overflow is it evaluated in another form, and
// there it is finite. Swept over random bit patterns, which cover every
// binade, and over the overflow threshold.
TEST(NewtonArctanStep, IsThePlainExpressionWhereverThatIsFinite)
{
    std::mt19937_64 bits(2026);
    std::uniform_real_distribution<double> threshold(1e154, 2e154);
    int plain = 0, scaled = 0;
    for (int k = 0; k < 400000; ++k) {
        double x;
        if (k % 2 == 0) {
            const std::uint64_t pattern = bits();
            std::memcpy(&x, &pattern, sizeof x);
        } else {
            x = (k % 4 == 1 ? 1 : -1) * threshold(bits);
        }
        if (!std::isfinite(x)) {
            continue;
        }
        const double g = (x + x) - std::atan(x) * (x * x + 1);
        const double dg = 1 - std::atan(x) * (x + x);
        const double step = nli::newton_arctan_step(x);
        if (std::isfinite(g) && std::isfinite(dg)) {
            ++plain;
            const double expected = x - g / dg;
            ASSERT_TRUE(step == expected || (std::isnan(step) && std::isnan(expected))) << x;
        } else {
            ++scaled;
            ASSERT_TRUE(std::isfinite(step)) << x;
            ASSERT_NEAR(step / x, 0.5, 1e-12) << x;  // far out, Newton halves x
        }
    }
    EXPECT_GT(plain, 100000);
    EXPECT_GT(scaled, 100000);
}

}  // namespace
