// SPDX-License-Identifier: MIT
// Instantiates every step and driver of the installed headers for float,
// double and long double, so that strict warning flags (-Wconversion,
// -Wshadow) see all of their code. Compiled, not run, by the consumer checks.
#include <nonlinear_iterations/matrix_free.hpp>
#include <nonlinear_iterations/newton_arctan.hpp>
#include <nonlinear_iterations/nonlinear_iteration.hpp>
#include <nonlinear_iterations/tridiagonal_problem.hpp>
#include <nonlinear_iterations/tridiagonal_solver.hpp>

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

#include <functional>
#include <sstream>

// Nothing of the library is at global scope, so a consumer may use every one
// of its names for something else.
int fixed_point_step, newton_step, fixed_point_solve, newton_solve, fixed_point_method,
    newton_method, newton_arctan, newton_arctan_step, newton_arctan_history,
    newton_arctan_max_steps, for_each_tridiagonal_entry, insert_tridiagonal_pattern,
    TridiagonalShift, IterationResult, StopReason, SolveOptions, OuterProduct, StepInfo, to_string,
    detail, with_solver, WithSolver, Analysis, TridiagonalSolver, with_jacobian, WithJacobian,
    matrix_free, MatrixFree, jacobian_error;

namespace {

template <typename Scalar>
struct Shifted {
    using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    Eigen::SparseMatrix<Scalar> operator()(const Vector& x) const
    {
        Eigen::SparseMatrix<Scalar> M(x.size(), x.size());
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            // SparseMatrix::insert requires that the entry does not exist yet, which holds because
            // each (i, i) is visited once. At x = (1, 1, 1) every entry is 3 + sqrt(3), about
            // 4.73.
            M.insert(i, i) = Scalar(3) + x.norm();
        }
        return M;
    }
};

// Results are folded into the returned sum or written to x_new or out. The vector b doubles as
// right-hand side and current iterate, which is enough to select the overloads.
template <typename Scalar>
int instantiate()
{
    namespace nli = nonlinear_iterations;
    using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    const Shifted<Scalar> A;
    const Vector b = Vector::Ones(3);
    Vector x_new;
    nli::fixed_point_step(A, b, b, x_new);
    // A segment is a temporary view that cannot be resized, so x_new must already have length 3
    // here; it is declared empty, and the step before this one has to size it.
    nli::newton_step(A, b, b, x_new.segment(0, 3));
    std::ostringstream out;
    nli::fixed_point_method(A, b, 1e-6, 1e-6, 10, out);
    nli::newton_method(A, b, 1e-6, 1e-6, 10, out);
    nli::newton_step(A, b, b, x_new, nli::OuterProduct::implicit);
    nli::SolveOptions options;
    options.atol = 1e-6;
    options.outer_product = nli::OuterProduct::implicit;
    const auto observe = [](int, double) {};
    // A stand-in for the Jacobian, enough to instantiate every path.
    const auto J = [&A](const Vector& x) { return A(x); };
    // J's closure holds a reference to A, so AJ and whatever wraps it are usable only while A is
    // alive.
    const auto AJ = nli::with_jacobian(A, J);
    nli::newton_step(AJ, b, b, x_new);
    nli::newton_step(nli::matrix_free(A), b, b, x_new);
    // std::cref passes a reference wrapper instead of the functor itself, so AJ must outlive the
    // call.
    nli::newton_step(nli::matrix_free(std::cref(AJ)), b, b, x_new);
    nli::newton_method(nli::matrix_free(A), b, 1e-6, 1e-6, 10, out);
    const Scalar error = nli::jacobian_error(A, J, b);
    // Unlike observe, which returns nothing, this callback takes a StepInfo and returns bool, so
    // both callback forms get instantiated.
    const auto stop = [](const nli::StepInfo<Vector>& info) { return info.residual > 0; };
    nli::SolveOptions accelerated;
    // A positive depth is for fixed_point_solve only; newton_solve throws std::invalid_argument on
    // it, so accelerated is never passed there.
    accelerated.anderson_depth = 2;
    accelerated.residual_tolerance = 1e-6;
    const auto tridiagonal =
        nli::with_solver<nli::TridiagonalSolver<Scalar>>(A, nli::Analysis::once);
    const auto ldlt = nli::with_solver<Eigen::SimplicialLDLT<Eigen::SparseMatrix<Scalar>>>(A);
    nli::fixed_point_step(tridiagonal, b, b, x_new);
    nli::newton_step(ldlt, b, b, x_new, nli::OuterProduct::implicit);
    nli::fixed_point_method(ldlt, b, 1e-6, 1e-6, 10, out);
    nli::newton_method(tridiagonal, b, 1e-6, 1e-6, 10, out);
    nli::newton_solve(nli::with_solver<nli::TridiagonalSolver<Scalar>>(AJ, nli::Analysis::once), b,
                      options);
    nli::newton_step(nli::matrix_free(tridiagonal), b, b, x_new);
    return (error >= 0 ? 1 : 0) + nli::newton_solve(AJ, b, options).steps +
           nli::newton_solve(nli::matrix_free(AJ), b, options, observe).steps +
           nli::fixed_point_solve(AJ, b, options).steps +
           nli::fixed_point_solve(tridiagonal, b, options).steps +
           nli::newton_solve(ldlt, b, options).steps +
           nli::fixed_point_solve(A, b, 1e-6, 1e-6, 10).steps +
           nli::newton_solve(A, b, 1e-6, 1e-6, 10).steps +
           nli::fixed_point_solve(A, b, Vector::Zero(3), options, observe).steps +
           nli::newton_solve(A, b, options).steps +
           nli::fixed_point_solve(A, b, b, accelerated, stop).steps +
           nli::newton_solve(A, b, options, stop).steps;
}

}  // namespace

int main()
{
    namespace nli = nonlinear_iterations;
    Eigen::SparseMatrix<double> T(4, 4);
    // The pattern goes into T before A is built from it.
    nli::insert_tridiagonal_pattern(T);
    const nli::TridiagonalShift A(T, 4);
    std::ostringstream out;
    nli::newton_method(A, Eigen::VectorXd::Ones(4), 1e-13, 1e-11, 10, out);
    nli::newton_arctan(2.0, out);
    // Addition binds tighter than the comparison, so the three sums are added first: a total of 3,
    // say, gives exit status 0, and a total of 0 gives 1.
    return instantiate<float>() + instantiate<double>() + instantiate<long double>() > 0 ? 0 : 1;
}
