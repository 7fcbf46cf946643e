// SPDX-License-Identifier: MIT
// Calls that must not compile, one for each macro below. The consumer
// checks compile each case alone and expect the first error to be the
// library's own static_assert (or #error), not a message from deep inside
// Eigen. FAST_MATH is compiled with -ffast-math, and with -ffinite-math-only
// alone, and includes the header only.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

#include <complex>

namespace nli = nonlinear_iterations;

// The well-formed A(x) of the cases below: a const call operator, double entries, column-major
// storage and the size of x in both dimensions. Pairing it with one bad argument leaves that
// argument as the thing to be refused. The matrix stores no entries and so is singular, which does
// not matter where the calls are only compiled.
struct Sparse {
    Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd& x) const
    {
        return Eigen::SparseMatrix<double>(x.size(), x.size());
    }
};

// The cases form one #if/#elif chain, so with two macros defined only the earlier one is compiled.
// With none of them defined, main only builds b and returns its size.
int main()
{
    const Eigen::VectorXd b = Eigen::VectorXd::Ones(3);
#if defined(DENSE_MATRIX)
    const auto dense = [](const Eigen::VectorXd& x) {
        // eval() makes the lambda return a plain MatrixXd. Without it the deduced return type
        // would be Eigen's unevaluated identity expression, and the case would try a different
        // type.
        return Eigen::MatrixXd::Identity(x.size(), x.size()).eval();
    };
    nli::fixed_point_solve(dense, b, nli::SolveOptions{});
#elif defined(SCALAR_MISMATCH)
    const auto single = [](const Eigen::VectorXd& x) {
        return Eigen::SparseMatrix<float>(x.size(), x.size());
    };
    nli::newton_solve(single, b, nli::SolveOptions{});
#elif defined(ROW_VECTOR)
    // Entries are double, as in A(x), so only the orientation is wrong: 1 x 3 where a column is
    // needed.
    const Eigen::RowVectorXd row = Eigen::RowVectorXd::Ones(3);
    nli::fixed_point_solve(Sparse{}, row, nli::SolveOptions{});
#elif defined(COMPLEX_SCALAR)
    const Eigen::VectorXcd z = Eigen::VectorXcd::Ones(3);
    nli::newton_solve(Sparse{}, z, nli::SolveOptions{});
#elif defined(INTEGER_SCALAR)
    const Eigen::VectorXi k = Eigen::VectorXi::Ones(3);
    nli::fixed_point_solve(Sparse{}, k, nli::SolveOptions{});
#elif defined(NON_CONST_FUNCTOR)
    // Differs from Sparse only in the missing const on operator(), so it cannot be called through
    // a const object or reference.
    struct Mutable {
        Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd& x)
        {
            return Eigen::SparseMatrix<double>(x.size(), x.size());
        }
    };
    Eigen::VectorXd x_new;
    nli::newton_step(Mutable{}, b, b, x_new);
#elif defined(JACOBIAN_DENSE)
    const auto dense = [](const Eigen::VectorXd& x) {
        return Eigen::MatrixXd::Identity(x.size(), x.size()).eval();
    };
    // A itself is well formed here; the dense result comes from the Jacobian alone.
    nli::newton_solve(nli::with_jacobian(Sparse{}, dense), b, nli::SolveOptions{});
#elif defined(JACOBIAN_SCALAR_MISMATCH)
    const auto single = [](const Eigen::VectorXd& x) {
        return Eigen::SparseMatrix<float>(x.size(), x.size());
    };
    Eigen::VectorXd x_new;
    nli::newton_step(nli::with_jacobian(Sparse{}, single), b, b, x_new);
#elif defined(JACOBIAN_NON_CONST)
    struct Mutable {
        Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd& x)
        {
            return Eigen::SparseMatrix<double>(x.size(), x.size());
        }
    };
    nli::newton_solve(nli::with_jacobian(Sparse{}, Mutable{}), b, nli::SolveOptions{});
