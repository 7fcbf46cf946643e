// SPDX-License-Identifier: MIT
/// \file
/// TridiagonalSolver: a direct solver for tridiagonal systems A x = b, with
/// the interface of Eigen's sparse solvers (compute, info, solve).
///
/// It factorises P A = L U by Gaussian elimination with partial pivoting in
/// the manner of LAPACK's dgttrf, and solves with the factors as dgtts2
/// does: at step i rows i and i + 1 are swapped when |A(i+1, i)| exceeds
/// |A(i, i)| as eliminated so far. A needs no diagonal dominance; U gains a
/// second superdiagonal where rows were swapped.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace nonlinear_iterations {

namespace detail {

// Sets v to n copies of value. Only resizes, so a vector that held n or more
// entries before keeps its storage.
template <typename T>
void refill(std::vector<T>& v, std::size_t n, T value)
{
    v.resize(n);
    std::fill(v.begin(), v.end(), value);
}

}  // namespace detail

/// A direct solver for sparse tridiagonal systems, by LU factorisation with
/// partial pivoting (LAPACK's dgttrf and dgtts2), with Eigen's sparse-solver
/// interface:
///
///     nonlinear_iterations::TridiagonalSolver<double> solver;
///     solver.compute(A);  // A: Eigen::SparseMatrix<double>, tridiagonal
///     if (solver.info() == Eigen::Success) {
///         x = solver.solve(b);
///     }
///
/// factorize reads the column-major storage of A as it stands, compressed or
/// not (an uncompressed matrix is read through innerNonZeroPtr, so its free
/// room is never looked at), into the solver's own factor arrays; A is not
/// copied, and is not needed after factorize returns: the caller may rewrite
/// or destroy it before solve. The factors are the main, first and second
/// superdiagonals of U, the n - 1 multipliers of L and one flag per step
/// saying whether rows i and i + 1 were swapped, as dgttrf keeps them. They
/// are held in std::vector members, which a later factorize of a matrix of
/// the same size or smaller reuses without allocating.
///
/// Costs, counted from the code: factorize reads each stored entry once,
/// eliminates in one pass over the n rows (one comparison, one division and
/// at most two multiplications a row), checking the factors as it goes; they take
/// 4n - 4 scalars and n - 1 bytes (n >= 2). solve copies B, then makes two
/// passes over the n rows for each pair of columns of B (a division and at
/// most three multiplications a row and column). Measured for double on one
/// x86-64 machine (g++ 12, -O3), n = 10^5 to 4 * 10^6, in ns a row: a first
/// factorize 22 to 35, a factorize again at the same size 17 to 21, solve
/// with one right-hand side 10 to 15 (its copy and result included), and
/// solveInPlace of two vectors 9.5 for both.
///
/// \tparam Scalar_ float, double or long double.
template <typename Scalar_>
class TridiagonalSolver {
    static_assert(std::is_floating_point<Scalar_>::value,
                  "nonlinear_iterations::TridiagonalSolver: the scalar must be float, double or "
                  "long double");

public:
    using Scalar = Scalar_;      ///< the scalar of the matrix and of the right-hand sides
    using RealScalar = Scalar_;  ///< the same: only real scalars are supported
    using StorageIndex = int;    ///< the index type of MatrixType's storage
    /// The matrix type that factorize reads. Another sparse matrix (row-major,
    /// say) passed in is first converted into a temporary of this type by
    /// Eigen, at the cost of a copy.
    using MatrixType = Eigen::SparseMatrix<Scalar, Eigen::ColMajor, StorageIndex>;
    using Index = Eigen::Index;  ///< Eigen's index type

    /// A solver with nothing factorised: info() is Eigen::InvalidInput and
    /// rows() and cols() are 0.
    TridiagonalSolver() = default;

    /// Factorises A, as compute(A) does.
    explicit TridiagonalSolver(const MatrixType& A) { compute(A); }

    /// Does nothing: factorize reads the pattern of its matrix afresh each
    /// time. It is here for the interface of Eigen's solvers.
    void analyzePattern(const MatrixType& /*A*/) {}

