// SPDX-License-Identifier: MIT
// The factorisation of A(x) in a step, and what a solve keeps of it from one
// step to the next. By default A(x) is copied into column-major storage and
// factorised by a fresh SparseLU under COLAMD at every step. With a solver
// named by with_solver, A(x) is taken as it stands where it is already the
// compressed matrix that the solver takes, and under Analysis::once one
// solver object serves the whole solve, analysing only when the pattern
// changes.
#pragma once

#include <nonlinear_iterations/detail/checks.hpp>
#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/requirements.hpp>
#include <nonlinear_iterations/detail/solver_traits.hpp>
#include <nonlinear_iterations/detail/sparse_lu.hpp>
#include <nonlinear_iterations/detail/step_status.hpp>
#include <nonlinear_iterations/types.hpp>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <vector>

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

// The sparsity pattern that a kept solver analysed: the size and the outer
// and inner index arrays of a compressed matrix. The sizes and the number
// of entries are compared first, then the outer array, then the inner. A
// full tridiagonal pattern (3n - 2 entries, each outer slice holding the
// band's rows in order), which its size alone determines, is recorded as
// that fact, and a later matrix is checked against the band itself: half
// the reads of comparing two copies, and no copy kept.
template <typename Matrix>
class AnalysedPattern {
public:
    bool matches(const Matrix& M) const
    {
        if (!recorded_ || M.rows() != rows_ || M.cols() != cols_ || M.nonZeros() != nonzeros_) {
            return false;
        }
        if (band_) {
            return is_band(M);
        }
        return std::equal(outer_.begin(), outer_.end(), M.outerIndexPtr()) &&
               std::equal(inner_.begin(), inner_.end(), M.innerIndexPtr());
    }

    void record(const Matrix& M)
    {
        rows_ = M.rows();
        cols_ = M.cols();
        nonzeros_ = M.nonZeros();
        band_ = is_band(M);
        if (band_) {
            outer_ = {};
            inner_ = {};
        } else {
            outer_.assign(M.outerIndexPtr(), M.outerIndexPtr() + M.outerSize() + 1);
            inner_.assign(M.innerIndexPtr(), M.innerIndexPtr() + M.nonZeros());
        }
        recorded_ = true;
    }

    void forget() { recorded_ = false; }

private:
    using Index = typename Matrix::StorageIndex;

    // Whether the compressed M is square and stored as the full band: slice
    // j holds j - 1, j and j + 1 of the n, clipped to the matrix. The band is
    // symmetric, so either storage order reads the same.
    static bool is_band(const Matrix& M)
    {
        const Eigen::Index n = M.rows();
        if (n == 0 || M.cols() != n || M.nonZeros() != 3 * n - 2) {
            return false;
        }
        const Index* outer = M.outerIndexPtr();
        const Index* inner = M.innerIndexPtr();
        if (n == 1) {
            return outer[0] == 0 && outer[1] == 1 && inner[0] == 0;
        }
        // The first and last slices hold two entries, the others three; the
        // loop over the others has no branch, so that it runs at the speed
        // of reading the arrays.
        // Any difference from the band sets a bit of mismatch.
        Index mismatch = outer[0] | inner[0] | (inner[1] ^ 1);
        for (Index j = 1; j + 1 < Index(n); ++j) {
            const Index* slice = inner + (3 * j - 1);
            mismatch |= (outer[j] ^ (3 * j - 1)) | (slice[0] ^ (j - 1)) | (slice[1] ^ j) |
                        (slice[2] ^ (j + 1));
        }
        const Index last = Index(n - 1);
        mismatch |= (outer[last] ^ (3 * last - 1)) | (outer[last + 1] ^ (3 * last + 1)) |
                    (inner[3 * last - 1] ^ (last - 1)) | (inner[3 * last] ^ last);
        const bool band = mismatch == 0;
        return band;
    }

