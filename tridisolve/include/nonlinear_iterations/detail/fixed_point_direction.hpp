// SPDX-License-Identifier: MIT
// The fixed point's direction: x_hat = A(x)^{-1} b.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/factorization.hpp>
#include <nonlinear_iterations/detail/sparse_lu.hpp>

#include <Eigen/Core>

namespace nonlinear_iterations {
namespace detail {

struct FixedPointDirection : FactorisedDirection<FixedPointDirection> {
    template <typename Vector, typename LU, typename DerivedB, typename DerivedX>
    Vector full_step(const LU& lu, const Eigen::MatrixBase<DerivedB>& b,
                     const Eigen::MatrixBase<DerivedX>&) const
    {
        return detail::rescaling_solve<Vector>(lu, b);
    }
};

}  // namespace detail
}  // namespace nonlinear_iterations
