// SPDX-License-Identifier: MIT
// The edges of the argument checks: an x_new bounded at exactly n entries
// and at one fewer, a view one entry too long, the empty system, NaN
// tolerances, the printing drivers' tolerance check and a T that is not
// square. Each is answered as documented, at the boundary itself.
#include <nonlinear_iterations/nonlinear_iteration.hpp>
#include <nonlinear_iterations/tridiagonal_problem.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

// A nonsymmetric tridiagonal matrix (4 on the diagonal, 1 below, -2 above),
// strictly diagonally dominant, whatever x is.
struct Nonsymmetric {
    Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd& x) const
    {
        const Eigen::Index n = x.size();
        std::vector<Eigen::Triplet<double>> entries;
        for (Eigen::Index i = 0; i < n; ++i) {
            entries.emplace_back(i, i, 4.0);
            if (i + 1 < n) {
                entries.emplace_back(i + 1, i, 1.0);
                entries.emplace_back(i, i + 1, -2.0);
            }
        }
        Eigen::SparseMatrix<double> M(n, n);
        M.setFromTriplets(entries.begin(), entries.end());
        return M;
    }
};

// The message of the std::invalid_argument that `call` throws, or "" when
// it throws none.
std::string refusal(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// An x_new of at most Capacity entries, for b of n entries.
template <int Capacity>
using Bounded = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, Capacity, 1>;

// For b of N entries: a bounded x_new of capacity N takes every step, equal
// to the step into a VectorXd; one of capacity N - 1 is refused, by its
// capacity, before anything is written.
template <int N>
void expect_capacity_boundary()
{
    SCOPED_TRACE("n = " + std::to_string(N));
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(N, 1.0, 2.0);
    const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(N, -0.5, 0.5);
    const Nonsymmetric A;
    const auto entries = [](int k) { return std::to_string(k) + (k == 1 ? " entry" : " entries"); };
    const std::string expected_tail =
        ": x_new has room for " + entries(N - 1) + ", but b has " + entries(N);

    Eigen::VectorXd plain;
    Bounded<N> at;
    Bounded<N - 1> below;
    nli::fixed_point_step(A, b, x, plain);
    nli::fixed_point_step(A, b, x, at);
    EXPECT_EQ(Eigen::VectorXd(at), plain);
    EXPECT_EQ(refusal([&] { nli::fixed_point_step(A, b, x, below); }),
              "nonlinear_iterations::fixed_point_step" + expected_tail);
    EXPECT_EQ(below.size(), 0);

    for (const auto product : {nli::OuterProduct::dense, nli::OuterProduct::implicit}) {
        nli::newton_step(A, b, x, plain, product);
        nli::newton_step(A, b, x, at, product);
        EXPECT_EQ(Eigen::VectorXd(at), plain);
        EXPECT_EQ(refusal([&] { nli::newton_step(A, b, x, below, product); }),
                  "nonlinear_iterations::newton_step" + expected_tail);
    }
    EXPECT_EQ(refusal([&] { nli::newton_step(A, b, x, below); }),
              "nonlinear_iterations::newton_step" + expected_tail);
    EXPECT_EQ(below.size(), 0);
}

TEST(OutputCapacity, ExactlyNIsAcceptedAndOneFewerRefused)
{
    expect_capacity_boundary<2>();
    expect_capacity_boundary<3>();
    expect_capacity_boundary<8>();
}

// A view or a fixed-size vector must have exactly b's size: one entry more
// is refused like one fewer, and the storage around the view is untouched.
TEST(OutputView, OneEntryLongerThanBIsRefused)
{
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(8, 1.0, 2.0);
    const Nonsymmetric A;
    const std::string tail = ": x_new has room for 9 entries, but b has 8 entries";
    Eigen::VectorXd storage = Eigen::VectorXd::Constant(10, 7.0);
    const Eigen::VectorXd untouched = storage;
    EXPECT_EQ(refusal([&] { nli::fixed_point_step(A, b, b, storage.segment(0, 9)); }),
              "nonlinear_iterations::fixed_point_step" + tail);
    EXPECT_EQ(refusal([&] { nli::newton_step(A, b, b, storage.segment<9>(1)); }),
              "nonlinear_iterations::newton_step" + tail);
    Eigen::Map<Eigen::VectorXd> map(storage.data(), 9);
    EXPECT_EQ(refusal([&] { nli::newton_step(A, b, b, map, nli::OuterProduct::implicit); }),
              "nonlinear_iterations::newton_step" + tail);
    Eigen::Matrix<double, 9, 1> fixed = Eigen::Matrix<double, 9, 1>::Constant(7.0);
    EXPECT_EQ(refusal([&] { nli::fixed_point_step(A, b, b, fixed); }),
              "nonlinear_iterations::fixed_point_step" + tail);
    EXPECT_EQ(storage, untouched);
    EXPECT_EQ(fixed, (Eigen::Matrix<double, 9, 1>::Constant(7.0)));

    // and the view of exactly 8 entries is written, its neighbours not
    nli::fixed_point_step(A, b, b, storage.segment(1, 8));
    EXPECT_EQ(storage(0), 7.0);
    EXPECT_EQ(storage(9), 7.0);
    EXPECT_NE(storage(1), 7.0);
}

// A(x) of a given shape that counts its calls.
struct CountingShape {
    Eigen::Index rows, cols;
    int* calls;
    Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd&) const
    {
        ++*calls;
        return Eigen::SparseMatrix<double>(rows, cols);
    }
};