    /// Factorises A, replacing the previous factorisation, and sets info():
    ///   - Eigen::InvalidInput when A is not square, or has a stored entry
    ///     (even an explicit zero) off the three central diagonals;
    ///   - else Eigen::NumericalIssue when a stored entry is NaN or infinite,
    ///     or when U has an exact zero on its diagonal (A is singular) or an
    ///     entry that overflowed to infinity;
    ///   - else Eigen::Success.
    /// Entries of the band that are not stored count as zeros; explicitly
    /// stored zeros in the band are fine. A must be a valid Eigen matrix: a
    /// row stored twice in one column, which Eigen never makes, is not
    /// detected (the later value counts). An empty A (0 x 0) is a Success
    /// whose solves are empty. rows() and cols() become A's, whatever the
    /// outcome.
    void factorize(const MatrixType& A)
    {
        rows_ = A.rows();
        cols_ = A.cols();
        info_ = read(A);
        if (info_ == Eigen::Success) {
            info_ = eliminate();
        }
    }

    /// analyzePattern(A), then factorize(A).
    void compute(const MatrixType& A)
    {
        analyzePattern(A);
        factorize(A);
    }

    /// The outcome of the last factorize, as listed there; Eigen::InvalidInput
    /// when there was none.
    Eigen::ComputationInfo info() const { return info_; }

    /// The number of rows of the matrix last given to factorize (0 if none).
    Index rows() const { return rows_; }

    /// The number of columns of the matrix last given to factorize (0 if none).
    Index cols() const { return cols_; }

    /// The solution X of A X = B for a column vector B or for several
    /// right-hand sides, one a column: a plain dense matrix of B's shape,
    /// computed at once (not an expression, unlike Eigen's solvers).
    ///
    /// When info() is not Eigen::Success the result has B's shape and every
    /// entry NaN; nothing is thrown. Otherwise it is the solution through
    /// the factors, which is finite unless B has a NaN or an infinity or
    /// the solution overflows.
    ///
    /// \throws std::invalid_argument, in every build, when B.rows() is not
    /// rows().
    template <typename Rhs>
    Eigen::Matrix<Scalar, Rhs::RowsAtCompileTime, Rhs::ColsAtCompileTime> solve(
        const Eigen::MatrixBase<Rhs>& B) const
    {
        static_assert(std::is_same<typename Rhs::Scalar, Scalar>::value,
                      "nonlinear_iterations::TridiagonalSolver: B must have the solver's scalar");
        if (B.rows() != rows_) {
            throw std::invalid_argument("nonlinear_iterations::TridiagonalSolver::solve: B has " +
                                        std::to_string(B.rows()) + " rows, but the matrix has " +
                                        std::to_string(rows_));
        }
        Eigen::Matrix<Scalar, Rhs::RowsAtCompileTime, Rhs::ColsAtCompileTime> X = B;
        solveInPlace(X);
        return X;
    }

    /// Overwrites X, one right-hand side a column, with solve(X), bit for
    /// bit, without a copy. Columns are solved two at a time, side by side:
    /// their recurrences are independent, so the processor overlaps them.
    ///
    /// \throws std::invalid_argument, in every build, when X.rows() is not
    /// rows(), or X's entries are not contiguous within each column.
    template <typename Derived>
    void solveInPlace(Eigen::MatrixBase<Derived>& X) const
    {
        check_in_place(X);
        if (X.rows() == 0) {
            return;
        }
        Index k = 0;
        for (; k + 1 < X.cols(); k += 2) {
            Scalar* const pair[2] = {&X.coeffRef(0, k), &X.coeffRef(0, k + 1)};
            substitute<2>(pair);
        }
        if (k < X.cols()) {
            Scalar* const last[1] = {&X.coeffRef(0, k)};
            substitute<1>(last);
        }
    }

