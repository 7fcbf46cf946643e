// SPDX-License-Identifier: MIT
// The words of the refusals: each names the routine the caller called (the
// printing drivers included, not the solve they run on), counts with "1
// entry" and "n entries", and to_string has a name for a value outside the
// enumeration.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

// The rows x cols matrix with ones on its diagonal, whatever x is.
struct Shape {
    // The argument is ignored, so the size of A(x) is fixed by the two members and can disagree
    // with b on purpose: Shape{5, 5} stays 5 x 5 even when x has 8 entries.
    Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd&) const
    {
        Eigen::SparseMatrix<double> M(rows, cols);
        // Stopping at the shorter side keeps every index inside the matrix. Each diagonal position
        // is inserted once, as insert() requires an entry that does not exist yet.
        for (int i = 0; i < rows && i < cols; ++i) {
            M.insert(i, i) = 1.0;
        }
        return M;
    }
    // Brace initialisation fills these in declaration order, rows first, so swapping them would
    // silently transpose every Shape that is not square.
    int rows, cols;
};

// The call is stored rather than made, so its exception is thrown inside the running test and not
// while the table is built. The name becomes part of the test's name: it must be unique within its
// table and use only letters, digits or underscores.
struct MessageCase {
    const char* name;
    std::function<void()> call;
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MessageCase. Without it a parameter would be printed as raw bytes.
void PrintTo(const MessageCase& c, std::ostream* os)
{
    *os << c.name;
}

class MessageTest : public ::testing::TestWithParam<MessageCase> {};

// Both tables below run through this one body. An exception of another type is not caught here,
// and GoogleTest reports it as a failure of that case.
TEST_P(MessageTest, IsExactlyTheDocumentedText)
{
    try {
        GetParam().call();
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        // Converting one side to std::string makes this compare characters, where two char
        // pointers would be compared by address. The whole text must match, so rewording a refusal
        // means changing the table too.
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
}

// These constants have static storage, which is why the captureless lambdas in the tables can name
// them.
const Eigen::VectorXd b1 = Eigen::VectorXd::Ones(1);
const Eigen::VectorXd b8 = Eigen::VectorXd::Ones(8);
const Shape square1{1, 1};
const Shape square8{8, 8};
const Shape small{5, 5};

// Each public entry point, refused for A(x) of the wrong size: the message
// names that entry point.
INSTANTIATE_TEST_SUITE_P(
    Routines, MessageTest,
    ::testing::Values(
        MessageCase{"FixedPointStep",
                    [] {
                        Eigen::VectorXd x_new;
                        // Passing b8 as both b and x makes those two sizes agree, leaving the 5 x
                        // 5 matrix against 8 entries as the mismatch to report.
                        nli::fixed_point_step(small, b8, b8, x_new);
                    },
                    "nonlinear_iterations::fixed_point_step: A(x) is 5 x 5, but b has 8 entries"},
        MessageCase{"NewtonStepFourArguments",
                    [] {
                        Eigen::VectorXd x_new;
                        nli::newton_step(small, b8, b8, x_new);
                    },
                    "nonlinear_iterations::newton_step: A(x) is 5 x 5, but b has 8 entries"},
        MessageCase{"NewtonStepFiveArguments",
                    [] {
                        Eigen::VectorXd x_new;
                        nli::newton_step(small, b8, b8, x_new, nli::OuterProduct::implicit);
                    },
                    "nonlinear_iterations::newton_step: A(x) is 5 x 5, but b has 8 entries"},
        MessageCase{"FixedPointSolveFromX0",
                    [] { nli::fixed_point_solve(small, b8, b8, nli::SolveOptions{}); },
                    "nonlinear_iterations::fixed_point_solve: A(x) is 5 x 5, but b has 8 entries"},
        MessageCase{"FixedPointSolvePositional",
                    [] { nli::fixed_point_solve(small, b8, 1e-13, 1e-11, 10); },
                    "nonlinear_iterations::fixed_point_solve: A(x) is 5 x 5, but b has 8 entries"},
        MessageCase{"NewtonSolveFromB", [] { nli::newton_solve(small, b8, nli::SolveOptions{}); },
                    "nonlinear_iterations::newton_solve: A(x) is 5 x 5, but b has 8 entries"},
        MessageCase{"NewtonSolvePositional", [] { nli::newton_solve(small, b8, 1e-13, 1e-11, 10); },
                    "nonlinear_iterations::newton_solve: A(x) is 5 x 5, but b has 8 entries"},
        MessageCase{"FixedPointMethod",
                    [] {
                        std::ostringstream out;
                        // The driver prints to a local stream, which keeps its trace out of the
                        // test log; what it wrote is not checked.
                        nli::fixed_point_method(small, b8, 1e-13, 1e-11, 10, out);
                    },
                    "nonlinear_iterations::fixed_point_method: A(x) is 5 x 5, but b has 8 entries"},
        MessageCase{"NewtonMethod",
                    [] {
                        std::ostringstream out;
                        nli::newton_method(small, b8, 1e-13, 1e-11, 10, out);
                    },
                    "nonlinear_iterations::newton_method: A(x) is 5 x 5, but b has 8 entries"},
        MessageCase{"NewtonMethodTolerance",
                    [] {
                        std::ostringstream out;
                        // The matrix and b agree here, so the negative rtol is what gets refused.
                        // The message quotes both tolerances, and -2.0 appears as -2.
                        nli::newton_method(square8, b8, 1e-13, -2.0, 10, out);
                    },
                    "nonlinear_iterations::newton_method: atol = 1e-13 and rtol = -2 must both be "
                    ">= 0 and not NaN"}),
    [](const auto& info) { return std::string(info.param.name); });

// One of anything is "1 entry", every other count "entries", 0 included,
// on either side of every message.
INSTANTIATE_TEST_SUITE_P(
    Counts, MessageTest,
    ::testing::Values(
        MessageCase{"IterateOfOne",
                    [] {
                        Eigen::VectorXd x_new;
                        // The arguments are A, b, x in that order: b has 8 entries and x has 1.
                        // The NewtonStep case below swaps the two, which puts the singular on the
                        // other side of the message.
                        nli::fixed_point_step(square8, b8, b1, x_new);
                    },
                    "nonlinear_iterations::fixed_point_step: x has 1 entry, but b has 8 entries"},
        MessageCase{"BOfOne",
                    [] {
                        Eigen::VectorXd x_new;
                        nli::newton_step(square1, b1, b8, x_new);
                    },
                    "nonlinear_iterations::newton_step: x has 8 entries, but b has 1 entry"},
        MessageCase{"MatrixAgainstBOfOne",
                    [] {
                        nli::fixed_point_solve(Shape{2, 2}, b1, nli::SolveOptions{});
                    },
                    "nonlinear_iterations::fixed_point_solve: A(x) is 2 x 2, but b has 1 entry"},
        MessageCase{"StartOfOne", [] { nli::newton_solve(square8, b8, b1, nli::SolveOptions{}); },
                    "nonlinear_iterations::newton_solve: x0 has 1 entry, but b has 8 entries"},
        MessageCase{
            "StartOfZero",
            [] { nli::fixed_point_solve(square1, b1, Eigen::VectorXd(), nli::SolveOptions{}); },
            "nonlinear_iterations::fixed_point_solve: x0 has 0 entries, but b has 1 entry"},
        MessageCase{"OutputRoomForOne",
                    [] {
                        // A fixed-size vector cannot be resized, so its capacity of 1 conflicts
                        // with the two entries of b, while A, b and x all agree.
                        Eigen::Matrix<double, 1, 1> x_new;
                        nli::newton_step(Shape{2, 2}, Eigen::VectorXd::Ones(2),
                                         Eigen::VectorXd::Ones(2), x_new);
                    },
                    "nonlinear_iterations::newton_step: x_new has room for 1 entry, but b has 2 "
                    "entries"},
        MessageCase{"OutputRoomForTwoAgainstOne",
                    [] {
                        // Too much room is refused as well: a Vector2d cannot shrink to the single
                        // entry of b.
                        Eigen::Vector2d x_new;
                        nli::fixed_point_step(square1, b1, b1, x_new);
                    },
                    "nonlinear_iterations::fixed_point_step: x_new has room for 2 entries, but b "
                    "has 1 entry"}),
    [](const auto& info) { return std::string(info.param.name); });

// Values outside the enumerators, which an enum class holds without
// complaint (its underlying type is int), are named "unknown", never one of
// the enumerators' names. The first two lie just past the last enumerator.
// A global locale that groups digits by threes, as a caller's program may
// install, writes no separator into a refusal's numbers.
struct GroupedThousands : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    // The string holds the character of value 3, not the digit, and its last element repeats, so
    // 1234567 would be written as 1,234,567.
    std::string do_grouping() const override { return "\3"; }
};

TEST(MessageLocale, AGlobalLocaleThatGroupsDigitsChangesNoNumber)
{
    // std::locale::global installs the new locale and returns the old one, which this guard keeps
    // and puts back on leaving the test, so later tests in the process are unaffected. The locale
    // owns the facet made with new and deletes it.
    struct Restore {
        std::locale previous;
        ~Restore() { std::locale::global(previous); }
    } restore{std::locale::global(std::locale(std::locale::classic(), new GroupedThousands))};
    const auto message = [](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const std::invalid_argument& e) {
            // The text is copied into the returned string, because the pointer from what() is not
            // valid once the exception is gone.
            return e.what();
        }
        // This matches none of the expected texts, so a call that is wrongly accepted fails the
        // comparison.
        return "no exception";
    };
    nli::SolveOptions deep;
    // Seven digits would show two separators, as -1,234,567, if the global locale reached the
    // message.
    deep.anderson_depth = -1234567;
    EXPECT_EQ(message([&] { nli::fixed_point_solve(square1, b1, deep); }),
              "nonlinear_iterations::fixed_point_solve: anderson_depth = -1234567 must be >= 0");
    nli::SolveOptions relaxed;
    // A floating-point value is formatted on its own path, so it is tested apart from the
    // integers: grouping would give 1,234.5.
    relaxed.relaxation = 1234.5;
    EXPECT_EQ(message([&] { nli::fixed_point_solve(square1, b1, relaxed); }),
              "nonlinear_iterations::fixed_point_solve: relaxation = 1234.5 must be in (0, 1]");
    // The third number is a size, counted from b itself; four digits are the fewest that grouping
    // would change, to 1,234.
    const Eigen::VectorXd b1234 = Eigen::VectorXd::Ones(1234);
    EXPECT_EQ(message([&] { nli::fixed_point_solve(small, b1234, nli::SolveOptions{}); }),
              "nonlinear_iterations::fixed_point_solve: A(x) is 5 x 5, but b has 1234 entries");
}

TEST(StopReasonName, OutsideTheEnumerationIsUnknown)
{
    // This relies on diverged being the last enumerator. One added after it would make past_last a
    // named value, and the test would fail until this line is updated.
    const int past_last = static_cast<int>(nli::StopReason::diverged) + 1;
    for (const int value : {past_last, past_last + 1, 99, -1}) {
        EXPECT_EQ(nli::to_string(static_cast<nli::StopReason>(value)), "unknown") << value;
    }
}

}  // namespace
