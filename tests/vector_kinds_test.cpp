// SPDX-License-Identifier: MIT
// The vector kinds a caller may pass for b, x and x_new, and both storage
// orders of the matrix the functor returns.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include "reference.hpp"
#include "support/problems.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace nli = nonlinear_iterations;

namespace {

using test_support::tight;
using test_support::TypeName;

// Vector kinds a caller may pass for b, x and x_new: each views entries 1..3
// of a storage vector of 5, whose ends must stay untouched. `temporary_output`
// says whether the steps get the output view as a temporary in the call.
struct ViewKind {
    static constexpr bool temporary_output = false;
};
struct PlainDynamic : ViewKind {
    static constexpr const char* name = "VectorXd";
    static Eigen::VectorXd view(Eigen::VectorXd& s) { return s.segment(1, 3); }
};
struct PlainFixed : ViewKind {
    static constexpr const char* name = "Vector3d";
    static Eigen::Vector3d view(Eigen::VectorXd& s) { return s.segment(1, 3); }
};
struct MapView : ViewKind {
    static constexpr const char* name = "Map";
    static Eigen::Map<Eigen::VectorXd> view(Eigen::VectorXd& s)
    {
        return Eigen::Map<Eigen::VectorXd>(s.data() + 1, 3);
    }
};
struct Segment : ViewKind {
    static constexpr const char* name = "Segment";
    static auto view(Eigen::VectorXd& s) { return s.segment(1, 3); }
};
// The output passed as a temporary view, y.segment(1, 3) in the call itself.
struct TemporarySegment : Segment {
    static constexpr const char* name = "TemporarySegment";
    static constexpr bool temporary_output = true;
};

template <typename Kind>
class VectorKindTest : public ::testing::Test, protected test_support::Tridiagonal {
protected:
    VectorKindTest() : Tridiagonal(3), b_store(5), x_store(5)
    {
        b_store << 9.0, 0.5, -0.25, 1.0, 9.0;
        x_store << 7.0, 0.1, 0.2, -0.3, 7.0;
    }

    Eigen::VectorXd b_store, x_store;
};

using VectorKinds = ::testing::Types<PlainDynamic, PlainFixed, MapView, Segment, TemporarySegment>;
TYPED_TEST_SUITE(VectorKindTest, VectorKinds, TypeName);

TYPED_TEST(VectorKindTest, StepsMatchTheDenseReferenceAndWriteOnlyTheirOutput)
{
    const Eigen::VectorXd b_before = this->b_store, x_before = this->x_store;
    const Eigen::VectorXd b = this->b_store.segment(1, 3), x = this->x_store.segment(1, 3);
    Eigen::VectorXd fixed_store = Eigen::VectorXd::Constant(5, 5.0);
    Eigen::VectorXd newton_store = fixed_store;
    auto b_view = TypeParam::view(this->b_store);
    auto x_view = TypeParam::view(this->x_store);
    auto fixed = TypeParam::view(fixed_store);
    auto newton = TypeParam::view(newton_store);
    if constexpr (TypeParam::temporary_output) {
        nli::fixed_point_step(this->A, b_view, x_view, fixed_store.segment(1, 3));
        nli::newton_step(this->A, b_view, x_view, newton_store.segment(1, 3));
    } else {
        nli::fixed_point_step(this->A, b_view, x_view, fixed);
        nli::newton_step(this->A, b_view, x_view, newton);
    }

    const Eigen::MatrixXd Ax = reference::dense_A(x);
    const Eigen::MatrixXd J = Ax + x * x.transpose() / x.norm();
    const Eigen::VectorXd expected_fixed = Ax.partialPivLu().solve(b);
    const Eigen::VectorXd expected_newton = x - J.partialPivLu().solve(Ax * x - b);
    EXPECT_LE((Eigen::VectorXd(fixed) - expected_fixed).norm(), tight * expected_fixed.norm());
    EXPECT_LE((Eigen::VectorXd(newton) - expected_newton).norm(), tight * expected_newton.norm());
    EXPECT_EQ(this->b_store, b_before);
    EXPECT_EQ(this->x_store, x_before);
    for (const Eigen::VectorXd* out : {&fixed_store, &newton_store}) {
        EXPECT_EQ((*out)(0), 5.0);
        EXPECT_EQ((*out)(4), 5.0);
    }
}

// A view b must not become the drivers' iterates: the trace is the one that
// a plain copy of b gives, and b is left as it was.
TYPED_TEST(VectorKindTest, DriversPrintWhatAPlainCopyOfBGives)
{
    const Eigen::VectorXd b_before = this->b_store;
    const Eigen::VectorXd b = this->b_store.segment(1, 3);
    std::ostringstream fixed_plain, newton_plain, fixed_view, newton_view;
    nli::fixed_point_method(this->A, b, 1e-13, 1e-11, 50, fixed_plain);
    nli::newton_method(this->A, b, 1e-13, 1e-11, 50, newton_plain);
    const auto b_view = TypeParam::view(this->b_store);
    nli::fixed_point_method(this->A, b_view, 1e-13, 1e-11, 50, fixed_view);
    nli::newton_method(this->A, b_view, 1e-13, 1e-11, 50, newton_view);
    EXPECT_EQ(fixed_view.str(), fixed_plain.str());
    EXPECT_EQ(newton_view.str(), newton_plain.str());
    EXPECT_EQ(this->b_store, b_before);
    EXPECT_NE(fixed_plain.str().find("[CONVERGED] in 1"), std::string::npos);  // a real run
}

// SparseLU needs column-major storage; a row-major A(x) from the functor must
// be solved as the same matrix. A = [[2, 1], [0, 4]] is constant, so the
// fixed-point step is A^{-1} b = (1, 1), and the Newton step is the
// rank-one-corrected step x - (A + x x^T / ||x||)^{-1} (A x - b).
template <int Order>
struct ConstantUpperTriangular {
    static constexpr const char* name = Order == Eigen::RowMajor ? "RowMajor" : "ColMajor";
    ConstantUpperTriangular() : M(2, 2)
    {
        M.insert(0, 0) = 2.0;
        M.insert(0, 1) = 1.0;
        M.insert(1, 1) = 4.0;
        M.makeCompressed();
    }
    const Eigen::SparseMatrix<double, Order>& operator()(const Eigen::VectorXd&) const { return M; }
    Eigen::SparseMatrix<double, Order> M;
};

template <typename Functor>
class StorageOrderTest : public ::testing::Test {
};

using StorageOrders = ::testing::Types<ConstantUpperTriangular<Eigen::ColMajor>,
                                       ConstantUpperTriangular<Eigen::RowMajor>>;
TYPED_TEST_SUITE(StorageOrderTest, StorageOrders, TypeName);

TYPED_TEST(StorageOrderTest, StepsSolveTheMatrixTheFunctorReturns)
{
    const TypeParam A;
    const Eigen::Vector2d b(3.0, 4.0), x(1.0, 2.0);
    Eigen::Vector2d fixed, newton;
    nli::fixed_point_step(A, b, x, fixed);
    nli::newton_step(A, b, x, newton);

    Eigen::Matrix2d dense;
    dense << 2.0, 1.0, 0.0, 4.0;
    const Eigen::Matrix2d J = dense + x * x.transpose() / x.norm();
    const Eigen::Vector2d expected_newton = x - J.partialPivLu().solve(dense * x - b);
    EXPECT_LE((fixed - Eigen::Vector2d(1.0, 1.0)).norm(), tight);
    EXPECT_LE((newton - expected_newton).norm(), tight * expected_newton.norm());
}

}  // namespace