// The empty system: its step calls A once and checks A(x) against b, so an
// empty b is no way around the size checks; against a 0 x 0 A(x) the
// solution is the empty vector, and the update of 0 ends a solve at its
// first step, by atol (0 < atol), or as stationary where atol = 0.
TEST(EmptySystem, IsCheckedAgainstAOfXAndSolvedToTheEmptyVector)
{
    const Eigen::VectorXd empty;
    int calls = 0;
    const CountingShape zero{0, 0, &calls};
    Eigen::VectorXd x_new = Eigen::VectorXd::Ones(4);
    nli::fixed_point_step(zero, empty, empty, x_new);
    EXPECT_EQ(x_new.size(), 0);
    EXPECT_EQ(calls, 1);
    for (const auto product : {nli::OuterProduct::dense, nli::OuterProduct::implicit}) {
        x_new = Eigen::VectorXd::Ones(4);
        nli::newton_step(zero, empty, empty, x_new, product);
        EXPECT_EQ(x_new.size(), 0);
    }
    EXPECT_EQ(calls, 3);

    const CountingShape five{5, 5, &calls};
    const CountingShape wide{0, 3, &calls};
    EXPECT_EQ(refusal([&] { nli::fixed_point_step(five, empty, empty, x_new); }),
              "nonlinear_iterations::fixed_point_step: A(x) is 5 x 5, but b has 0 entries");
    EXPECT_EQ(refusal([&] { nli::newton_step(wide, empty, empty, x_new); }),
              "nonlinear_iterations::newton_step: A(x) is 0 x 3, but b has 0 entries");
    EXPECT_EQ(calls, 5);
    const Eigen::VectorXd two = Eigen::VectorXd::Ones(2);
    EXPECT_EQ(refusal([&] { nli::fixed_point_step(zero, empty, two, x_new); }),
              "nonlinear_iterations::fixed_point_step: x has 2 entries, but b has 0 entries");
    Eigen::Vector2d fixed;
    EXPECT_EQ(refusal([&] { nli::newton_step(zero, empty, empty, fixed); }),
              "nonlinear_iterations::newton_step: x_new has room for 2 entries, but b has 0 "
              "entries");
    EXPECT_EQ(refusal([&] { nli::newton_solve(zero, empty, two, nli::SolveOptions{}); }),
              "nonlinear_iterations::newton_solve: x0 has 2 entries, but b has 0 entries");
    EXPECT_EQ(calls, 5);  // the checks of x and x_new come before A's call

    for (const bool newton : {false, true}) {
        const auto solve = [&](const nli::SolveOptions& options) {
            return newton ? nli::newton_solve(zero, empty, options)
                          : nli::fixed_point_solve(zero, empty, options);
        };
        const auto by_atol = solve(nli::SolveOptions{});
        EXPECT_EQ(by_atol.stopped_by, nli::StopReason::atol);
        EXPECT_EQ(by_atol.steps, 1);
        EXPECT_EQ(by_atol.last_update, 0.0);
        EXPECT_EQ(by_atol.solution.size(), 0);
        nli::SolveOptions exact;
        exact.atol = 0;
        const auto stationary = solve(exact);
        EXPECT_EQ(stationary.stopped_by, nli::StopReason::stationary);
        EXPECT_EQ(stationary.steps, 1);
        EXPECT_EQ(refusal([&] {
                      newton ? nli::newton_solve(five, empty, nli::SolveOptions{})
                             : nli::fixed_point_solve(five, empty, nli::SolveOptions{});
                  }),
                  std::string("nonlinear_iterations::") +
                      (newton ? "newton_solve" : "fixed_point_solve") +
                      ": A(x) is 5 x 5, but b has 0 entries");
    }

    // The trace of the empty system: one step of update 0, the atol line,
    // the label and no entries.
    std::ostringstream trace;
    nli::fixed_point_method(zero, empty, 1e-13, 1e-11, 5, trace);
    EXPECT_EQ(trace.str(),
              "[Step 0] Error: 0\n[CONVERGED] in 0 it. due to atol. err = 0 < 1e-13.\n\n"
              "x^*_fix = \n\n");
}

// A NaN is refused in either tolerance, by every routine that takes them,
// the printing drivers included, before A is called or anything printed.
struct ToleranceCase {
    const char* name;
    double atol, rtol;
    const char* values;  // as the message prints them
};

class ToleranceTest : public ::testing::TestWithParam<ToleranceCase> {};

