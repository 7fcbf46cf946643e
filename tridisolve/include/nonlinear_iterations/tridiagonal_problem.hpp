// SPDX-License-Identifier: MIT
/// \file
/// The problem A(x) x = b, where A(x) = T0 + (3 + ||x||) I and T0 is the
/// tridiagonal matrix with zero diagonal and ones beside it.
///
/// A(x) is strictly diagonally dominant for every finite x (diagonal >= 3,
/// off-diagonal row sums <= 2), so its LU factorisation always succeeds.
#pragma once

#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <string>

namespace nonlinear_iterations {

/// Calls entry(row, col, value) for every stored entry of T0 of size n, row
/// by row and left to right in each row: (i, i-1) = 1, (i, i) = 0,
/// (i, i+1) = 1, 3n - 2 calls in all. The zeros on the diagonal are stored
/// explicitly; they hold the diagonal's places so that TridiagonalShift can
/// overwrite them without inserting.
///
/// \tparam Entry a callable taking (Eigen::Index, Eigen::Index, double).
template <typename Entry>
void for_each_tridiagonal_entry(Eigen::Index n, const Entry& entry)
{
    for (Eigen::Index i = 0; i < n; ++i) {
        if (i > 0) {
            entry(i, i - 1, 1.0);
        }
        entry(i, i, 0.0);
        if (i < n - 1) {
            entry(i, i + 1, 1.0);
        }
    }
}

/// Fills the empty square matrix T with the pattern of T0. Entries go in one
/// by one after room for three entries in all is reserved, and T is left
/// uncompressed, as insertion leaves it. T is filled in place rather than
/// returned because copying a SparseMatrix compresses it. The insertions
/// reallocate on the way, so this costs O(n^2) for size n; it is meant for
/// small n (setFromTriplets with for_each_tridiagonal_entry is linear).
inline void insert_tridiagonal_pattern(Eigen::SparseMatrix<double>& T)
{
    T.reserve(3);
    nonlinear_iterations::for_each_tridiagonal_entry(
        T.rows(),
        [&T](Eigen::Index row, Eigen::Index col, double value) { T.insert(row, col) = value; });
}

/// The matrix functor x -> A(x) = T0 + (3 + ||x||_2) I on a matrix that
/// insert_tridiagonal_pattern filled.
///
/// It rewrites the diagonal of the matrix it refers to in place and returns
/// that same matrix, so a reference kept from an earlier call shows the
/// latest diagonal; the pattern never changes. Each call costs O(n).
class TridiagonalShift {
public:
    /// Refers to T, which must outlive the functor. n must be T's size: a
    /// smaller n would leave part of the diagonal stale, a larger one would
    /// index past it.
    ///
    /// \throws std::invalid_argument, in every build, when T is not n x n.
    TridiagonalShift(Eigen::SparseMatrix<double>& T, int n) : T_(T), n_(n)
    {
        if (n != T.rows() || n != T.cols()) {
            detail::refuse("TridiagonalShift", "n = " + std::to_string(n) + ", but T is " +
                                                   std::to_string(T.rows()) + " x " +
                                                   std::to_string(T.cols()));
        }
    }

    /// Sets every diagonal entry of T to 3 + ||x||_2 and returns T.
    ///
    /// \throws std::invalid_argument when T is no longer n x n.
    Eigen::SparseMatrix<double>& operator()(const Eigen::VectorXd& x) const
    {
        // The plain norm, or the scaled one where the plain one overflows
        // although ||x|| is representable.
        // T may have been resized since construction; its diagonal would
        // then be written out of bounds.
        if (n_ != T_.rows() || n_ != T_.cols()) {
            detail::refuse("TridiagonalShift", "n = " + std::to_string(n_) + ", but T is now " +
                                                   std::to_string(T_.rows()) + " x " +
                                                   std::to_string(T_.cols()));
        }
        const double s = detail::overflow_safe_norm(x);
        for (int row = 0; row < n_; ++row) {
            T_.coeffRef(row, row) = 3.0 + s;
        }
        return T_;
    }

private:
    Eigen::SparseMatrix<double>& T_;
    int n_;
};

}  // namespace nonlinear_iterations
