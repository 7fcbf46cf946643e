// SPDX-License-Identifier: MIT
// The factorisation of A(x) in a step, and what a solve keeps of it from one
// step to the next (the frame of a step that solves with it is in
// factorized_step.hpp). By default A(x) is copied into column-major storage and
// factorised by a fresh SparseLU under COLAMD at every step. With a solver
// named by with_solver, A(x) is taken as it stands where it is already the
// compressed matrix that the solver takes, and under Analysis::once one
// solver object serves the whole solve, analysing only when the pattern
// changes.
#pragma once

#include <nonlinear_iterations/detail/analysed_pattern.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/plain_arrays.hpp>
#include <nonlinear_iterations/detail/requirements.hpp>
#include <nonlinear_iterations/detail/solver_traits.hpp>
#include <nonlinear_iterations/detail/sparse_lu.hpp>
#include <nonlinear_iterations/types.hpp>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <optional>
#include <type_traits>

namespace nonlinear_iterations {

namespace detail {

// The column-major matrix of A(x) for an iterate of type X.
template <typename MatrixFunctor, typename X>
using column_major_t = Eigen::SparseMatrix<
    typename sparse_scalar<typename functor_result<MatrixFunctor, X>::type>::type, Eigen::ColMajor,
    typename functor_result<MatrixFunctor, X>::type::StorageIndex>;

// The solver of a step: Named, the one that the problem names, else
// SparseLU under COLAMD.
template <typename Named, typename Matrix>
using solver_of_t = std::conditional_t<std::is_void<Named>::value, sparse_lu_t<Matrix>, Named>;

// Calls use(M) with A(x) as a compressed Matrix: A's own matrix where it is
// one already, and a compressed copy otherwise. A Matrix returned by value
// is the step's own (the copy is elided) and is compressed in place;
// one returned by reference is never written.
template <typename Matrix, typename MatrixFunctor, typename X, typename Use>
bool with_compressed(const MatrixFunctor& A, const X& x, const Use& use)
{
    using Result = decltype(A(x));
    if constexpr (std::is_same<Result, Matrix>::value) {
        Matrix M = A(x);
        M.makeCompressed();
        return use(static_cast<const Matrix&>(M));
    } else if constexpr (std::is_same<std::decay_t<Result>, Matrix>::value) {
        const Matrix& M = A(x);
        if (M.isCompressed()) {
            return use(M);
        }
        Matrix copy(M);
        copy.makeCompressed();
        return use(static_cast<const Matrix&>(copy));
    } else {
        Matrix copy(A(x));
        copy.makeCompressed();
        return use(static_cast<const Matrix&>(copy));
    }
}

// The factorisation of each step of one solve, or of one lone step.
// Calling it with (A, x, admit, use) calls A(x) once and passes the matrix
// to admit, which may throw, and says whether there is anything to
// factorise; then it factorises the matrix and hands the solver to use. It
// returns false, without calling use, when the factorisation failed.
//
// The default: as ever, a copy and a fresh SparseLU under COLAMD.
template <typename Solver>
class DefaultFactorization {
public:
    explicit DefaultFactorization(Analysis) {}

    template <typename MatrixFunctor, typename DerivedX, typename Admit, typename Use>
    bool operator()(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedX>& x,
                    const Admit& admit, const Use& use)
    {
        const auto M = detail::column_major_copy(A, x);
        if (!admit(M)) {
            return true;
        }
        Solver lu;
        if (!detail::factorize(lu, M)) {
            return false;
        }
        use(static_cast<const Solver&>(lu));
        return true;
    }
};

// A named solver, on A(x) as it stands where it can, fresh at every step or
// kept for the whole solve.
template <typename Solver_>
class NamedFactorization {
public:
    using Solver = Solver_;
    using Matrix = typename Solver::MatrixType;

    explicit NamedFactorization(Analysis analysis) : analysis_(analysis) {}

