// SPDX-License-Identifier: MIT
// Plain storage and loops for Anderson's mixing and its small least
// squares: a few tall columns and matrices of a few rows and columns, their
// products and their finiteness. Each Eigen expression compiles its own vectorised kernels,
// a cost that every consumer of a solve pays; these compile once per
// scalar.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

namespace nonlinear_iterations {
namespace detail {

// A column-major matrix of a few rows and columns, zero at construction.
template <typename Scalar>
class SmallMatrix {
public:
    using Index = Eigen::Index;

    SmallMatrix(Index rows, Index cols) : rows_(rows), data_(std::size_t(rows * cols)) {}

    Scalar& operator()(Index i, Index j) { return data_[std::size_t(i + j * rows_)]; }
    // Entry i in column-major order: of a single column, its ith.
    Scalar& operator()(Index i) { return data_[std::size_t(i)]; }
    const Scalar& operator()(Index i) const { return data_[std::size_t(i)]; }
    Scalar* data() { return data_.data(); }
    const Scalar* data() const { return data_.data(); }
    const Scalar& operator()(Index i, Index j) const { return data_[std::size_t(i + j * rows_)]; }
    Scalar* col(Index j) { return data_.data() + j * rows_; }
    const Scalar* col(Index j) const { return data_.data() + j * rows_; }
    void set_zero() { std::fill(data_.begin(), data_.end(), Scalar(0)); }

private:
    Index rows_;
    std::vector<Scalar> data_;
};

// Columns of n entries each, contiguous, left unset at construction (the
// history writes a column before it reads it); one more column may be
// added, which keeps the others.
template <typename Scalar>
class TallColumns {
public:
    using Index = Eigen::Index;

    TallColumns(Index n, Index cols) : n_(n), cols_(cols), data_(new Scalar[std::size_t(n * cols)])
    {
    }

    Index rows() const { return n_; }
    Index cols() const { return cols_; }
    Scalar* col(Index j) { return data_.get() + j * n_; }
    const Scalar* col(Index j) const { return data_.get() + j * n_; }

    void add_column()
    {
        std::unique_ptr<Scalar[]> more(new Scalar[std::size_t(n_ * (cols_ + 1))]);
        std::copy(data_.get(), data_.get() + n_ * cols_, more.get());
        data_ = std::move(more);
        ++cols_;
    }

private:
    Index n_;
    Index cols_;
    std::unique_ptr<Scalar[]> data_;
};

// Whether a is neither infinite nor NaN: one comparison, so that a loop
// that tests every entry stays free of branches.
template <typename Real>
bool finite_value(Real a)
{
    return std::abs(a) <= std::numeric_limits<Real>::max();
}

// Whether the n entries entry(0), ..., entry(n - 1) are all finite.
template <typename Entry>
bool all_finite(Eigen::Index n, const Entry& entry)
{
    bool finite = true;
    for (Eigen::Index i = 0; i < n; ++i) {
        finite &= detail::finite_value(entry(i));
    }
    return finite;
}

template <typename Scalar>
bool all_finite(const Scalar* v, Eigen::Index n)
{
    return detail::all_finite(n, [v](Eigen::Index i) { return v[i]; });
}

// The sum of a_i b_i over the n entries, in order.
template <typename Scalar>
Scalar dot(const Scalar* a, const Scalar* b, Eigen::Index n)
{
    Scalar sum = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        sum += a[i] * b[i];
    }
    return sum;
}

}  // namespace detail
}  // namespace nonlinear_iterations
