// SPDX-License-Identifier: MIT
// The two pieces that Eigen's GMRES takes for matrix_free's inner solve: the
// Jacobian as an operator v -> J v through Eigen's matrix-free interface
// (an EigenBase with a product of its own), and a preconditioner that
// solves with a factorisation made elsewhere, the step's LU of A(x).
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/sparse_lu.hpp>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <functional>
#include <utility>

namespace nonlinear_iterations {
namespace detail {

// v -> J v, n x n, by a function that the step binds to x. Templated on the
// scalar alone, so that one specialisation of Eigen's traits serves all.
template <typename Scalar_>
class JacobianOperator : public Eigen::EigenBase<JacobianOperator<Scalar_>> {
public:
    using Scalar = Scalar_;
    using RealScalar = Scalar_;
    using StorageIndex = int;
    using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    using Apply = std::function<Vector(const Vector&)>;
    enum {
        ColsAtCompileTime = Eigen::Dynamic,
        MaxColsAtCompileTime = Eigen::Dynamic,
        IsRowMajor = false
    };

    JacobianOperator(Eigen::Index n, Apply apply) : n_(n), apply_(std::move(apply)) {}

    Eigen::Index rows() const { return n_; }
    Eigen::Index cols() const { return n_; }

    template <typename Rhs>
    Eigen::Product<JacobianOperator, Rhs, Eigen::AliasFreeProduct> operator*(
        const Eigen::MatrixBase<Rhs>& v) const
    {
        return Eigen::Product<JacobianOperator, Rhs, Eigen::AliasFreeProduct>(*this, v.derived());
    }

    Vector apply(const Vector& v) const { return apply_(v); }

private:
    Eigen::Index n_;
    Apply apply_;
};

// M^{-1} y with an LU that the step owns and hands over by set(); the
// calls with which GMRES would build a preconditioner from its operator
// do nothing.
template <typename LU, typename Scalar>
class FactorizationPreconditioner {
public:
    using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;

    FactorizationPreconditioner() = default;
    template <typename Matrix>
    explicit FactorizationPreconditioner(const Matrix&)
    {
    }
    template <typename Matrix>
    FactorizationPreconditioner& analyzePattern(const Matrix&)
    {
        return *this;
    }
    template <typename Matrix>
    FactorizationPreconditioner& factorize(const Matrix&)
    {
        return *this;
    }
    template <typename Matrix>
    FactorizationPreconditioner& compute(const Matrix&)
    {
        return *this;
    }

    void set(const LU& lu) { lu_ = &lu; }

    template <typename Rhs>
    Vector solve(const Rhs& y) const
    {
        return detail::plain_solve<Vector>(*lu_, y);
    }

    Eigen::ComputationInfo info() const { return Eigen::Success; }

private:
    const LU* lu_ = nullptr;
};

}  // namespace detail
}  // namespace nonlinear_iterations

namespace Eigen {
namespace internal {

// The operator's traits are a sparse matrix's, and its product with a dense
// vector is apply(); as Eigen's own matrix-free example does.
template <typename Scalar>
struct traits<nonlinear_iterations::detail::JacobianOperator<Scalar>>
    : public traits<SparseMatrix<Scalar>> {
};

template <typename Scalar, typename Rhs>
struct generic_product_impl<nonlinear_iterations::detail::JacobianOperator<Scalar>, Rhs,
                            SparseShape, DenseShape, GemvProduct>
    : generic_product_impl_base<
          nonlinear_iterations::detail::JacobianOperator<Scalar>, Rhs,
          generic_product_impl<nonlinear_iterations::detail::JacobianOperator<Scalar>, Rhs>> {
    template <typename Dest>
    static void scaleAndAddTo(Dest& dst,
                              const nonlinear_iterations::detail::JacobianOperator<Scalar>& lhs,
                              const Rhs& rhs, const Scalar& alpha)
    {
        const typename nonlinear_iterations::detail::JacobianOperator<Scalar>::Vector v = rhs;
        dst.noalias() += alpha * lhs.apply(v);
    }
};

}  // namespace internal
}  // namespace Eigen
