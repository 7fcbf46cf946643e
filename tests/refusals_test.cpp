// SPDX-License-Identifier: MIT
// Calls that the library cannot serve are refused in every build, with a
// message that names the routine, the argument and the sizes, before
// anything is computed or written.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include "support/problems.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

namespace nli = nonlinear_iterations;

namespace {

using test_support::operator<<;  // the rows print as their names

// A(x) = the rows x cols matrix with ones on its diagonal, whatever x is.
struct SizedMatrix {
    // The parameter has no name because the result ignores it: the size of A(x) is the same at
    // every iterate, so a size mismatch is there from the first evaluation.
    Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd&) const
    {
        Eigen::SparseMatrix<double> M(rows, cols);
        // The shorter side bounds the loop, since insert needs both indices in range: 8 x 5 and 5
        // x 8 both get five ones.
        for (int i = 0; i < std::min(rows, cols); ++i) {
            M.insert(i, i) = 1.0;
        }
        return M;
    }
    // Rows come first in the braces, so SizedMatrix{8, 5} is tall and SizedMatrix{5, 8} is wide.
    int rows, cols;
};

// One row of the table. The std::function gives calls to different routines, with different
// argument types, one parameter type, and it delays each call until the test body runs it inside
// the try block.
struct RefusedCall {
    const char* name;
    std::function<void()> call;
    const char* message;
};

class RefusedCallTest : public ::testing::TestWithParam<RefusedCall> {};

