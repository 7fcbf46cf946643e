// SPDX-License-Identifier: MIT
// Plain storage and loops for Anderson's mixing and its small least
// squares (a few tall columns and matrices of a few rows and columns, their
// products and their finiteness), and the finiteness and largest magnitude
// of any expression on a solve's path. Each Eigen expression compiles its
// own vectorised kernels, a cost that every consumer of a solve pays; these
// compile once per scalar.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>

namespace nonlinear_iterations {
namespace detail {

// Storage of a fixed number of entries, zero at construction, handed out
// as consecutive arrays: one allocation and one clean-up path, where an
// array of its own each would compile one of each into every consumer.
template <typename T>
class Workspace {
public:
    explicit Workspace(std::size_t size) : data_(new T[size]()), size_(size) {}

    // The next `count` entries.
    T* take(std::size_t count)
    {
        eigen_assert(used_ + count <= size_);
        T* part = data_.get() + used_;
        used_ += count;
        return part;
    }

private:
    std::unique_ptr<T[]> data_;
    std::size_t size_;
    std::size_t used_ = 0;
};

// A column-major matrix of a few rows and columns in storage that its owner
// holds (a Workspace's).
template <typename Scalar>
class SmallMatrix {
public:
    using Index = Eigen::Index;

    SmallMatrix(Scalar* data, Index rows, Index cols) : rows_(rows), size_(rows * cols), data_(data)
    {
    }

    Scalar& operator()(Index i, Index j) { return data_[i + j * rows_]; }
    // Entry i in column-major order: of a single column, its ith.
    Scalar& operator()(Index i) { return data_[i]; }
    const Scalar& operator()(Index i) const { return data_[i]; }
    const Scalar& operator()(Index i, Index j) const { return data_[i + j * rows_]; }
    Scalar* col(Index j) { return data_ + j * rows_; }
    const Scalar* col(Index j) const { return data_ + j * rows_; }
    void set_zero() { std::fill(data_, data_ + size_, Scalar(0)); }

private:
    Index rows_;
    Index size_;
    Scalar* data_;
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

// Sums over many rows, each split into lane_count lanes: independent
// partial sums that the rows cycle through, so that the adds of one sum
// wait on one another a quarter as often, and that the compiler may hold
// the lanes in one or two vector registers. Row i of a block that starts at
// a multiple of lane_count adds to lane i % lane_count, and the rows past
// the block's last whole group to lane 0: split into such blocks, a sum
// is the same to the bit.
constexpr int lane_count = 4;

// sums[l] += a_i b_i, i < n in lanes.
template <typename Scalar>
void add_products(Scalar* sums, const Scalar* a, const Scalar* b, Eigen::Index n)
{
    static_assert(lane_count == 4, "one named sum a lane");
    Scalar s0 = sums[0], s1 = sums[1], s2 = sums[2], s3 = sums[3];
    Eigen::Index i = 0;
    for (; i + lane_count <= n; i += lane_count) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) {
        s0 += a[i] * b[i];
    }
    sums[0] = s0;
    sums[1] = s1;
    sums[2] = s2;
    sums[3] = s3;
}

// The sum of the lanes, in one order whatever the vector width.
template <typename Scalar>
Scalar lanes_total(const Scalar* sums)
{
    return ((sums[0] + sums[1]) + sums[2]) + sums[3];
}

// The sum of a_i b_i over the n entries, in lanes: for long columns, whose
// sum in order waits on each add in turn.
template <typename Scalar>
Scalar lanes_dot(const Scalar* a, const Scalar* b, Eigen::Index n)
{
    Scalar sums[lane_count] = {};
    detail::add_products(sums, a, b, n);
    return detail::lanes_total(sums);
}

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

// The n entries at v as an Eigen array: one type a scalar for the
// vectorised kernels below, whatever expression the entries came from.
template <typename Scalar>
Eigen::Map<const Eigen::Array<Scalar, Eigen::Dynamic, 1>> plain_array(const Scalar* v,
                                                                      Eigen::Index n)
{
    return {v, n};
}

// Whether the n entries at v are all finite, by Eigen's vectorised kernel
// on one map a scalar.
template <typename Scalar>
bool all_finite(const Scalar* v, Eigen::Index n)
{
    return detail::plain_array(v, n).allFinite();
}

// Whether an expression's entries lie contiguously in memory, so that it
// can be read as a plain array.
template <typename Derived>
constexpr bool contiguous_vector()
{
    return Derived::IsVectorAtCompileTime && (int(Derived::Flags) & Eigen::DirectAccessBit) != 0 &&
           Derived::InnerStrideAtCompileTime == 1;
}

// Whether every entry of an Eigen expression is finite. Eigen's allFinite
// compiles a vectorised kernel, and a family of expression classes, for
// each expression type that it is given: contiguous entries are read
// through one map a scalar instead. Any other expression is evaluated once
// into a plain vector first, since reading a product or a solve entry by
// entry would evaluate it whole for every entry.
template <typename Derived>
bool all_finite(const Eigen::DenseBase<Derived>& v)
{
    if constexpr (detail::contiguous_vector<Derived>()) {
        return detail::all_finite(v.derived().data(), v.size());
    } else {
        const typename Derived::PlainObject plain = v;
        return detail::all_finite(plain);
    }
}

// max |v_i| of a real vector expression, 0 for no entries, read as
// all_finite reads it and computed as Eigen's cwiseAbs().maxCoeff(), whose
// treatment of a NaN it keeps.
template <typename Derived>
typename Derived::RealScalar largest_magnitude(const Eigen::DenseBase<Derived>& v)
{
    if constexpr (detail::contiguous_vector<Derived>()) {
        if (v.size() == 0) {
            return 0;
        }
        return detail::plain_array(v.derived().data(), v.size()).abs().maxCoeff();
    } else {
        const typename Derived::PlainObject plain = v;
        return detail::largest_magnitude(plain);
    }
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
