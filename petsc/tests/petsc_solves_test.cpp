// SPDX-License-Identifier: MIT
// The solves on PETSc against the serial library's on the same problems,
// and the inputs they refuse, on however many ranks mpirun starts. Every
// rank runs every test; each check holds on every rank.
#include <nonlinear_iterations/nonlinear_iteration.hpp>
#include <nonlinear_iterations/petsc.hpp>
#include <nonlinear_iterations/solver_choice.hpp>
#include <nonlinear_iterations/tridiagonal_problem.hpp>
#include <nonlinear_iterations/with_jacobian.hpp>

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "distributed_problems.hpp"
#include "jacobian_problems.hpp"

namespace {

namespace ni = nonlinear_iterations;
namespace np = nonlinear_iterations::petsc;
using petsc_tests::gather;
using petsc_tests::make_mat;
using petsc_tests::make_vec;
using petsc_tests::ok;
using Sparse = Eigen::SparseMatrix<double>;
using SerialMatrix = std::function<Sparse(const Eigen::VectorXd&)>;
using Fill = std::function<void(Vec, Mat, bool)>;

int rank()
{
    return PetscGlobalRank;
}
int ranks()
{
    int size = 1;
    MPI_Comm_size(PETSC_COMM_WORLD, &size);
    return size;
}

// ||a - b|| / ||b||, or ||a|| where b = 0.
double relative_difference(const Eigen::VectorXd& a, const Eigen::VectorXd& b)
{
    const double scale = b.norm();
    return (a - b).norm() / (scale > 0 ? scale : 1);
}

// The PETSc objects of one problem, destroyed with it.
struct Distributed {
    Mat A = nullptr, J = nullptr;
    Vec b = nullptr, x = nullptr;
    Distributed(PetscInt n, PetscInt d_nz, PetscInt o_nz, const Eigen::VectorXd& rhs,
                const Eigen::VectorXd& x0)
        : A(make_mat(n, d_nz, o_nz)), J(make_mat(n, d_nz, o_nz)), b(make_vec(rhs)), x(make_vec(x0))
    {
    }
    ~Distributed()
    {
        MatDestroy(&A);
        MatDestroy(&J);
        VecDestroy(&b);
        VecDestroy(&x);
    }
    Distributed(const Distributed&) = delete;
    Distributed& operator=(const Distributed&) = delete;
};

// A problem in both forms: the fill of the distributed rows, and the
// serial A(x) and J(x) for the library.
struct Problem {
    std::string name;
    PetscInt n;
    PetscInt d_nz, o_nz;  // preallocation a row
    Fill fill;
    SerialMatrix A, J;
    Eigen::VectorXd b;
    Eigen::VectorXd x0;
};

Sparse norm_shift_matrix(const Eigen::VectorXd& x, bool jacobian)
{
    const Eigen::Index n = x.size();
    const double s = x.norm();
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(n, n);
    for (Eigen::Index i = 0; i < n; ++i) {
        M(i, i) = 3 + s;
        if (i > 0) {
            M(i, i - 1) = 1;
            M(i - 1, i) = 1;
        }
    }
    if (jacobian && s > 0) {
        M += x * x.transpose() / s;
    }
    return M.sparseView();
}

Problem norm_shift(PetscInt n)
{
    Eigen::VectorXd b(n);
    for (PetscInt i = 0; i < n; ++i) {
        b(i) = std::sin(1.0 + 2.0 * static_cast<double>(i));
    }
    const petsc_tests::NormShift p{n};
    return {"norm_shift_" + std::to_string(n),
            n,
            n,
            n,
            [p](Vec x, Mat M, bool J) { p.fill(x, M, J); },
            [](const Eigen::VectorXd& x) { return norm_shift_matrix(x, false); },
            [](const Eigen::VectorXd& x) { return norm_shift_matrix(x, true); },
            b,
            b};
}

Problem path_conductivity(PetscInt n)
{
    const petsc_tests::Conductivity<petsc_tests::Path> p{{n}};
    return {"conductivity_1d_" + std::to_string(n),
            n,
            3,
            2,
            [p](Vec x, Mat M, bool J) { p.fill(x, M, J); },
            problems::Conductivity<double>{},
            problems::ConductivityJacobian<double>{},
            problems::conductivity_rhs<double>(n),
            Eigen::VectorXd::Zero(n)};
}

Problem grid_conductivity(PetscInt N)
{
    const petsc_tests::Conductivity<petsc_tests::Grid> p{{N}};
    return {"conductivity_2d_" + std::to_string(N) + "x" + std::to_string(N),
            N * N,
            5,
            4,
            [p](Vec x, Mat M, bool J) { p.fill(x, M, J); },
            [N](const Eigen::VectorXd& x) { return petsc_tests::grid_conductivity(x, N, false); },
            [N](const Eigen::VectorXd& x) { return petsc_tests::grid_conductivity(x, N, true); },
            petsc_tests::grid_rhs(N),
            Eigen::VectorXd::Zero(N * N)};
}

enum class Method { fixed_point, newton };

ni::IterationResult<Eigen::VectorXd> serial_solve(const Problem& p, Method method,
                                                  const ni::SolveOptions& options,
                                                  std::vector<double>* updates = nullptr)
{
    const auto record = [updates](int, double update) {
        if (updates) {
            updates->push_back(update);
        }
    };
    // A(x) is symmetric positive definite in every problem here: the
    // library's Cholesky, analysed once, is its fastest serial solve.
    if (method == Method::fixed_point) {
        return ni::fixed_point_solve(
            ni::with_solver<Eigen::SimplicialLDLT<Sparse>>(p.A, ni::Analysis::once), p.b, p.x0,
            options, record);
    }
    return ni::newton_solve(ni::with_jacobian(p.A, p.J), p.b, p.x0, options, record);
}

// The side of the 2-D conductivity's grid: 512 unless -test_grid says.
PetscInt grid_side = 512;

// The distributed solve from the problem's x0, with the KSP from the options
// database (MUMPS, set in main) unless one is given.
ni::IterationResult<Vec> distributed_solve(const Problem& p, Distributed& d, Method method,
                                           const ni::SolveOptions& options,
                                           std::vector<double>* updates = nullptr,
                                           KSP ksp = nullptr)
{
    const auto fill_A = [&p](Vec x, Mat M) { p.fill(x, M, false); };
    const auto fill_J = [&p](Vec x, Mat M) { p.fill(x, M, true); };
    const auto record = [updates](int, double update) {
        if (updates) {
            updates->push_back(update);
        }
    };
    if (method == Method::fixed_point) {
        return np::fixed_point_solve(fill_A, d.A, d.b, d.x, options, record, ksp);
    }
    return np::newton_solve(fill_A, d.A, fill_J, d.J, d.b, d.x, options, record, ksp);
}

// ---------------------------------------------------------------------------
// The same answers: the serial library's solution within 1e-10 relative, in
// the same number of steps +-1, with direct linear solves.

struct AnswerCase {
    std::string name;
    std::function<Problem()> problem;
    Method method;
    bool own_ksp;        // the caller's KSP instead of the options database's
    int anderson_depth;  // both solves' SolveOptions::anderson_depth
};

// Whether v is the same on every rank.
bool same_on_every_rank(int v)
{
    int low = v, high = v;
    MPI_Allreduce(&v, &low, 1, MPI_INT, MPI_MIN, PETSC_COMM_WORLD);
    MPI_Allreduce(&v, &high, 1, MPI_INT, MPI_MAX, PETSC_COMM_WORLD);
    return low == high;
}

class SameAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(SameAnswers, AsTheSerialLibrary)
{
    const AnswerCase& c = GetParam();
    const Problem p = c.problem();
    ni::SolveOptions options;
    options.anderson_depth = c.anderson_depth;
    const auto serial = serial_solve(p, c.method, options);
    ASSERT_TRUE(serial.converged()) << ni::to_string(serial.stopped_by);

