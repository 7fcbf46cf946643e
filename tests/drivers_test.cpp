// SPDX-License-Identifier: MIT
// The printing drivers' trace, flushes and vector format, and what the
// silent solves return for the same runs.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include "support/problems.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

using test_support::ConstantDiagonal;
using test_support::Method;
using test_support::operator<<;  // the rows print as their names

// A(x) = diagonal I and b = (b_value, ..., b_value), passed as an
// expression, which the drivers evaluate once. Each row gives the whole
// trace and what the silent solve returns for the same run.
struct DriverCase {
    const char* name;
    Method method;
    int n;
    double atol;
    double rtol;
    int max_itr;
    const char* expected;
    nli::StopReason stopped_by;
    int steps;
    double last_update;  // NaN when no step is taken
    double diagonal = 2.0;
    double b_value = 1.0;
};

class DriverTest : public ::testing::TestWithParam<DriverCase> {
protected:
    const DriverCase& c = GetParam();
    const ConstantDiagonal A{c.diagonal, c.n};
    const Eigen::VectorXd b = Eigen::VectorXd::Constant(c.n, c.b_value);
};

// A string buffer that records how much had been written at each sync, which
// is what a flush of its stream does.
class SyncRecorder : public std::stringbuf {
public:
    std::vector<size_t> syncs;

protected:
    int sync() override
    {
        syncs.push_back(str().size());
        return 0;
    }
};

// Every line of the trace ends with a flush but those between the entries
// of the printed vector (the last n lines): a caller that reads the trace
// as it is written sees each step as it is taken.
TEST_P(DriverTest, PrintsTheTraceFlushingAfterEachLine)
{
    SyncRecorder buffer;
    std::ostream out(&buffer);
    const auto b_expression = Eigen::VectorXd::Constant(c.n, c.b_value);
    if (c.method == Method::fixed_point) {
        nli::fixed_point_method(A, b_expression, c.atol, c.rtol, c.max_itr, out);
    } else {
        nli::newton_method(A, b_expression, c.atol, c.rtol, c.max_itr, out);
    }
    const std::string expected = c.expected;
    EXPECT_EQ(buffer.str(), expected);
    std::vector<size_t> line_ends;
    for (size_t k = 0; k < expected.size(); ++k) {
        if (expected[k] == '\n') {
            line_ends.push_back(k + 1);
        }
    }
    if (c.n > 1) {
        line_ends.erase(line_ends.end() - c.n, line_ends.end() - 1);
    }
    EXPECT_EQ(buffer.syncs, line_ends);
}

// With a constant A every step lands on the solution b / diagonal, exactly
// where the division is exact; with no step the result is b.
TEST_P(DriverTest, ReturnsTheSolutionStepsStopReasonAndLastUpdate)
{
    const auto result = c.method == Method::fixed_point
                            ? nli::fixed_point_solve(A, b, c.atol, c.rtol, c.max_itr)
                            : nli::newton_solve(A, b, c.atol, c.rtol, c.max_itr);
    EXPECT_EQ(result.stopped_by, c.stopped_by);
    EXPECT_EQ(result.converged(), c.stopped_by == nli::StopReason::atol ||
                                      c.stopped_by == nli::StopReason::rtol ||
                                      c.stopped_by == nli::StopReason::stationary);
    EXPECT_EQ(result.steps, c.steps);
    if (std::isnan(c.last_update)) {
        EXPECT_TRUE(std::isnan(result.last_update)) << result.last_update;
    } else {
        EXPECT_EQ(result.last_update, c.last_update);
    }
    const Eigen::VectorXd expected = c.steps == 0 ? b : Eigen::VectorXd(b / c.diagonal);
    EXPECT_EQ(result.solution, expected);
}

const double no_step = test_support::nan;
using nli::StopReason;

