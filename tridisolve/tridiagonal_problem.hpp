// The problem A(x) x = b, where A(x) = T0 + (3 + ||x||) I and T0 is the
// tridiagonal matrix with zero diagonal and ones beside it.
//
// A(x) is strictly diagonally dominant for every finite x (diagonal >= 3,
// off-diagonal row sums <= 2), so its LU factorisation always succeeds.
#pragma once

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <cmath>

// Calls entry(row, col, value) for every stored entry of T0, row by row and
// left to right in each row: (i, i-1) = 1, (i, i) = 0, (i, i+1) = 1. The
// zeros on the diagonal are stored explicitly; they hold the diagonal's
// places so that TridiagonalShift can overwrite them without inserting.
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

// Fills the empty square matrix T with the pattern of T0. Entries go in one
// by one after room for three entries in all is reserved, and T is left
// uncompressed, as insertion leaves it. T is filled in place rather than
// returned because copying a SparseMatrix compresses it.
inline void insert_tridiagonal_pattern(Eigen::SparseMatrix<double>& T)
{
    T.reserve(3);
    for_each_tridiagonal_entry(T.rows(), [&T](Eigen::Index row, Eigen::Index col, double value) {
        T.insert(row, col) = value;
    });
}

// The matrix functor x -> A(x). It rewrites the diagonal of the matrix it
// refers to in place and returns that same matrix, so a reference kept from
// an earlier call shows the latest diagonal; the pattern never changes. n
// must be T's size (checked with eigen_assert): a smaller n would leave part
// of the diagonal stale, a larger one would index past it.
class TridiagonalShift {
public:
    TridiagonalShift(Eigen::SparseMatrix<double>& T, int n) : T_(T), n_(n)
    {
        eigen_assert(n == T.rows() && n == T.cols() && "TridiagonalShift: n is not T's size");
    }

    Eigen::SparseMatrix<double>& operator()(const Eigen::VectorXd& x) const
    {
        // The plain norm overflows for entries above about 1e154 although
        // ||x|| itself may be representable; only then the scaled norm.
        double s = x.norm();
        if (std::isinf(s) && x.allFinite()) {
            s = x.stableNorm();
        }
        for (int row = 0; row < n_; ++row) {
            T_.coeffRef(row, row) = 3.0 + s;
        }
        return T_;
    }

private:
    Eigen::SparseMatrix<double>& T_;
    int n_;
};
