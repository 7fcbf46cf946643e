// The problem A(x) x = b, where A(x) = T0 + (3 + ||x||) I and T0 is the
// tridiagonal matrix with zero diagonal and ones beside it.
//
// A(x) is strictly diagonally dominant for every finite x (diagonal >= 3,
// off-diagonal row sums <= 2), so its LU factorisation always succeeds.
#pragma once

#include <Eigen/Dense>
#include <Eigen/Sparse>

// Fills the empty square matrix T with the pattern of T0: ones on the first
// sub- and super-diagonal and explicit zeros on the diagonal, which hold the
// diagonal's places so that TridiagonalShift can overwrite them without
// inserting. Entries go in one by one after room for three entries in all is
// reserved, and T is left uncompressed, as insertion leaves it. T is filled in
// place rather than returned because copying a SparseMatrix compresses it.
inline void insert_tridiagonal_pattern(Eigen::SparseMatrix<double>& T)
{
    const auto n = T.rows();
    T.reserve(3);
    for (Eigen::Index i = 0; i < n; ++i) {
        if (i > 0) {
            T.insert(i, i - 1) = 1.0;
        }
        T.insert(i, i) = 0.0;
        if (i < n - 1) {
            T.insert(i, i + 1) = 1.0;
        }
    }
}

// The matrix functor x -> A(x). It rewrites the diagonal of the matrix it
// refers to in place and returns that same matrix, so a reference kept from
// an earlier call shows the latest diagonal. Only the first n diagonal
// entries are touched; the pattern never changes.
class TridiagonalShift {
public:
    TridiagonalShift(Eigen::SparseMatrix<double>& T, int n) : T_(T), n_(n) {}

    Eigen::SparseMatrix<double>& operator()(const Eigen::VectorXd& x) const
    {
        const double s = x.norm();
        for (int row = 0; row < n_; ++row) {
            T_.coeffRef(row, row) = 3.0 + s;
        }
        return T_;
    }

private:
    Eigen::SparseMatrix<double>& T_;
    int n_;
};