TEST_P(ToleranceTest, IsRefusedByEveryRoutineThatTakesIt)
{
    const ToleranceCase& c = GetParam();
    int calls = 0;
    const CountingShape A{3, 3, &calls};
    const Eigen::VectorXd b = Eigen::VectorXd::Ones(3);
    nli::SolveOptions options;
    options.atol = c.atol;
    options.rtol = c.rtol;
    const std::string tail = std::string(": ") + c.values + " must both be >= 0 and not NaN";
    std::ostringstream trace;
    const std::vector<std::pair<std::string, std::function<void()>>> calls_by_routine = {
        {"fixed_point_solve", [&] { nli::fixed_point_solve(A, b, options); }},
        {"fixed_point_solve", [&] { nli::fixed_point_solve(A, b, b, options); }},
        {"fixed_point_solve", [&] { nli::fixed_point_solve(A, b, c.atol, c.rtol, 10); }},
        {"newton_solve", [&] { nli::newton_solve(A, b, options); }},
        {"newton_solve", [&] { nli::newton_solve(A, b, b, options); }},
        {"newton_solve", [&] { nli::newton_solve(A, b, c.atol, c.rtol, 10); }},
        {"fixed_point_method", [&] { nli::fixed_point_method(A, b, c.atol, c.rtol, 10, trace); }},
        {"newton_method", [&] { nli::newton_method(A, b, c.atol, c.rtol, 10, trace); }}};
    for (const auto& [routine, call] : calls_by_routine) {
        EXPECT_EQ(refusal(call), "nonlinear_iterations::" + routine + tail);
    }
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(trace.str(), "");
}

const double nan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Tolerances, ToleranceTest,
    ::testing::Values(ToleranceCase{"NaNAtol", nan, 1e-11, "atol = nan and rtol = 1e-11"},
                      ToleranceCase{"NaNRtol", 1e-13, nan, "atol = 1e-13 and rtol = nan"},
                      ToleranceCase{"BothNaN", nan, nan, "atol = nan and rtol = nan"},
                      ToleranceCase{"NegativeAtol", -1e-13, 1e-11,
                                    "atol = -1e-13 and rtol = 1e-11"},
                      ToleranceCase{"NegativeRtol", 0.0, -0.5, "atol = 0 and rtol = -0.5"},
                      ToleranceCase{"NaNAtolZeroRtol", nan, 0.0, "atol = nan and rtol = 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// The boundary of the tolerances themselves: 0 is accepted.
TEST(ToleranceBoundary, ZeroIsAccepted)
{
    const Eigen::VectorXd b = Eigen::VectorXd::Ones(3);
    std::ostringstream trace;
    EXPECT_NO_THROW(nli::fixed_point_method(Nonsymmetric{}, b, 0.0, 0.0, 2, trace));
    EXPECT_NO_THROW(nli::newton_method(Nonsymmetric{}, b, 0.0, 0.0, 2, trace));
    EXPECT_NE(trace.str().find("[Step 1]"), std::string::npos);
}

// T must be n x n in both dimensions; the message gives T as rows x cols.
struct ShapeCase {
    int rows, cols, n;
    const char* message;
};

TEST(TridiagonalShiftShape, ANonSquareTIsRefusedWithItsRowsAndColumns)
{
    const std::vector<ShapeCase> cases = {
        {4, 5, 4, "nonlinear_iterations::TridiagonalShift: n = 4, but T is 4 x 5"},
        {5, 4, 4, "nonlinear_iterations::TridiagonalShift: n = 4, but T is 5 x 4"},
        {5, 4, 5, "nonlinear_iterations::TridiagonalShift: n = 5, but T is 5 x 4"},
        {1, 2, 1, "nonlinear_iterations::TridiagonalShift: n = 1, but T is 1 x 2"},
        {0, 3, 0, "nonlinear_iterations::TridiagonalShift: n = 0, but T is 0 x 3"}};
    for (const ShapeCase& c : cases) {
        Eigen::SparseMatrix<double> T(c.rows, c.cols);
        EXPECT_EQ(refusal([&] { nli::TridiagonalShift(T, c.n); }), c.message);
    }
}

TEST(TridiagonalShiftShape, ATThatLosesAColumnAfterConstructionIsRefusedAtTheCall)
{
    Eigen::SparseMatrix<double> T(6, 6);
    nli::insert_tridiagonal_pattern(T);
    const nli::TridiagonalShift A(T, 6);
    const Eigen::VectorXd x = Eigen::VectorXd::Ones(6);
    T.conservativeResize(6, 5);
    EXPECT_EQ(refusal([&] { A(x); }),
              "nonlinear_iterations::TridiagonalShift: n = 6, but T is now 6 x 5");
    T.conservativeResize(7, 6);
    EXPECT_EQ(refusal([&] { A(x); }),
              "nonlinear_iterations::TridiagonalShift: n = 6, but T is now 7 x 6");
}

}  // namespace
