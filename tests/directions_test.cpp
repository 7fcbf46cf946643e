// SPDX-License-Identifier: MIT
// Every Newton direction, and the fixed point's, inside a solve: without a
// line search the solve's iterates are those of the lone steps taken one
// after the other, bit for bit, and a line search that finds every full
// step descending takes each as it is.
#include <nonlinear_iterations/matrix_free.hpp>
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include "support/problems.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

template <typename Scalar>
using V = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
template <typename Scalar>
using Sparse = Eigen::SparseMatrix<Scalar>;

// The path Laplacian plus a diagonal d.
template <typename Scalar>
Sparse<Scalar> path_plus(const V<Scalar>& d)
{
    Sparse<Scalar> M(d.size(), d.size());
    for (Eigen::Index i = 0; i < d.size(); ++i) {
        M.insert(i, i) = d(i);
        if (i > 0) {
            M.insert(i, i - 1) = -1;
            M.insert(i - 1, i) = -1;
        }
    }
    return M;
}

// (6 + ||x||) I + L, the norm-shift form.
template <typename Scalar>
struct NormShift {
    Sparse<Scalar> operator()(const V<Scalar>& x) const
    {
        return path_plus<Scalar>(V<Scalar>::Constant(x.size(), 6 + x.norm()));
    }
};

// diag(6 + x_i^2) + L, and the Jacobian of A(x) x - b, diag(6 + 3 x_i^2) + L.
template <typename Scalar>
struct Cubic {
    Sparse<Scalar> operator()(const V<Scalar>& x) const
    {
        return path_plus<Scalar>((6 + x.array().square()).matrix());
    }
};
template <typename Scalar>
struct CubicJacobian {
    Sparse<Scalar> operator()(const V<Scalar>& x) const
    {
        return path_plus<Scalar>((6 + 3 * x.array().square()).matrix());
    }
};

// The same values and the same signs of zero.
template <typename Scalar>
bool same_bits(const V<Scalar>& a, const V<Scalar>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (Eigen::Index i = 0; i < a.size(); ++i) {
        if (!(a(i) == b(i) && std::signbit(a(i)) == std::signbit(b(i)))) {
            return false;
        }
    }
    return true;
}

template <typename Scalar>
struct Case {
    std::string name;
    // A solve from b with these options and an observer that records.
    std::function<void(const V<Scalar>&, const nli::SolveOptions&,
                       const std::function<void(const nli::StepInfo<V<Scalar>>&)>&)>
        solve;
    // The same method's lone step.
    std::function<void(const V<Scalar>&, const V<Scalar>&, V<Scalar>&)> step;
};

template <typename Scalar>
std::vector<Case<Scalar>> cases()
{
    using Vec = V<Scalar>;
    using Observer = std::function<void(const nli::StepInfo<Vec>&)>;
    const NormShift<Scalar> shift;
    const auto AJ = nli::with_jacobian(Cubic<Scalar>{}, CubicJacobian<Scalar>{});
    const auto free = nli::matrix_free(Cubic<Scalar>{});
    const auto free_exact = nli::matrix_free(AJ);
    const auto newton = [](auto A, nli::OuterProduct product) {
        return Case<Scalar>{
            "",
            [A, product](const Vec& b, nli::SolveOptions options, const Observer& on_step) {
                options.outer_product = product;
                nli::newton_solve(A, b, options, on_step);
            },
            [A, product](const Vec& b, const Vec& x, Vec& x_new) {
                nli::newton_step(A, b, x, x_new, product);
            }};
    };
    std::vector<Case<Scalar>> table = {
        {"fixed point",
         [shift](const Vec& b, const nli::SolveOptions& options, const Observer& on_step) {
             nli::fixed_point_solve(shift, b, options, on_step);
         },
         [shift](const Vec& b, const Vec& x, Vec& x_new) {
             nli::fixed_point_step(shift, b, x, x_new);
         }},
        newton(shift, nli::OuterProduct::dense),
        newton(shift, nli::OuterProduct::implicit),
        newton(AJ, nli::OuterProduct::dense),
        newton(free, nli::OuterProduct::dense),
        newton(free_exact, nli::OuterProduct::dense)};
    const char* names[] = {"fixed point",       "norm shift, dense", "norm shift, implicit",
                           "caller's Jacobian", "matrix_free",       "matrix_free with J"};
    for (std::size_t k = 0; k < table.size(); ++k) {
        table[k].name = names[k];
    }
    return table;
}

template <typename Scalar>
class DirectionTest : public ::testing::Test {
};
using Scalars = ::testing::Types<float, double, long double>;
TYPED_TEST_SUITE(DirectionTest, Scalars, test_support::ScalarName);

TYPED_TEST(DirectionTest, SolvesTakeTheLoneStepsAndEveryFullStepThatDescends)
{
    using Scalar = TypeParam;
    using Vec = V<Scalar>;
    const Vec b = Vec::LinSpaced(30, Scalar(-1), Scalar(2));
    for (const auto& c : cases<Scalar>()) {
        std::vector<Vec> plain, searched;
        nli::SolveOptions options;
        options.max_iterations = 6;
        c.solve(b, options, [&](const nli::StepInfo<Vec>& info) { plain.push_back(info.iterate); });
        options.line_search = nli::LineSearch::backtracking;
        c.solve(b, options,
                [&](const nli::StepInfo<Vec>& info) { searched.push_back(info.iterate); });
        ASSERT_GE(plain.size(), 2u) << c.name;
        Vec x = b;
        for (std::size_t k = 0; k < plain.size(); ++k) {
            Vec x_new;
            c.step(b, x, x_new);
            EXPECT_TRUE(same_bits(plain[k], x_new)) << c.name << ", step " << k + 1;
            x = x_new;
        }
        ASSERT_EQ(searched.size(), plain.size()) << c.name;
        for (std::size_t k = 0; k < plain.size(); ++k) {
            EXPECT_TRUE(same_bits(searched[k], plain[k])) << c.name << ", step " << k + 1;
        }
    }
}

}  // namespace