    bool recorded_ = false;
    bool band_ = false;
    Eigen::Index rows_ = 0;
    Eigen::Index cols_ = 0;
    Eigen::Index nonzeros_ = 0;
    std::vector<Index> outer_;
    std::vector<Index> inner_;
};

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
template <typename Solver_>
class DefaultFactorization {
public:
    using Solver = Solver_;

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
            if (!refuses_non_finite<Solver>::value && !M.coeffs().allFinite()) {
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
        if (!pattern_.matches(M)) {
            kept_->analyzePattern(M);
            pattern_.record(M);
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

// The finish of a step whose result is M(x)^{-1} b alone, rescaled where
// it overflows, which a solver that solves_while_factorizing computes in
// its factorisation's pass.
struct SolveForB {};

// Whether a factorisation (anything called as (M, x, admit, use)) names a
// Solver that solves_while_factorizing, for its factorize_and_solve.
template <typename Factorization, typename = void>
struct fuses_solve_for_b : std::false_type {
};
template <typename Factorization>
struct fuses_solve_for_b<Factorization, std::void_t<typename Factorization::Solver>>
    : solves_while_factorizing<typename Factorization::Solver> {
};

// out = M(x)^{-1} b, rescaled where it overflows, through the factorisation,
// as its call with admit does.
template <typename Factorization, typename MatrixFunctor, typename DerivedX, typename Admit,
          typename DerivedB, typename DerivedOut>
bool solve_for_b(Factorization& factorization, const MatrixFunctor& M,
                 const Eigen::MatrixBase<DerivedX>& x, const Admit& admit,
                 const Eigen::MatrixBase<DerivedB>& b, Eigen::MatrixBase<DerivedOut>& out)
{
    if constexpr (fuses_solve_for_b<Factorization>::value) {
        return factorization.factorize_and_solve(M, x, admit, b, out);
    } else {
        using Vector = typename DerivedB::PlainObject;
        return factorization(M, x, admit, [&](const auto& solver) {
            out.derived() = detail::rescaling_solve<Vector>(solver, b);
        });
    }
}

// The frame of every step that solves with a factorised matrix M(x), named
// `name` ("A(x)" or "J(x)") in a refusal: M(x) checked against b's size,
// the empty system, and the factorisation of M(x), after which out =
// finish(solver), or M(x)^{-1} b for the finish SolveForB;
// StepStatus::factorization_failed when the factorisation
// failed (out is then NaN). The sizes of b, x and out are the caller's to
// check (check_step_arguments), once for a whole solve.
template <typename Factorization, typename MatrixFunctor, typename DerivedB, typename DerivedX,
          typename DerivedOut, typename Finish>
StepStatus factorized_solve(const char* routine, const char* name, Factorization& factorization,
                            const MatrixFunctor& M, const Eigen::MatrixBase<DerivedB>& b,
                            const Eigen::MatrixBase<DerivedX>& x,
                            Eigen::MatrixBase<DerivedOut>& out, const Finish& finish)
{
    // M(x) is checked against b even for an empty system, which is then not
    // factorised: SparseLU cannot take a 0 x 0 matrix.
    const auto admit = [&](const auto& matrix) {
        detail::check_matrix(routine, matrix, b.size(), name);
        return b.size() != 0;
    };
    bool factorized = false;
    if constexpr (std::is_same<Finish, SolveForB>::value) {
        factorized = detail::solve_for_b(factorization, M, x, admit, b, out);
    } else {
        const auto use = [&](const auto& solver) { out.derived() = finish(solver); };
        factorized = factorization(M, x, admit, use);
    }
    if (!factorized) {
        detail::fill_with_nan(b.size(), out);
        return StepStatus::factorization_failed;
    }
    if (b.size() == 0) {
        out.derived() = b;
    }
    return StepStatus::solved;
}

// A direction whose factorisation takes A(x).
struct FactorisesA {
    template <typename P>
    static const auto& factorised(const P& problem)
    {
        return problem.A;
    }
};

// A direction whose full step is a function of A(x)'s factorisation:
// Derived::full_step<Vector>(lu, b, x) gives x_hat, and delta = x_hat - x.
template <typename Derived>
struct FactorisedDirection : FactorisesA {
    template <typename Frame>
    StepStatus operator()(const Frame& s) const
    {
        using Vector = typename Frame::Vector;
        const auto& self = static_cast<const Derived&>(*this);
        const StepStatus status = detail::factorized_solve(
            s.routine, "A(x)", s.factorization, s.problem.A, s.b, s.x, s.x_hat,
            [&](const auto& lu) { return self.template full_step<Vector>(lu, s.b, s.x); });
        detail::full_step_delta(s.delta, s.x, s.x_hat);
        return status;
    }
};

}  // namespace detail
}  // namespace nonlinear_iterations