INSTANTIATE_TEST_SUITE_P(
    Rules, DriverTest,
    ::testing::Values(
        DriverCase{"ErrEqualToAtolGoesOn", Method::fixed_point, 1, 0.5, 0.0, 5,
                   "[Step 0] Error: 0.5\n[Step 1] Error: 0\n"
                   "[CONVERGED] in 1 it. due to atol. err = 0 < 0.5.\n\nx^*_fix = \n0.5\n",
                   StopReason::atol, 2, 0.0},
        DriverCase{"ErrEqualToRelativeBoundGoesOn", Method::fixed_point, 1, 0.0, 1.0, 5,
                   "[Step 0] Error: 0.5\n[Step 1] Error: 0\n"
                   "[CONVERGED] in 1 it. due to rtol. err = 0 < 0.5.\n\nx^*_fix = \n0.5\n",
                   StopReason::rtol, 2, 0.0},
        DriverCase{"FirstStepAtolReportsIndexZero", Method::fixed_point, 1, 0.75, 0.0, 5,
                   "[Step 0] Error: 0.5\n"
                   "[CONVERGED] in 0 it. due to atol. err = 0.5 < 0.75.\n\nx^*_fix = \n0.5\n",
                   StopReason::atol, 1, 0.5},
        DriverCase{"FirstStepRtolReportsIndexZero", Method::fixed_point, 1, 0.0, 1.5, 5,
                   "[Step 0] Error: 0.5\n"
                   "[CONVERGED] in 0 it. due to rtol. err = 0.5 < 0.75.\n\nx^*_fix = \n0.5\n",
                   StopReason::rtol, 1, 0.5},
        DriverCase{"AbsoluteBeforeRelative", Method::fixed_point, 1, 0.75, 1.5, 5,
                   "[Step 0] Error: 0.5\n"
                   "[CONVERGED] in 0 it. due to atol. err = 0.5 < 0.75.\n\nx^*_fix = \n0.5\n",
                   StopReason::atol, 1, 0.5},
        // The driver runs to its limit; the solve stops at the exact fixed point.
        DriverCase{"LimitEndsSilently", Method::fixed_point, 1, 0.0, 0.0, 2,
                   "[Step 0] Error: 0.5\n[Step 1] Error: 0\n\nx^*_fix = \n0.5\n",
                   StopReason::stationary, 2, 0.0},
        DriverCase{"NoStepsPrintsB", Method::fixed_point, 1, 1.0, 1.0, 0, "\nx^*_fix = \n1\n",
                   StopReason::iteration_limit, 0, no_step},
        DriverCase{"NegativeLimitPrintsB", Method::fixed_point, 1, 1.0, 1.0, -3,
                   "\nx^*_fix = \n1\n", StopReason::iteration_limit, 0, no_step},
        DriverCase{"NewtonLabel", Method::newton, 1, 1.0, 1.0, 0, "\nx^*_newt = \n1\n",
                   StopReason::iteration_limit, 0, no_step},
        DriverCase{"EmptySystemFixedPoint", Method::fixed_point, 0, 0.5, 0.0, 5,
                   "[Step 0] Error: 0\n"
                   "[CONVERGED] in 0 it. due to atol. err = 0 < 0.5.\n\nx^*_fix = \n\n",
                   StopReason::atol, 1, 0.0},
        DriverCase{"EmptySystemNewton", Method::newton, 0, 0.5, 0.0, 5,
                   "[Step 0] Error: 0\n"
                   "[CONVERGED] in 0 it. due to atol. err = 0 < 0.5.\n\nx^*_newt = \n\n",
                   StopReason::atol, 1, 0.0},
        // ||x_new|| = 2e160 / (1 + 1e-7) overflows in the plain norm, but the
        // relative change, about 1e-7, is far above rtol: the first step goes
        // on, and the second, which changes nothing, meets rtol with a finite
        // bound. err = 2 (1e160 - 1e160 / (1 + 1e-7)).
        DriverCase{"RtolWhereTheNormOverflows", Method::fixed_point, 4, 0.0, 1e-11, 5,
                   "[Step 0] Error: 2e+153\n[Step 1] Error: 0\n"
                   "[CONVERGED] in 1 it. due to rtol. err = 0 < 2e+149.\n\nx^*_fix = \n"
                   "1e+160\n1e+160\n1e+160\n1e+160\n",
                   StopReason::rtol, 2, 0.0, 1 + 1e-7, 1e160},
        // Every entry of the update is 5e159, so its plain norm overflows: the
        // update size is 1e160 all the same, below atol at once.
        DriverCase{"UpdateSizeWhereThePlainNormOverflows", Method::fixed_point, 4, 1e200, 0.0, 5,
                   "[Step 0] Error: 1e+160\n"
                   "[CONVERGED] in 0 it. due to atol. err = 1e+160 < 1e+200.\n\nx^*_fix = \n"
                   "5e+159\n5e+159\n5e+159\n5e+159\n",
                   StopReason::atol, 1, 1e160, 2.0, 1e160}),
    test_support::CaseName());

struct FormatCase {
    const char* name;
    std::vector<double> entries;
    const char* printed;
};

class VectorFormatTest : public ::testing::TestWithParam<FormatCase> {};

// Entries are right-aligned to the widest one as printed at 6 digits.
TEST_P(VectorFormatTest, RightAlignsToTheWidestEntry)
{
    const FormatCase& c = GetParam();
    const Eigen::VectorXd b =
        Eigen::Map<const Eigen::VectorXd>(c.entries.data(), Eigen::Index(c.entries.size()));
    std::ostringstream out;
    nli::fixed_point_method(ConstantDiagonal(1.0), b, 0.0, 0.0, 0, out);
    EXPECT_EQ(out.str(), std::string("\nx^*_fix = \n") + c.printed + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Widths, VectorFormatTest,
    ::testing::Values(FormatCase{"Integers", {1.0, 2.0, 3.0}, "1\n2\n3"},
                      FormatCase{"Signs", {-1.5, 1.5}, "-1.5\n 1.5"},
                      FormatCase{"Fractions", {0.25, 0.5, 0.125}, " 0.25\n  0.5\n0.125"},
                      FormatCase{
                          "SixDigits", {1e-20, -3.0, 1.0 / 3.0}, "   1e-20\n      -3\n0.333333"}),
    test_support::CaseName());

}  // namespace
