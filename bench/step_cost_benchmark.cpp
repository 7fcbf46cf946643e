// SPDX-License-Identifier: MIT
// Cost of one fixed-point step and one Newton step on the tridiagonal problem
// as the dimension n grows, with Google Benchmark's complexity fit. The
// dense Newton step forms x x^T and grows like n^2; the implicit one and the
// fixed-point step are timed up to n = 2^20 as well, where they grow like n,
// and so is matrix_free's step, with its products J v counted.
#include <benchmark/benchmark.h>

#include <vector>

#include <nonlinear_iterations/matrix_free.hpp>
#include <nonlinear_iterations/nonlinear_iteration.hpp>
#include <nonlinear_iterations/tridiagonal_problem.hpp>

namespace nli = nonlinear_iterations;

namespace {

// The pattern of T0, built in bulk. Element-wise insertion after reserving
// three entries in all, as the program does for n = 8, reallocates on the
// way and costs O(n^2), which would swamp the steps at large n.
Eigen::SparseMatrix<double> bulk_tridiagonal_pattern(int n)
{
    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(3 * n);
    nli::for_each_tridiagonal_entry(n,
                                    [&entries](Eigen::Index row, Eigen::Index col, double value) {
                                        entries.emplace_back(row, col, value);
                                    });
    Eigen::SparseMatrix<double> T(n, n);
    T.setFromTriplets(entries.begin(), entries.end());
    return T;
}

// Times step(A, b, x, x_new) from x = b, the first step of either method.
template <typename Step>
void time_step(benchmark::State& state, const Step& step)
{
    const int n = static_cast<int>(state.range(0));
    Eigen::SparseMatrix<double> T = bulk_tridiagonal_pattern(n);
    const nli::TridiagonalShift A(T, n);
    const Eigen::VectorXd b = Eigen::VectorXd::Random(n);
    Eigen::VectorXd x_new(n);
    for (auto _ : state) {
        step(A, b, b, x_new);
        benchmark::DoNotOptimize(x_new.data());
        benchmark::ClobberMemory();
    }
    state.SetComplexityN(n);
}

void fixed_point(benchmark::State& state)
{
    time_step(state, [](auto&... args) { nli::fixed_point_step(args...); });
}

void newton(benchmark::State& state)
{
    time_step(state, [](auto&... args) { nli::newton_step(args...); });
}

void newton_implicit(benchmark::State& state)
{
    time_step(state, [](auto&... args) { nli::newton_step(args..., nli::OuterProduct::implicit); });
}

// The tridiagonal functor, counting its calls: matrix_free's step calls it
// once for A(x) and once for each difference product J v.
struct CountingShift {
    const nli::TridiagonalShift& A;
    long* calls;
    const Eigen::SparseMatrix<double>& operator()(const Eigen::VectorXd& x) const
    {
        ++*calls;
        return A(x);
    }
};

// matrix_free's step from x = b, with the products J v per step as a
// counter: GMRES's iterations plus one true residual per GMRES run.
void newton_matrix_free(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    Eigen::SparseMatrix<double> T = bulk_tridiagonal_pattern(n);
    const nli::TridiagonalShift shift(T, n);
    long calls = 0;
    const auto A = nli::matrix_free(CountingShift{shift, &calls});
    const Eigen::VectorXd b = Eigen::VectorXd::Random(n);
    Eigen::VectorXd x_new(n);
    long steps = 0;
    for (auto _ : state) {
        nli::newton_step(A, b, b, x_new);
        benchmark::DoNotOptimize(x_new.data());
        benchmark::ClobberMemory();
        ++steps;
    }
    state.counters["products"] = static_cast<double>(calls - steps) / static_cast<double>(steps);
    state.SetComplexityN(n);
}

}  // namespace

BENCHMARK(fixed_point)->RangeMultiplier(2)->Range(8, 4096)->Complexity();
BENCHMARK(newton)->RangeMultiplier(2)->Range(8, 4096)->Complexity();
BENCHMARK(fixed_point)
    ->Name("fixed_point_large")
    ->RangeMultiplier(8)
    ->Range(8, 1 << 20)
    ->Complexity(benchmark::oN);
BENCHMARK(newton_implicit)->RangeMultiplier(8)->Range(8, 1 << 20)->Complexity(benchmark::oN);
BENCHMARK(newton_matrix_free)->RangeMultiplier(8)->Range(8, 1 << 20)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
