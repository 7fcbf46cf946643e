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
#include <nonlinear_iterations/detail/plain_arrays.hpp>
#include <nonlinear_iterations/detail/safe_arithmetic.hpp>
#include <nonlinear_iterations/detail/solver_traits.hpp>
#include <nonlinear_iterations/detail/tridiagonal_lu.hpp>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace nonlinear_iterations {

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
/// or destroy it before solve. A compressed matrix stored as a full
/// tridiagonal one (3n - 2 entries, each column's rows in order, as Eigen
/// builds it) is eliminated straight from its values; any other storage is
/// first read into the factor arrays. The factors are the main, first and second
/// superdiagonals of U, the n - 1 multipliers of L and one flag per step
/// saying whether rows i and i + 1 were swapped, as dgttrf keeps them. They
/// are held in std::vector members, which a later factorize of a matrix of
/// the same size or smaller reuses without allocating.
///
/// Costs, counted from the code: factorize reads each stored entry once,
/// eliminates in one pass over the n rows (one comparison, one division and
/// at most two multiplications a row), checking the factors as it goes; they
/// take 4n - 4 scalars and n - 1 bytes (n >= 2), and none is cleared first.
/// solve copies B, then makes two passes over the n rows for each pair of
/// columns of B (a division and at most three multiplications a row and
/// column). Measured for double by bench/solver_choice_benchmark --rounds
/// (x86-64, g++ 12, -O3, n = 2^14 to 2^20, as multiples of a plain Thomas
/// sweep of about 14 ns a row, medians of 11 rounds on a shared machine,
/// two runs): solveInPlace of one vector 0.58 to 0.59, of two side by side
/// 1.0 to 1.02 times one, and factorizeAndSolve 1.05 to 1.09. The
/// library's fixed-point steps with this solver take factorizeAndSolve.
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
        info_ = lu_.factorize(A);
    }

    /// factorize(A), then the solution of A x = b, in one pass over the
    /// rows for the elimination and the forward substitution together and
    /// one for the backward substitution, as LAPACK's dgtsv does: bit for
    /// bit what factorize(A) and then solve(b) give, in info() and in the
    /// result, overflow rescue included. The factors stay for later solves.
    ///
    /// \throws std::invalid_argument, in every build, when b.rows() is not
    /// A.rows(); the solver is then left as it was.
    template <typename Rhs>
    Eigen::Matrix<Scalar, Rhs::RowsAtCompileTime, 1> factorizeAndSolve(
        const MatrixType& A, const Eigen::MatrixBase<Rhs>& b)
    {
        static_assert(std::is_same<typename Rhs::Scalar, Scalar>::value,
                      "nonlinear_iterations::TridiagonalSolver: b must have the solver's scalar");
        static_assert(Rhs::ColsAtCompileTime == 1,
                      "nonlinear_iterations::TridiagonalSolver: b must be a column vector");
        if (b.rows() != A.rows()) {
            throw std::invalid_argument(
                "nonlinear_iterations::TridiagonalSolver::factorizeAndSolve: b has " +
                std::to_string(b.rows()) + " rows, but the matrix has " + std::to_string(A.rows()));
        }
        const auto& b_plain = b.derived().eval();  // read again where the solution overflows
        Eigen::Matrix<Scalar, Rhs::RowsAtCompileTime, 1> x = b_plain;
        rows_ = A.rows();
        cols_ = A.cols();
        info_ = lu_.factorize(A, x.data());
        if (info_ != Eigen::Success) {
            x.setConstant(std::numeric_limits<Scalar>::quiet_NaN());
            return x;
        }
        rescue_overflow(b_plain, x.col(0));
        return x;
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
    /// the solution overflows: a finite column whose substitution overflows
    /// on the way (near the top of the range, the solution finite) is
    /// solved again scaled by a power of two, exactly, and scaled back.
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
        const auto& B_plain = B.derived().eval();  // B read twice where a column overflows
        Eigen::Matrix<Scalar, Rhs::RowsAtCompileTime, Rhs::ColsAtCompileTime> X = B_plain;
        solveInPlace(X);
        if (info_ == Eigen::Success) {
            for (Index k = 0; k < X.cols(); ++k) {
                rescue_overflow(B_plain.col(k), X.col(k));
            }
        }
        return X;
    }

    /// Overwrites X, one right-hand side a column, with solve(X), bit for
    /// bit, without a copy, except where solve rescues an overflow: keeping
    /// no copy of X, solveInPlace leaves such a column non-finite. Columns
    /// are solved two at a time, side by side: their recurrences are
    /// independent, so the processor overlaps them.
    ///
    /// \throws std::invalid_argument, in every build, when X.rows() is not
    /// rows(), or X's entries are not contiguous within each column.
    template <typename Derived>
    void solveInPlace(Eigen::MatrixBase<Derived>& X) const
    {
        check_in_place(X);
        if (info_ != Eigen::Success || X.rows() == 0) {
            return;  // X is NaN, or empty
        }
        Index k = 0;
        for (; k + 1 < X.cols(); k += 2) {
            Scalar* const pair[2] = {&X.coeffRef(0, k), &X.coeffRef(0, k + 1)};
            lu_.template substitute<2>(pair);
        }
        if (k < X.cols()) {
            Scalar* const last[1] = {&X.coeffRef(0, k)};
            lu_.template substitute<1>(last);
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
        if (info_ == Eigen::Success) {
            lu_.template substitute<2>(pair);
        }
    }

private:
    // Where the solution x of the finite column b came out non-finite,
    // solves again for b / 2^e, max |b| in [2^(e-1), 2^e), and scales back:
    // the scalings are exact but for underflow, and a solution that does not
    // overflow never takes this path.
    template <typename ColumnB, typename ColumnX>
    void rescue_overflow(const ColumnB& b, ColumnX x) const
    {
        if (detail::all_finite(x) || !detail::all_finite(b) || b.size() == 0) {
            return;
        }
        const int exponent = detail::overflow_rescue_exponent(b);
        Eigen::Matrix<Scalar, Eigen::Dynamic, 1> y = detail::scaled(b, -exponent);
        Scalar* const column[1] = {y.data()};
        lu_.template substitute<1>(column);
        x = detail::scaled(y, exponent);
    }

    // Refuses an X that solveInPlace cannot serve; fills X with NaNs when
    // there are no factors to substitute with.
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

    detail::TridiagonalLU<Scalar> lu_;
    Index rows_ = 0;
    Index cols_ = 0;
    Eigen::ComputationInfo info_ = Eigen::InvalidInput;
};

namespace detail {

// factorize reports a NaN or an infinity in the matrix as NumericalIssue.
template <typename Scalar>
struct refuses_non_finite<TridiagonalSolver<Scalar>> : std::true_type {
};

// factorizeAndSolve eliminates and substitutes forward in one pass, and
// rescues an overflow as rescaling_solve does (the same exponent of b).
template <typename Scalar>
struct solves_while_factorizing<TridiagonalSolver<Scalar>> : std::true_type {
};

// solveInPlace(G, V) substitutes both in one pass.
template <typename Scalar>
struct solves_pairs<TridiagonalSolver<Scalar>> : std::true_type {
};

// analyzePattern is empty; factorize checks the band of every matrix.
template <typename Scalar>
struct analyses_nothing<TridiagonalSolver<Scalar>> : std::true_type {
};

}  // namespace detail
}  // namespace nonlinear_iterations