    Distributed d(p.n, p.d_nz, p.o_nz, p.b, p.x0);
    KSP ksp = c.own_ksp ? petsc_tests::direct_ksp() : nullptr;
    const auto result = distributed_solve(p, d, c.method, options, nullptr, ksp);
    KSPDestroy(&ksp);
    EXPECT_TRUE(result.converged()) << ni::to_string(result.stopped_by);
    EXPECT_EQ(result.solution, d.x);
    EXPECT_NEAR(result.steps, serial.steps, 1);
    EXPECT_TRUE(same_on_every_rank(result.steps));
    EXPECT_LE(relative_difference(gather(d.x), serial.solution), 1e-10);
}

const AnswerCase answer_cases[] = {
    {"norm_shift_fixed_point", [] { return norm_shift(8); }, Method::fixed_point, false, 0},
    {"norm_shift_newton", [] { return norm_shift(8); }, Method::newton, false, 0},
    {"norm_shift_newton_own_ksp", [] { return norm_shift(8); }, Method::newton, true, 0},
    {"conductivity_1d_fixed_point", [] { return path_conductivity(100000); }, Method::fixed_point,
     false, 0},
    {"conductivity_1d_newton", [] { return path_conductivity(100000); }, Method::newton, true, 0},
    {"conductivity_2d_fixed_point", [] { return grid_conductivity(grid_side); },
     Method::fixed_point, true, 0},
    {"conductivity_2d_newton", [] { return grid_conductivity(grid_side); }, Method::newton, false,
     0},
    // Anderson's mixing on smaller 1-D and 2-D problems, which take as many
    // steps to converge as the larger ones.
    {"norm_shift_anderson_1", [] { return norm_shift(8); }, Method::fixed_point, false, 1},
    {"norm_shift_anderson_3", [] { return norm_shift(8); }, Method::fixed_point, true, 3},
    // More columns than unknowns: dependent, solved by the pivoted QR.
    {"norm_shift_3_anderson_5", [] { return norm_shift(3); }, Method::fixed_point, false, 5},
    {"conductivity_1d_anderson_1", [] { return path_conductivity(2000); }, Method::fixed_point,
     false, 1},
    {"conductivity_1d_anderson_3", [] { return path_conductivity(2000); }, Method::fixed_point,
     true, 3},
    {"conductivity_2d_anderson_1", [] { return grid_conductivity(grid_side / 4); },
     Method::fixed_point, true, 1},
    {"conductivity_2d_anderson_3", [] { return grid_conductivity(grid_side / 4); },
     Method::fixed_point, false, 3},
};
INSTANTIATE_TEST_SUITE_P(Problems, SameAnswers, ::testing::ValuesIn(answer_cases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Each option's test ends both solves at the same step, for the same reason,
// with the same observed updates.

struct OptionCase {
    std::string name;
    Method method;
    std::function<void(ni::SolveOptions&)> set;
};

class SameStops : public ::testing::TestWithParam<OptionCase> {};

TEST_P(SameStops, AsTheSerialLibrary)
{
    const OptionCase& c = GetParam();
    const Problem p = path_conductivity(60);
    ni::SolveOptions options;
    c.set(options);
    std::vector<double> serial_updates, updates;
    const auto serial = serial_solve(p, c.method, options, &serial_updates);
    Distributed d(p.n, p.d_nz, p.o_nz, p.b, p.x0);
    const auto result = distributed_solve(p, d, c.method, options, &updates);

    EXPECT_EQ(ni::to_string(result.stopped_by), ni::to_string(serial.stopped_by));
    EXPECT_EQ(result.steps, serial.steps);
    ASSERT_EQ(updates.size(), serial_updates.size());
    for (std::size_t i = 0; i < updates.size(); ++i) {
        // Updates at rounding's level differ by rounding.
        EXPECT_NEAR(updates[i], serial_updates[i],
                    1e-8 * serial_updates[0] + 1e-6 * serial_updates[i])
            << "step " << i;
    }
    EXPECT_LE(relative_difference(gather(d.x), serial.solution), 1e-10);
}

const OptionCase option_cases[] = {
    {"iteration_limit", Method::fixed_point, [](auto& o) { o.max_iterations = 3; }},
    {"atol", Method::newton, [](auto& o) { o.rtol = 0, o.atol = 1e-6; }},
    {"rtol", Method::fixed_point, [](auto& o) { o.rtol = 1e-4; }},
    {"residual", Method::fixed_point, [](auto& o) { o.residual_tolerance = 1e-5; }},
    {"residual_newton", Method::newton, [](auto& o) { o.residual_tolerance = 1e-9; }},
    // Any growth of ||F|| past a tenth of its start ends the solve.
    {"diverged", Method::fixed_point, [](auto& o) { o.divergence_tolerance = 0.1; }},
    {"relaxation", Method::fixed_point, [](auto& o) { o.relaxation = 0.5; }},
    {"backtracking_fixed_point", Method::fixed_point,
     [](auto& o) { o.line_search = ni::LineSearch::backtracking; }},
    {"backtracking_newton", Method::newton,
     [](auto& o) { o.line_search = ni::LineSearch::backtracking; }},
    {"no_steps", Method::newton, [](auto& o) { o.max_iterations = 0; }},
    // The update tests see the plain step's update under Anderson's mixing.
    {"anderson_rtol", Method::fixed_point, [](auto& o) { o.anderson_depth = 3, o.rtol = 1e-4; }},
    {"anderson_atol", Method::fixed_point,
     [](auto& o) { o.anderson_depth = 2, o.rtol = 0, o.atol = 1e-9; }},
    {"anderson_residual", Method::fixed_point,
     [](auto& o) { o.anderson_depth = 1, o.residual_tolerance = 1e-7; }},
    {"anderson_iteration_limit", Method::fixed_point,
     [](auto& o) { o.anderson_depth = 3, o.max_iterations = 2; }},
};
INSTANTIATE_TEST_SUITE_P(Options, SameStops, ::testing::ValuesIn(option_cases),
                         [](const auto& info) { return info.param.name; });

// The observer's false stops both at the same step; the StepInfo form sees
// the distributed iterate and, with the residual test on, the residual.
TEST(Observer, StopsAndSeesTheIterate)
{
    const Problem p = norm_shift(8);
    ni::SolveOptions options;
    options.residual_tolerance = 1e-300;  // on, but never met
    const auto serial = ni::fixed_point_solve(
        p.A, p.b, p.b, options, [](const ni::StepInfo<Eigen::VectorXd>& s) { return s.step < 2; });
    Distributed d(p.n, p.d_nz, p.o_nz, p.b, p.x0);
    std::vector<double> residuals;
    const auto result =
        np::fixed_point_solve([&p](Vec x, Mat M) { p.fill(x, M, false); }, d.A, d.b, d.x, options,
                              [&](const ni::StepInfo<Vec>& s) {
                                  const Eigen::VectorXd x = gather(s.iterate);
                                  residuals.push_back(s.residual);
                                  EXPECT_NEAR(s.residual, (p.A(x) * x - p.b).norm(), 1e-12);
                                  return s.step < 2;
                              });
    EXPECT_EQ(result.stopped_by, ni::StopReason::stopped_by_observer);
    EXPECT_EQ(result.steps, 3);
    EXPECT_EQ(serial.steps, 3);
    EXPECT_EQ(residuals.size(), 3u);
    EXPECT_LE(relative_difference(gather(d.x), serial.solution), 1e-12);
}

// A Jacobian of the wrong sign makes every direction climb: the
// backtracking fails at the first step, and x stays x0.
TEST(LineSearch, FailsWhereTheDirectionClimbs)
{
    const Problem p = norm_shift(8);
    ni::SolveOptions options;
    options.line_search = ni::LineSearch::backtracking;
    const auto minus_J = [&p](const Eigen::VectorXd& x) { return Sparse(-p.J(x)); };
    const auto serial = ni::newton_solve(ni::with_jacobian(p.A, minus_J), p.b, p.b, options);
    Distributed d(p.n, p.d_nz, p.o_nz, p.b, p.x0);
    const auto result = np::newton_solve([&p](Vec x, Mat M) { p.fill(x, M, false); }, d.A,
                                         [&p](Vec x, Mat M) {
                                             p.fill(x, M, true);
                                             ok(MatAssemblyBegin(M, MAT_FINAL_ASSEMBLY));
                                             ok(MatAssemblyEnd(M, MAT_FINAL_ASSEMBLY));
                                             ok(MatScale(M, -1));
                                         },
                                         d.J, d.b, d.x, options);
    EXPECT_EQ(serial.stopped_by, ni::StopReason::line_search_failed);
    EXPECT_EQ(result.stopped_by, ni::StopReason::line_search_failed);
    EXPECT_EQ(result.steps, 1);
    EXPECT_EQ(gather(d.x), p.b);
}

// Without J: GMRES on PETSc's differences of F, preconditioned by LU of
// A(x), reaches the same solution; the differences cost Newton's step a
// little, so only convergence is asked of the step count.
TEST(MatrixFree, ReachesTheSerialSolution)
{
    const Problem p = path_conductivity(2000);
    const ni::SolveOptions options;
    const auto serial = serial_solve(p, Method::newton, options);
    Distributed d(p.n, p.d_nz, p.o_nz, p.b, p.x0);
    KSP ksp;
    PC pc;
    ok(KSPCreate(PETSC_COMM_WORLD, &ksp));
    ok(KSPSetType(ksp, KSPGMRES));
    ok(KSPSetTolerances(ksp, 1e-12, 1e-50, PETSC_DEFAULT, 200));
    ok(KSPGetPC(ksp, &pc));
    ok(PCSetType(pc, PCLU));
    ok(PCFactorSetMatSolverType(pc, MATSOLVERMUMPS));
    const auto result = np::newton_solve_matrix_free([&p](Vec x, Mat M) { p.fill(x, M, false); },
                                                     d.A, d.b, d.x, options, {}, ksp);
    KSPDestroy(&ksp);
    EXPECT_TRUE(result.converged()) << ni::to_string(result.stopped_by);
    EXPECT_LE(relative_difference(gather(d.x), serial.solution), 1e-9);
}

// ---------------------------------------------------------------------------
// Bad input: refused with std::invalid_argument, or ended with a reason of
// its own, alike on every rank.

struct BadInput : public ::testing::Test {
    const Problem p = norm_shift(8);
    Distributed d{p.n, p.d_nz, p.o_nz, p.b, p.b};
    ni::SolveOptions options;
    std::function<void(Vec, Mat)> fill_A = [this](Vec x, Mat M) { p.fill(x, M, false); };
};

TEST_F(BadInput, AFunctorThatWritesAnotherRanksRow)
{
    if (ranks() == 1) {
        GTEST_SKIP() << "every row is this rank's";
    }
    const auto foreign = [this](Vec x, Mat M) {
        p.fill(x, M, false);
        PetscInt lo = 0, hi = 0;
        ok(MatGetOwnershipRange(M, &lo, &hi));
        if (rank() == 1) {
            MatSetValue(M, 0, 0, 1.0, INSERT_VALUES);  // rank 0's row; the code is not looked at
        }
    };
    EXPECT_THROW(np::fixed_point_solve(foreign, d.A, d.b, d.x, options), std::invalid_argument);
}

TEST_F(BadInput, APatternThatChanges)
{
    int calls = 0;
    const auto growing = [&](Vec x, Mat M) {
        p.fill(x, M, false);
        PetscInt lo = 0, hi = 0;
        ok(MatGetOwnershipRange(M, &lo, &hi));
        // Row lo gains the entry (lo, lo + 4 mod n) at the second call.
        if (++calls == 2 && lo < hi) {
            MatSetValue(M, lo, (lo + 4) % p.n, 1e-3, INSERT_VALUES);
        }
    };
    EXPECT_THROW(np::fixed_point_solve(growing, d.A, d.b, d.x, options), std::invalid_argument);
}

TEST_F(BadInput, BOfAnotherSize)
{
    Vec longer = make_vec(Eigen::VectorXd::Ones(p.n + 1));
    EXPECT_THROW(np::fixed_point_solve(fill_A, d.A, longer, d.x, options), std::invalid_argument);
    EXPECT_THROW(
        np::newton_solve(
            fill_A, d.A, [this](Vec x, Mat M) { p.fill(x, M, true); }, d.J, d.b, longer, options),
        std::invalid_argument);
    VecDestroy(&longer);
}

TEST_F(BadInput, X0OfAnotherLayout)
{
    if (ranks() == 1) {
        GTEST_SKIP() << "one rank has one layout";
    }
    // The same size, split otherwise: all of it on the last rank.
    const PetscInt local = rank() == ranks() - 1 ? p.n : 0;
    Vec x0 = make_vec(p.b, local);
    EXPECT_THROW(np::fixed_point_solve(fill_A, d.A, d.b, x0, options), std::invalid_argument);
    VecDestroy(&x0);
}

// Richardson's iteration with a step far too long for the matrix grows its
// residual: PETSc's KSP ends with KSP_DIVERGED_DTOL, and x stays x0.
TEST_F(BadInput, AKspThatDiverges)
{
    KSP ksp;
    PC pc;
    ok(KSPCreate(PETSC_COMM_WORLD, &ksp));
    ok(KSPSetType(ksp, KSPRICHARDSON));
    ok(KSPRichardsonSetScale(ksp, 10));
    ok(KSPGetPC(ksp, &pc));
    ok(PCSetType(pc, PCNONE));
    ok(KSPSetTolerances(ksp, 1e-12, 1e-50, 1e3, 1000));
    int steps_seen = 0;
    const auto result = np::fixed_point_solve(
        fill_A, d.A, d.b, d.x, options, [&](int, double) { ++steps_seen; }, ksp);
    KSPDestroy(&ksp);
    EXPECT_EQ(result.stopped_by, ni::StopReason::linear_solve_failed);
    EXPECT_EQ(result.steps, 1);
    EXPECT_EQ(steps_seen, 1);
    EXPECT_EQ(gather(d.x), p.b);
}

// A(x) is NaN from its third call on, which both solves make at the third
// step: both end there, at the last finite iterate.
TEST_F(BadInput, ANonFiniteMatrix)
{
    for (const Method method : {Method::fixed_point, Method::newton}) {
        int serial_calls = 0, calls = 0;
        const auto serial_A = [&](const Eigen::VectorXd& x) {
            Sparse M = p.A(x);
            if (++serial_calls >= 3) {
                M.coeffRef(0, 0) = std::numeric_limits<double>::quiet_NaN();
            }
            return M;
        };
        const auto serial =
            method == Method::fixed_point
                ? ni::fixed_point_solve(serial_A, p.b, p.b, options)
                : ni::newton_solve(ni::with_jacobian(serial_A, p.J), p.b, p.b, options);
        const auto nan_A = [&](Vec x, Mat M) {
            p.fill(x, M, false);
            if (++calls >= 3 && rank() == 0) {
                ok(MatSetValue(M, 0, 0, std::numeric_limits<double>::quiet_NaN(), INSERT_VALUES));
            }
        };
        ok(VecCopy(d.b, d.x));
        const auto result = method == Method::fixed_point
                                ? np::fixed_point_solve(nan_A, d.A, d.b, d.x, options)
                                : np::newton_solve(
                                      nan_A, d.A, [this](Vec x, Mat M) { p.fill(x, M, true); }, d.J,
                                      d.b, d.x, options);
        // SparseLU factorises a NaN without complaint; the step then is not
        // finite. The distributed LU is not offered a matrix that is not.
        EXPECT_TRUE(serial.stopped_by == ni::StopReason::factorization_failed ||
                    serial.stopped_by == ni::StopReason::non_finite_iterate);
        EXPECT_EQ(result.stopped_by, ni::StopReason::factorization_failed);
        EXPECT_EQ(result.steps, serial.steps);
        const Eigen::VectorXd x = gather(d.x);
        EXPECT_TRUE(x.allFinite());
        EXPECT_LE(relative_difference(x, serial.solution), 1e-12);
    }
}

// An exception on one rank is an exception on all of them: none is left
// waiting in a collective call.
TEST_F(BadInput, AFunctorThatThrowsOnOneRank)
{
    const auto throwing = [this](Vec x, Mat M) {
        p.fill(x, M, false);
        if (rank() == ranks() - 1) {
            throw std::domain_error("A(x) is not defined here");
        }
    };
    if (rank() == ranks() - 1) {
        EXPECT_THROW(np::fixed_point_solve(throwing, d.A, d.b, d.x, options), std::domain_error);
    } else {
        EXPECT_THROW(np::fixed_point_solve(throwing, d.A, d.b, d.x, options), std::runtime_error);
    }
}

// Options that the solves cannot serve.
struct Refusal {
    std::string name;
    Method method;
    std::function<void(ni::SolveOptions&)> set;
};

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, ThrowInvalidArgument)
{
    const Refusal& c = GetParam();
    const Problem p = norm_shift(8);
    Distributed d(p.n, p.d_nz, p.o_nz, p.b, p.x0);
    ni::SolveOptions options;
    c.set(options);
    const auto fill_A = [&p](Vec x, Mat M) { p.fill(x, M, false); };
    const auto fill_J = [&p](Vec x, Mat M) { p.fill(x, M, true); };
    if (c.method == Method::fixed_point) {
        EXPECT_THROW(np::fixed_point_solve(fill_A, d.A, d.b, d.x, options), std::invalid_argument);
    } else {
        EXPECT_THROW(np::newton_solve(fill_A, d.A, fill_J, d.J, d.b, d.x, options),
                     std::invalid_argument);
    }
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const Refusal refusals[] = {
    {"negative_atol", Method::fixed_point, [](auto& o) { o.atol = -1; }},
    {"nan_rtol", Method::newton, [](auto& o) { o.rtol = nan; }},
    {"nan_residual_tolerance", Method::fixed_point, [](auto& o) { o.residual_tolerance = nan; }},
    {"negative_divergence_tolerance", Method::newton, [](auto& o) { o.divergence_tolerance = -1; }},
    {"negative_anderson_depth", Method::fixed_point, [](auto& o) { o.anderson_depth = -1; }},
    {"anderson_for_newton", Method::newton, [](auto& o) { o.anderson_depth = 2; }},
    {"anderson_with_relaxation", Method::fixed_point,
     [](auto& o) { o.anderson_depth = 2, o.relaxation = 0.5; }},
    {"anderson_with_backtracking", Method::fixed_point,
     [](auto& o) { o.anderson_depth = 1, o.line_search = ni::LineSearch::backtracking; }},
    {"relaxation_zero", Method::fixed_point, [](auto& o) { o.relaxation = 0; }},
    {"relaxation_for_newton", Method::newton, [](auto& o) { o.relaxation = 0.5; }},
    {"implicit_outer_product", Method::newton,
     [](auto& o) { o.outer_product = ni::OuterProduct::implicit; }},
};
INSTANTIATE_TEST_SUITE_P(Options, Refusals, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return info.param.name; });

}  // namespace

// PETSc around GoogleTest; the direct solver for the KSP of the options
// database, unless the command line names another; one rank's report.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (PetscInitialize(&argc, &argv, nullptr, nullptr) != 0) {
        return 1;
    }
    PetscBool given = PETSC_FALSE;
    PetscOptionsHasName(nullptr, nullptr, "-ksp_type", &given);
    if (!given) {
        PetscOptionsSetValue(nullptr, "-ksp_type", "preonly");
        PetscOptionsSetValue(nullptr, "-pc_type", "lu");
        PetscOptionsSetValue(nullptr, "-pc_factor_mat_solver_type", "mumps");
    }
    PetscOptionsGetInt(nullptr, nullptr, "-test_grid", &grid_side, nullptr);
    if (rank() != 0) {
        auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
        delete listeners.Release(listeners.default_result_printer());
    }
    const int status = RUN_ALL_TESTS();
    // Every rank's failures count, on every rank.
    int any = status;
    MPI_Allreduce(&status, &any, 1, MPI_INT, MPI_MAX, PETSC_COMM_WORLD);
    PetscFinalize();
    return any;
}