    /// Overwrites two vectors of right-hand sides, each a column of rows()
    /// contiguous entries, with their solutions, side by side, as
    /// solveInPlace does the columns of one matrix.
    ///
    /// \throws std::invalid_argument, in every build, as solveInPlace(X)
    /// does, and when X1 and X2 share storage.
    template <typename Derived1, typename Derived2>
    void solveInPlace(Eigen::MatrixBase<Derived1>& X1, Eigen::MatrixBase<Derived2>& X2) const
    {
        static_assert(Derived1::ColsAtCompileTime == 1 && Derived2::ColsAtCompileTime == 1,
                      "nonlinear_iterations::TridiagonalSolver: X1 and X2 must be column vectors");
        Scalar* const pair[2] = {X1.derived().data(), X2.derived().data()};
        const std::less<const Scalar*> before;
        if (X1.size() > 0 && X2.size() > 0 && before(pair[0], pair[1] + X2.size()) &&
            before(pair[1], pair[0] + X1.size())) {
            throw std::invalid_argument(
                "nonlinear_iterations::TridiagonalSolver::solveInPlace: X1 and X2 overlap");
        }
        check_in_place(X1);
        check_in_place(X2);
        substitute<2>(pair);
    }

private:
    // Copies A's band into d_ (A(i, i)), dl_ (A(i+1, i)) and du_ (A(i, i+1))
    // and clears du2_ and swapped_, all sized for n = A.rows().
    Eigen::ComputationInfo read(const MatrixType& A)
    {
        if (A.rows() != A.cols()) {
            return Eigen::InvalidInput;
        }
        const std::size_t n = static_cast<std::size_t>(A.rows());
        const std::size_t steps = n > 0 ? n - 1 : 0;
        detail::refill(d_, n, Scalar(0));
        detail::refill(dl_, steps, Scalar(0));
        detail::refill(du_, steps, Scalar(0));
        detail::refill(du2_, n > 1 ? n - 2 : 0, Scalar(0));
        detail::refill(swapped_, steps, static_cast<unsigned char>(0));

        const StorageIndex* outer = A.outerIndexPtr();
        const StorageIndex* inner = A.innerIndexPtr();
        const StorageIndex* counts = A.innerNonZeroPtr();  // null when compressed
        const Scalar* value = A.valuePtr();
        bool all_finite = true;
        for (std::size_t j = 0; j < n; ++j) {
            const StorageIndex end = counts != nullptr ? outer[j] + counts[j] : outer[j + 1];
            const Index col = static_cast<Index>(j);
            for (StorageIndex p = outer[j]; p < end; ++p) {
                const Index row = inner[p];
                if (row == col) {
                    d_[j] = value[p];
                } else if (row == col + 1 && j + 1 < n) {
                    dl_[j] = value[p];
                } else if (row + 1 == col && row >= 0) {
                    du_[j - 1] = value[p];
                } else {
                    return Eigen::InvalidInput;  // off the band, or out of range
                }
                all_finite = all_finite && finite(value[p]);
            }
        }
        return all_finite ? Eigen::Success : Eigen::NumericalIssue;
    }

