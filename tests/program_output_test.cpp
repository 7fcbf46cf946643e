// SPDX-License-Identifier: MIT
// Runs the built programs and checks their whole output against properties
// derived independently of the code that printed it.
#include "reference.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

// One method's part of the tridisolve trace.
struct MethodTrace {
    std::vector<double> errors;  // by step index
    std::string converged_by;    // "atol", "rtol" or empty
    double converged_err = 0.0;
    double converged_bound = 0.0;
    Eigen::VectorXd solution;
};

const std::string number = R"(([-+0-9.e]+|-?nan|-?inf))";

// Parses lines[pos...] as one method's trace under `label`, checking the line
// grammar on the way; advances pos past the solution block.
MethodTrace parse_method(const std::vector<std::string>& lines, size_t& pos,
                         const std::string& label, int n)
{
    const std::regex step_line(R"(\[Step (\d+)\] Error: )" + number);
    const std::regex converged_line(R"(\[CONVERGED\] in (\d+) it\. due to (atol|rtol)\. err = )" +
                                    number + " < " + number + R"(\.)");
    const std::regex entry_line(" *" + number);
    MethodTrace t;
    std::smatch m;
    while (pos < lines.size() && std::regex_match(lines[pos], m, step_line)) {
        EXPECT_EQ(std::stoul(m[1]), t.errors.size()) << lines[pos];
        t.errors.push_back(std::strtod(m[2].str().c_str(), nullptr));
        ++pos;
    }
    if (pos < lines.size() && std::regex_match(lines[pos], m, converged_line)) {
        EXPECT_EQ(std::stoul(m[1]) + 1, t.errors.size()) << "index of the last step line";
        t.converged_by = m[2];
        t.converged_err = std::strtod(m[3].str().c_str(), nullptr);
        t.converged_bound = std::strtod(m[4].str().c_str(), nullptr);
        ++pos;
    }
    t.solution = Eigen::VectorXd::Constant(n, std::nan(""));
    if (pos + 2 + n > lines.size()) {
        ADD_FAILURE() << "the trace ends before the solution block of " << label;
        pos = lines.size();
        return t;
    }
    EXPECT_EQ(lines[pos++], "");
    EXPECT_EQ(lines[pos++], label);
    const size_t width = lines[pos].size();
    for (int k = 0; k < n; ++k) {
        const std::string& line = lines[pos++];
        EXPECT_TRUE(std::regex_match(line, m, entry_line)) << line;
        EXPECT_EQ(line.size(), width) << "entries are right-aligned to one width";
        t.solution(k) = std::strtod(line.c_str(), nullptr);
    }
    return t;
}

class TridisolveOutput : public ::testing::Test {
protected:
    static constexpr int n = 8;
    // The program runs once per test process.
    static const ProgramRun& run()
    {
        static const ProgramRun once = run_program(TRIDISOLVE_PATH);
        return once;
    }

    void SetUp() override
    {
        const std::vector<std::string> lines = split_lines(run().out);
        size_t pos = 0;
        fixed = parse_method(lines, pos, "x^*_fix = ", n);
        newton = parse_method(lines, pos, "x^*_newt = ", n);
        EXPECT_EQ(pos, lines.size()) << "nothing follows the second solution";
    }

    MethodTrace fixed, newton;
    const Eigen::VectorXd b = reference::program_rhs(n);
    const Eigen::VectorXd x_star = reference::exact_solution(b);
};

TEST_F(TridisolveOutput, ExitsCleanlyAndPrintsTheSameTextEveryRun)
{
    EXPECT_EQ(run().status, 0);
    EXPECT_EQ(run().signal, 0);
    EXPECT_EQ(run().err, "");
    ASSERT_FALSE(run().out.empty());
    EXPECT_EQ(run().out.back(), '\n');
    EXPECT_EQ(run_program(TRIDISOLVE_PATH).out, run().out);
}

// Six significant digits: each printed entry is the exact one rounded.
TEST_F(TridisolveOutput, BothSolutionsAreTheExactSolutionToPrintedPrecision)
{
    for (const MethodTrace* t : {&fixed, &newton}) {
        for (int k = 0; k < n; ++k) {
            EXPECT_NEAR(t->solution(k), x_star(k), 5.0000001e-6 * std::fabs(x_star(k))) << k;
        }
        const Eigen::VectorXd residual = reference::dense_A(t->solution) * t->solution - b;
        EXPECT_LT(residual.norm(), 1e-5 * b.norm());
    }
}

TEST_F(TridisolveOutput, ConvergenceLinesRepeatTheLastErrorAndMeetTheirTolerance)
{
    for (const MethodTrace* t : {&fixed, &newton}) {
        ASSERT_FALSE(t->converged_by.empty());
        EXPECT_EQ(t->converged_err, t->errors.back());
        EXPECT_LT(t->converged_err, t->converged_bound);
    }
    // The relative bound is rtol * ||x_new||, with x_new next to x*.
    ASSERT_EQ(fixed.converged_by, "rtol");
    EXPECT_NEAR(fixed.converged_bound, 1e-11 * x_star.norm(), 1e-5 * fixed.converged_bound);
    EXPECT_EQ(newton.converged_by, "atol");
    EXPECT_EQ(newton.converged_bound, 1e-13);
}