#elif defined(JACOBIAN_CHECK_DENSE)
    const auto dense = [](const Eigen::VectorXd& x) {
        return Eigen::MatrixXd::Identity(x.size(), x.size()).eval();
    };
    // The Jacobian is passed here as an argument of its own, not wrapped by with_jacobian, so this
    // is a separate way in for a dense one.
    nli::jacobian_error(Sparse{}, dense, b);
#elif defined(WRAPPED_NON_CONST_FUNCTOR)
    struct Mutable {
        Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd& x)
        {
            return Eigen::SparseMatrix<double>(x.size(), x.size());
        }
    };
    // The roles of JACOBIAN_NON_CONST swapped: the wrapped A lacks the const and the Jacobian is
    // the valid one.
    nli::newton_solve(nli::with_jacobian(Mutable{}, Sparse{}), b, nli::SolveOptions{});
#elif defined(SOLVER_WITHOUT_FACTORIZE)
    // Has MatrixType, analyzePattern, info and solve, so that factorize is the member found
    // missing. The bodies are placeholders, there for their signatures.
    struct ComputeOnly {  // compute() alone, as some solvers offer
        using MatrixType = Eigen::SparseMatrix<double>;
        void analyzePattern(const MatrixType&) {}
        void compute(const MatrixType&) {}
        Eigen::ComputationInfo info() const { return Eigen::Success; }
        Eigen::VectorXd solve(const Eigen::VectorXd& y) const { return y; }
    };
    nli::fixed_point_solve(nli::with_solver<ComputeOnly>(Sparse{}), b, nli::SolveOptions{});
#elif defined(SOLVER_INDEX_MISMATCH)
    using LongIndexed = Eigen::SimplicialLDLT<Eigen::SparseMatrix<double, Eigen::ColMajor, long> >;
    // Scalar and storage order agree with A(x); only the index type differs, long against the
    // default int of Eigen::SparseMatrix. The two are distinct types even where they have the same
    // width.
    nli::newton_solve(nli::with_solver<LongIndexed>(Sparse{}), b, nli::SolveOptions{});
#elif defined(X0_SCALAR)
    // A(x) and b agree on double, which leaves the float start vector as the only mismatch.
    const Eigen::VectorXf x0 = Eigen::VectorXf::Ones(3);
    nli::fixed_point_solve(Sparse{}, b, x0, nli::SolveOptions{});
#elif defined(X0_SCALAR_NEWTON)
    const Eigen::VectorXf x0 = Eigen::VectorXf::Ones(3);
    nli::newton_solve(Sparse{}, b, x0, nli::SolveOptions{});
#elif defined(FIVE_ARGUMENT_DENSE_MATRIX)
    const auto dense = [](const Eigen::VectorXd& x) {
        return Eigen::MatrixXd::Identity(x.size(), x.size()).eval();
    };
    Eigen::VectorXd x_new;
    // The OuterProduct is passed explicitly, so this call form is tried as well as the
    // four-argument one above.
    nli::newton_step(dense, b, b, x_new, nli::OuterProduct::implicit);
#elif defined(FIVE_ARGUMENT_ITERATE_SCALAR)
    // Only the current iterate is float; b, x_new and A(x) are all double.
    const Eigen::VectorXf x = Eigen::VectorXf::Ones(3);
    Eigen::VectorXd x_new;
    nli::newton_step(Sparse{}, b, x, x_new, nli::OuterProduct::dense);
#elif defined(FIXED_POINT_METHOD_DENSE_MATRIX)
    const auto dense = [](const Eigen::VectorXd& x) {
        return Eigen::MatrixXd::Identity(x.size(), x.size()).eval();
    };
    nli::fixed_point_method(dense, b, 1e-13, 1e-11, 10);
#elif defined(NEWTON_METHOD_ROW_VECTOR)
    const Eigen::RowVectorXd row = Eigen::RowVectorXd::Ones(3);
    nli::newton_method(Sparse{}, row, 1e-13, 1e-11, 10);
#elif defined(NEWTON_METHOD_SCALAR_MISMATCH)
    const auto single = [](const Eigen::VectorXd& x) {
        return Eigen::SparseMatrix<float>(x.size(), x.size());
    };
    nli::newton_method(single, b, 1e-13, 1e-11, 10);
#endif
    return int(b.size());
}