    // Overwrites the band with L's multipliers (dl_) and U's three diagonals
    // (d_, du_, du2_), recording the interchanges in swapped_, as dgttrf does.
    Eigen::ComputationInfo eliminate()
    {
        const std::size_t n = d_.size();
        bool sound = true;  // no zero pivot, and every factor finite
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (std::abs(d_[i]) >= std::abs(dl_[i])) {
                // No interchange. When d_[i] and dl_[i] are both zero there is
                // nothing to eliminate, and U(i, i) = 0 is reported below.
                if (d_[i] != Scalar(0)) {
                    const Scalar factor = dl_[i] / d_[i];
                    dl_[i] = factor;
                    d_[i + 1] -= factor * du_[i];
                }
            } else {
                // Rows i and i + 1 swap; the old row i is eliminated by the new.
                const Scalar factor = d_[i] / dl_[i];
                d_[i] = dl_[i];
                dl_[i] = factor;
                const Scalar above = du_[i];
                du_[i] = d_[i + 1];
                d_[i + 1] = above - factor * d_[i + 1];
                if (i + 2 < n) {
                    du2_[i] = du_[i + 1];
                    du_[i + 1] = -factor * du_[i + 1];
                }
                swapped_[i] = 1;
            }
            // Row i of U and L's multiplier i are final: checked here, in the
            // pass that makes them, rather than in passes of their own.
            const Scalar upper2 = i + 2 < n ? du2_[i] : Scalar(0);
            sound = sound && d_[i] != Scalar(0) && finite(d_[i]) && finite(du_[i]) &&
                    finite(upper2) && finite(dl_[i]);
        }
        if (n > 0) {
            sound = sound && d_[n - 1] != Scalar(0) && finite(d_[n - 1]);
        }
        return sound ? Eigen::Success : Eigen::NumericalIssue;
    }

    // Not NaN and not infinite; a comparison, so that the loop stays free of
    // calls.
    static bool finite(Scalar s) { return std::abs(s) <= std::numeric_limits<Scalar>::max(); }

    // Refuses an X that solveInPlace cannot serve; fills X with NaNs when
    // there are no factors, so that substitute has nothing to do.
    template <typename Derived>
    void check_in_place(Eigen::MatrixBase<Derived>& X) const
    {
        static_assert(std::is_same<typename Derived::Scalar, Scalar>::value,
                      "nonlinear_iterations::TridiagonalSolver: X must have the solver's scalar");
        static_assert(bool(Derived::Flags & Eigen::DirectAccessBit),
                      "nonlinear_iterations::TridiagonalSolver: X must be a matrix or a block of "
                      "one, not an expression");
        if (X.rows() != rows_ || (X.rows() > 1 && X.derived().rowStride() != 1)) {
            throw std::invalid_argument(
                "nonlinear_iterations::TridiagonalSolver::solveInPlace: X has " +
                std::to_string(X.rows()) + " rows, but the matrix has " + std::to_string(rows_) +
                ", or its columns are not contiguous");
        }
        if (info_ != Eigen::Success) {
            X.setConstant(std::numeric_limits<Scalar>::quiet_NaN());
        }
    }

    // Overwrites Count columns of n contiguous entries, at c[0], c[1], ...,
    // with the solution: L's interchanges and multipliers forward, then U
    // backward (dgtts2), each column by the same operations whatever Count
    // is. The entries that the next row needs are carried in locals, so that
    // the recurrence does not wait on its own stores. Does nothing without
    // factors.
    template <int Count>
    void substitute(Scalar* const (&c)[Count]) const
    {
        const std::size_t n = d_.size();
        if (info_ != Eigen::Success || n == 0) {
            return;
        }
        Scalar here[Count];   // row i of each column, as eliminated so far
        Scalar ahead[Count];  // row i + 1, in the backward pass
        for (int k = 0; k < Count; ++k) {
            here[k] = c[k][0];
        }
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const bool swapped = swapped_[i] != 0;
            for (int k = 0; k < Count; ++k) {
                const Scalar below = c[k][i + 1];
                if (swapped) {
                    c[k][i] = below;
                    here[k] = here[k] - dl_[i] * below;
                } else {
                    c[k][i] = here[k];
                    here[k] = below - dl_[i] * here[k];
                }
            }
        }
        for (int k = 0; k < Count; ++k) {
            here[k] /= d_[n - 1];
            c[k][n - 1] = here[k];
            ahead[k] = 0;
            if (n > 1) {
                ahead[k] = here[k];
                here[k] = (c[k][n - 2] - du_[n - 2] * ahead[k]) / d_[n - 2];
                c[k][n - 2] = here[k];
            }
        }
        for (std::size_t i = n > 2 ? n - 2 : 0; i-- > 0;) {
            for (int k = 0; k < Count; ++k) {
                const Scalar solved = (c[k][i] - du_[i] * here[k] - du2_[i] * ahead[k]) / d_[i];
                ahead[k] = here[k];
                here[k] = solved;
                c[k][i] = solved;
            }
        }
    }

    std::vector<Scalar> d_;               // U(i, i)
    std::vector<Scalar> du_;              // U(i, i+1)
    std::vector<Scalar> du2_;             // U(i, i+2), nonzero only where rows i, i+1 swapped
    std::vector<Scalar> dl_;              // L(i+1, i), the multiplier of step i
    std::vector<unsigned char> swapped_;  // 1 where step i swapped rows i and i + 1
    Index rows_ = 0;
    Index cols_ = 0;
    Eigen::ComputationInfo info_ = Eigen::InvalidInput;
};

}  // namespace nonlinear_iterations