// Near x* the fixed-point map G(x) = A(x)^{-1} b has the rank-one derivative
// -A^{-1} x* x*^T / ||x*||, whose only non-zero eigenvalue is
// -x*^T A^{-1} x* / ||x*||: the updates shrink by its modulus on each step.
TEST_F(TridisolveOutput, FixedPointErrorsShrinkLinearlyAtTheContractionRate)
{
    const Eigen::MatrixXd A = reference::dense_A(x_star);
    const double rate = x_star.dot(A.partialPivLu().solve(x_star)) / x_star.norm();
    ASSERT_GT(fixed.errors.size(), 6u);
    for (size_t k = 4; k < fixed.errors.size(); ++k) {
        EXPECT_NEAR(fixed.errors[k] / fixed.errors[k - 1], rate, 0.01 * rate) << k;
    }
}

TEST_F(TridisolveOutput, NewtonErrorsShrinkQuadratically)
{
    ASSERT_GT(newton.errors.size(), 3u);
    ASSERT_LT(newton.errors.size(), fixed.errors.size());
    // Until rounding takes over, each update is at most the square of the last.
    for (size_t k = 1; k < newton.errors.size() && newton.errors[k - 1] > 1e-7; ++k) {
        EXPECT_LT(newton.errors[k], newton.errors[k - 1] * newton.errors[k - 1]) << k;
    }
    EXPECT_LT(newton.errors.back(), 1e-13);
}

TEST(CyclestartOutput, PrintsTheIterationFromTwoAndExitsCleanly)
{
    const ProgramRun run = run_program(CYCLESTART_PATH);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::regex line_format("x0 = " + number + ", accuracy = " + number);
    const std::vector<std::string> lines = split_lines(run.out);
    ASSERT_GT(lines.size(), 3u);
    std::smatch m;
    for (const std::string& line : lines) {
        ASSERT_TRUE(std::regex_match(line, m, line_format)) << line;
    }
    // Newton from 2 falls on x0 = 1.39175 (6 digits) and stops at rounding level.
    std::regex_match(lines.back(), m, line_format);
    EXPECT_EQ(m[1], "1.39175");
    EXPECT_LE(std::fabs(std::strtod(m[2].str().c_str(), nullptr)), 2.220446049250313e-16);
    EXPECT_EQ(run_program(CYCLESTART_PATH).out, run.out);
}

// The whole text of each program, byte for byte, against output that was
// checked against an independent computation once: a change of evaluation
// order that moves one bit of a trace fails here even where the properties
// above still hold.
TEST(ProgramOutput, IsByteForByteTheVerifiedText)
{
    EXPECT_EQ(run_program(TRIDISOLVE_PATH).out, read_file(EXPECTED_DIR "/tridisolve.out"));
    EXPECT_EQ(run_program(CYCLESTART_PATH).out, read_file(EXPECTED_DIR "/cyclestart.out"));
}

// A trace that cannot be written is a failure: status 1 and one line on
// standard error that names the cause, as Debian's own tools report it,
// whether the first write fails or one in the middle of the trace does.
// tridisolve's fixed-point part is 695 bytes, so a limit of 800 bytes falls
// inside Newton's part.
struct LostOutputCase {
    const char* name;
    const char* path;
    Stdout to;
    const char* message;
};

void PrintTo(const LostOutputCase& c, std::ostream* os)
{
    *os << c.name;
}

class LostOutputTest : public ::testing::TestWithParam<LostOutputCase> {};

TEST_P(LostOutputTest, ExitsWithStatusOneAndSaysWhy)
{
    const ProgramRun run = run_program(GetParam().path, GetParam().to);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, LostOutputTest,
    ::testing::Values(LostOutputCase{"tridisolve_full_disk",
                                     TRIDISOLVE_PATH,
                                     {"/dev/full"},
                                     "tridisolve: write error: No space left on device\n"},
                      LostOutputCase{"cyclestart_full_disk",
                                     CYCLESTART_PATH,
                                     {"/dev/full"},
                                     "cyclestart: write error: No space left on device\n"},
                      LostOutputCase{"tridisolve_closed_stdout",
                                     TRIDISOLVE_PATH,
                                     {nullptr, true},
                                     "tridisolve: write error: Bad file descriptor\n"},
                      LostOutputCase{"cyclestart_closed_stdout",
                                     CYCLESTART_PATH,
                                     {nullptr, true},
                                     "cyclestart: write error: Bad file descriptor\n"},
                      LostOutputCase{"tridisolve_file_size_limit",
                                     TRIDISOLVE_PATH,
                                     {nullptr, false, 800},
                                     "tridisolve: write error: File too large\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Below the limit the whole trace is written and the run succeeds: the
// limit, not the runner, makes the row above fail.
TEST(LostOutput, AFileSizeLimitAboveTheTraceChangesNothing)
{
    const ProgramRun run = run_program(TRIDISOLVE_PATH, {nullptr, false, 1 << 20});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, read_file(EXPECTED_DIR "/tridisolve.out"));
}

// A crash is reported as the signal that ended the program, not as an exit
// status.
TEST(RunProgram, ReportsACrashByItsSignal)
{
    const ProgramRun run = run_program(ABORTING_PATH);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.signal, SIGABRT);
    EXPECT_EQ(run.out, "written before the crash\n");
}

}  // namespace