// Only std::invalid_argument is caught, so an exception of another type leaves the body and
// GoogleTest reports it as a failure.
TEST_P(RefusedCallTest, ThrowsInvalidArgumentNamingTheSizes)
{
    try {
        GetParam().call();
        // Reached only when the call returns normally; without this line a call that was accepted
        // would pass the test.
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        // The std::string makes this a comparison of text, where two const char* would compare as
        // addresses. The whole message must match, so a change of wording in the library needs the
        // same change in the table.
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
}

// At namespace scope these constants have static storage, which lets the lambdas below use them
// without a capture. The length of b8 is the 8 in the expected messages.
const Eigen::VectorXd b8 = Eigen::VectorXd::LinSpaced(8, -1.0, 1.0);
const SizedMatrix square8{8, 8};

// Each row breaks one rule and keeps the other arguments acceptable, so the message identifies the
// check that fired. Adjacent string literals join into one message, so the space at a break
// belongs to the text.
INSTANTIATE_TEST_SUITE_P(
    Calls, RefusedCallTest,
    ::testing::Values(
        RefusedCall{"FixedPointSolveSmallMatrix",
                    [] {
                        nli::fixed_point_solve(SizedMatrix{5, 5}, b8, 1e-13, 1e-11, 100);
                    },
                    "nonlinear_iterations::fixed_point_solve: A(x) is 5 x 5, but b has 8 entries"},
        RefusedCall{"NewtonSolveSmallMatrix",
                    [] {
                        nli::newton_solve(SizedMatrix{5, 5}, b8, 1e-13, 1e-11, 100);
                    },
                    "nonlinear_iterations::newton_solve: A(x) is 5 x 5, but b has 8 entries"},
        RefusedCall{"LargeMatrix",
                    [] {
                        Eigen::VectorXd x_new;
                        // x_new starts empty but can be resized, so the matrix is the only
                        // mismatch here.
                        nli::fixed_point_step(SizedMatrix{12, 12}, b8, b8, x_new);
                    },
                    "nonlinear_iterations::fixed_point_step: A(x) is 12 x 12, but b has 8 entries"},
        RefusedCall{"TallMatrix",
                    [] {
                        Eigen::VectorXd x_new;
                        // The 8 rows agree with b and only the 5 columns do not, so comparing rows
                        // alone would miss this case.
                        nli::newton_step(SizedMatrix{8, 5}, b8, b8, x_new);
                    },
                    "nonlinear_iterations::newton_step: A(x) is 8 x 5, but b has 8 entries"},
        RefusedCall{"WideMatrix",
                    [] {
                        // The mirror case: the 8 columns agree with b and the 5 rows do not.
                        nli::fixed_point_method(SizedMatrix{5, 8}, b8, 1e-13, 1e-11, 100);
                    },
                    "nonlinear_iterations::fixed_point_method: A(x) is 5 x 8, but b has 8 entries"},
        RefusedCall{"FixedSizeOutput",
                    [] {
                        // A Vector3d has its size fixed at compile time, so it cannot grow to the
                        // 8 entries of the step.
                        Eigen::Vector3d x_new;
                        nli::fixed_point_step(square8, b8, b8, x_new);
                    },
                    "nonlinear_iterations::fixed_point_step: x_new has room for 3 entries, but b "
                    "has 8 entries"},
        RefusedCall{"FixedSegmentOutput",
                    [] {
                        Eigen::VectorXd y(8);
                        // y itself has 8 entries, but the block passed as output views 3 of them
                        // and cannot be resized.
                        nli::newton_step(square8, b8, b8, y.segment<3>(0));
                    },
                    "nonlinear_iterations::newton_step: x_new has room for 3 entries, but b has 8 "
                    "entries"},
        RefusedCall{"SegmentOutput",
                    [] {
                        Eigen::VectorXd y(8);
                        // The same refusal with a length known only at run time, through the
                        // overload that takes the outer product.
                        nli::newton_step(square8, b8, b8, y.segment(0, 3),
                                         nli::OuterProduct::implicit);
                    },
                    "nonlinear_iterations::newton_step: x_new has room for 3 entries, but b has 8 "
                    "entries"},
        RefusedCall{"ShortIterate",
                    [] {
                        Eigen::VectorXd x_new;
                        // The matrix is 8 x 8 whatever x is, so the short x shows only in its own
                        // length.
                        nli::newton_step(square8, b8, Eigen::VectorXd::Ones(5), x_new);
                    },
                    "nonlinear_iterations::newton_step: x has 5 entries, but b has 8 entries"},
        RefusedCall{"NegativeTolerances", [] { nli::newton_solve(square8, b8, -1.0, -1.0, 100); },
                    "nonlinear_iterations::newton_solve: atol = -1 and rtol = -1 must both be >= 0 "
                    "and not NaN"},
        RefusedCall{
            "NaNTolerance",
            [] {
                nli::SolveOptions options;
                // NaN compares false with every number, so a test for rtol < 0 would let it
                // through. atol keeps its default, which the message prints as 1e-13.
                options.rtol = test_support::nan;
                nli::fixed_point_solve(square8, b8, options);
            },
            "nonlinear_iterations::fixed_point_solve: atol = 1e-13 and rtol = nan must both "
            "be >= 0 and not NaN"},
        RefusedCall{"NegativeAndersonDepth",
                    [] {
                        nli::SolveOptions options;
                        options.anderson_depth = -1;
                        nli::fixed_point_solve(square8, b8, options);
                    },
                    "nonlinear_iterations::fixed_point_solve: anderson_depth = -1 must be >= 0"},
        RefusedCall{"AndersonDepthForNewton",
                    [] {
                        nli::SolveOptions options;
                        // A depth of 2 is not negative, so this row is refused because of the
                        // routine, unlike the -1 above.
                        options.anderson_depth = 2;
                        nli::newton_solve(square8, b8, options);
                    },
                    "nonlinear_iterations::newton_solve: anderson_depth = 2 must be 0: only "
                    "fixed_point_solve takes Anderson acceleration"},
        RefusedCall{"NegativeResidualTolerance",
                    [] {
                        nli::SolveOptions options;
                        options.residual_tolerance = -1e-12;
                        nli::newton_solve(square8, b8, options);
                    },
                    "nonlinear_iterations::newton_solve: residual_tolerance = -1e-12 must be >= 0 "
                    "and not NaN"},
        RefusedCall{"NaNResidualTolerance",
                    [] {
                        nli::SolveOptions options;
                        options.residual_tolerance = test_support::nan;
                        // Acceleration is on here, so the residual tolerance has to be checked on
                        // that path as well.
                        options.anderson_depth = 3;
                        nli::fixed_point_solve(square8, b8, options);
                    },
                    "nonlinear_iterations::fixed_point_solve: residual_tolerance = nan must be >= "
                    "0 and not NaN"},
        RefusedCall{
            "ShortStart",
            [] { nli::newton_solve(square8, b8, Eigen::VectorXd::Ones(5), nli::SolveOptions{}); },
            "nonlinear_iterations::newton_solve: x0 has 5 entries, but b has 8 entries"}),
    test_support::CaseName());

}  // namespace