    template <typename MatrixFunctor, typename DerivedX, typename Admit, typename Use>
    bool operator()(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedX>& x,
                    const Admit& admit, const Use& use)
    {
        return run(
            A, x, admit, [](Solver& solver, const Matrix& M) { solver.factorize(M); }, use);
    }

    // As operator(), for a solver that solves_while_factorizing: out = the
    // solution for b, from the factorisation's own pass over the rows.
    template <typename MatrixFunctor, typename DerivedX, typename Admit, typename DerivedB,
              typename DerivedOut>
    bool factorize_and_solve(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedX>& x,
                             const Admit& admit, const Eigen::MatrixBase<DerivedB>& b,
                             Eigen::MatrixBase<DerivedOut>& out)
    {
        static_assert(solves_while_factorizing<Solver>::value, "the solver cannot fuse");
        return run(
            A, x, admit,
            [&](Solver& solver, const Matrix& M) {
                out.derived() = solver.factorizeAndSolve(M, b.derived());
            },
            [](const Solver&) {});
    }

private:
    // The frame of both: with_compressed, admit, the finiteness check the
    // solver needs, then factorize(solver, M) on a fresh or the kept solver
    // and, where it succeeded, use(solver).
    template <typename MatrixFunctor, typename DerivedX, typename Admit, typename Factorize,
              typename Use>
    bool run(const MatrixFunctor& A, const Eigen::MatrixBase<DerivedX>& x, const Admit& admit,
             const Factorize& factorize, const Use& use)
    {
        return detail::with_compressed<Matrix>(A, x.derived(), [&](const Matrix& M) {
            if (!admit(M)) {
                return true;
            }
            // As on the default path: a solver may accept a NaN or an
            // infinity and solve to a finite but wrong vector.
            if (!refuses_non_finite<Solver>::value && !detail::all_finite(M.coeffs())) {
                return false;
            }
            return analysis_ == Analysis::once ? factorize_kept(M, factorize, use)
                                               : factorize_fresh(M, factorize, use);
        });
    }

    template <typename Factorize, typename Use>
    static bool factorize_fresh(const Matrix& M, const Factorize& factorize, const Use& use)
    {
        Solver solver;
        solver.analyzePattern(M);
        factorize(solver, M);
        if (solver.info() != Eigen::Success) {
            return false;
        }
        use(static_cast<const Solver&>(solver));
        return true;
    }

    template <typename Factorize, typename Use>
    bool factorize_kept(const Matrix& M, const Factorize& factorize, const Use& use)
    {
        if (!kept_) {
            kept_.emplace();
        }
        if constexpr (!analyses_nothing<Solver>::value) {
            if (!pattern_.matches(M)) {
                kept_->analyzePattern(M);
                pattern_.record(M);
            }
        }
        factorize(*kept_, M);
        if (kept_->info() != Eigen::Success) {
            pattern_.forget();  // a failed solver analyses afresh at the next step
            return false;
        }
        use(static_cast<const Solver&>(*kept_));
        return true;
    }

    Analysis analysis_;
    std::optional<Solver> kept_;
    AnalysedPattern<Matrix> pattern_;
};

// The factorisation of M(x) = functor(x) in problem P's steps, for
// iterates of type X.
template <typename P, typename Functor, typename X>
using factorization_t = std::conditional_t<
    std::is_void<typename P::solver>::value,
    DefaultFactorization<solver_of_t<void, column_major_t<Functor, X>>>,
    NamedFactorization<solver_of_t<typename P::solver, column_major_t<Functor, X>>>>;

// What the steps of a solve keep from one to the next (Keep::for_the_solve,
// under the problem's analysis), or what a lone step uses (Keep::nothing).
enum class Keep { nothing, for_the_solve };

template <typename X, typename P, typename Functor>
factorization_t<P, Functor, X> make_factorization(const P& problem, const Functor&, Keep keep)
{
    return factorization_t<P, Functor, X>(keep == Keep::for_the_solve ? problem.analysis
                                                                      : Analysis::every_step);
}

}  // namespace detail
}  // namespace nonlinear_iterations
