// SPDX-License-Identifier: MIT
// The requirements on a solver that with_solver names, checked at compile
// time: Eigen's sparse-solver interface, and a MatrixType that fits A(x).
// Each is detected without a hard error, so that a solver that lacks one
// stops compilation at the library's words rather than inside its call.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <type_traits>
#include <utility>

namespace nonlinear_iterations {
namespace detail {

template <typename Solver, typename = void>
struct has_matrix_type : std::false_type {
};
template <typename Solver>
struct has_matrix_type<Solver, std::void_t<typename Solver::MatrixType>> : std::true_type {
};

template <typename Matrix>
struct is_sparse_matrix : std::false_type {
};
template <typename Scalar, int Options, typename StorageIndex>
struct is_sparse_matrix<Eigen::SparseMatrix<Scalar, Options, StorageIndex>> : std::true_type {
};

// Each member test below is only asked of a solver whose MatrixType is a
// SparseMatrix, so the types in it exist.
template <typename Solver, typename = void>
struct has_analyze_pattern : std::false_type {
};
template <typename Solver>
struct has_analyze_pattern<Solver, std::void_t<decltype(std::declval<Solver&>().analyzePattern(
                                       std::declval<const typename Solver::MatrixType&>()))>>
    : std::true_type {
};

template <typename Solver, typename = void>
struct has_factorize : std::false_type {
};
template <typename Solver>
struct has_factorize<Solver, std::void_t<decltype(std::declval<Solver&>().factorize(
                                 std::declval<const typename Solver::MatrixType&>()))>>
    : std::true_type {
};

template <typename Solver, typename = void>
struct has_info : std::false_type {
};
template <typename Solver>
struct has_info<Solver, std::void_t<decltype(std::declval<const Solver&>().info())>>
    : std::is_convertible<decltype(std::declval<const Solver&>().info()), Eigen::ComputationInfo> {
};

template <typename Solver>
using dense_vector_of = Eigen::Matrix<typename Solver::MatrixType::Scalar, Eigen::Dynamic, 1>;

template <typename Solver, typename = void>
struct has_solve : std::false_type {
};
template <typename Solver>
struct has_solve<Solver, std::void_t<decltype(std::declval<const Solver&>().solve(
                             std::declval<const dense_vector_of<Solver>&>()))>> : std::true_type {
};

struct no_matrix_type {
    using MatrixType = void;
};

// What with_solver<Solver> asks of Solver, whatever the functor: checked
// where the wrapper is made. Each test assumes that those before it passed,
// so one fault gives one message.
template <typename Solver>
struct SolverInterface {
    static constexpr bool named = has_matrix_type<Solver>::value;
    static_assert(named,
                  "nonlinear_iterations: the solver must name the matrix it takes as "
                  "Solver::MatrixType");
    using Matrix = typename std::conditional_t<named, Solver, no_matrix_type>::MatrixType;
    static constexpr bool sparse = !named || is_sparse_matrix<Matrix>::value;
    static_assert(sparse,
                  "nonlinear_iterations: the solver's MatrixType must be an Eigen::SparseMatrix");
    static constexpr bool usable = named && sparse;
    static_assert(!usable || std::is_default_constructible<Solver>::value,
                  "nonlinear_iterations: the solver must be default-constructible");
    static_assert(!usable || has_analyze_pattern<Solver>::value,
                  "nonlinear_iterations: the solver must have analyzePattern(const MatrixType&)");
    static_assert(!usable || has_factorize<Solver>::value,
                  "nonlinear_iterations: the solver must have factorize(const MatrixType&)");
    static_assert(!usable || has_info<Solver>::value,
                  "nonlinear_iterations: the solver must have info() const, returning "
                  "Eigen::ComputationInfo");
    static_assert(!usable || has_solve<Solver>::value,
                  "nonlinear_iterations: the solver must have solve(b) const for a dense vector b");
    static constexpr bool met = true;
};

// What the solver asks of A(x): its MatrixType must have A(x)'s scalar and
// index type. Nothing to check when no solver is named (void), when A(x) is
// not a sparse matrix or the solver has no sparse MatrixType (other messages
// say so).
template <typename Solver, typename Result, typename = void>
struct SolverFits {
    static constexpr bool met = true;
};
template <typename Solver, typename Result>
struct SolverFits<
    Solver, Result,
    std::enable_if_t<is_sparse_matrix<typename Solver::MatrixType>::value &&
                     std::is_base_of<Eigen::SparseMatrixBase<Result>, Result>::value>> {
    using Matrix = typename Solver::MatrixType;
    static_assert(std::is_same<typename Matrix::Scalar, typename Result::Scalar>::value,
                  "nonlinear_iterations: the scalar of the solver's MatrixType must be the scalar "
                  "of A(x)");
    static_assert(std::is_same<typename Matrix::StorageIndex, typename Result::StorageIndex>::value,
                  "nonlinear_iterations: the index type of the solver's MatrixType must be the "
                  "index type of A(x)");
    static constexpr bool met = true;
};

}  // namespace detail
}  // namespace nonlinear_iterations
