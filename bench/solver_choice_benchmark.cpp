// SPDX-License-Identifier: MIT
// One large step and a whole solve with the default solver, SimplicialLDLT
// (every step and once) and TridiagonalSolver, each as a ratio to a plain
// tridiagonal (Thomas) sweep of the same matrix timed in the same run, with
// the heap bytes per unknown that it allocates beyond the caller's A(x), b,
// x and x_new (every operator new and malloc is counted). A(x) = L + (4 + ||x||) I, L the path
// Laplacian (-1, 2, -1), is built once and returned by const reference; for a whole solve its
// diagonal is rewritten in place at each call, as the reference shows.
//   solver_choice_benchmark [Google Benchmark flags]
// prints Google Benchmark's table, then the ratios as a Markdown table.
//   solver_choice_benchmark --rounds=R
// times instead, at each n, R rounds of every variant of the step table
// below, each measurement right after one of the sweep, and prints each
// variant's ratio to the sweep as the median [least, greatest] of its R
// rounds: run it pinned to one core (taskset -c K).
#include <benchmark/benchmark.h>

#include <nonlinear_iterations/nonlinear_iteration.hpp>
#include <nonlinear_iterations/tridiagonal_solver.hpp>

#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The bytes allocated so far, by operator new or malloc (allocated_bytes.cpp).
namespace allocated_bytes {
long long so_far();
}  // namespace allocated_bytes

namespace nli = nonlinear_iterations;

namespace {

using Matrix = Eigen::SparseMatrix<double>;
using Vector = Eigen::VectorXd;
using LDLT = Eigen::SimplicialLDLT<Matrix>;
using Tridiagonal = nli::TridiagonalSolver<double>;

// L + (4 + ||x||) I, compressed, with its diagonal rewritten in place when
// `update` is set and kept as built (||x|| = 0) otherwise.
class LaplacianShift {
public:
    LaplacianShift(Eigen::Index n, bool update) : update_(update)
    {
        std::vector<Eigen::Triplet<double>> entries;
        entries.reserve(static_cast<std::size_t>(3 * n));
        for (Eigen::Index i = 0; i < n; ++i) {
            if (i > 0) {
                entries.emplace_back(i, i - 1, -1.0);
            }
            entries.emplace_back(i, i, 6.0);
            if (i + 1 < n) {
                entries.emplace_back(i, i + 1, -1.0);
            }
        }
        M_.resize(n, n);
        M_.setFromTriplets(entries.begin(), entries.end());
        M_.makeCompressed();
        for (Eigen::Index j = 0; j < n; ++j) {
            diagonal_.push_back(&M_.coeffRef(j, j));
        }
    }
    const Matrix& operator()(const Vector& x) const
    {
        if (update_) {
            const double value = 6.0 + x.norm();
            for (double* d : diagonal_) {
                *d = value;
            }
        }
        return M_;
    }
    const Matrix& matrix() const { return M_; }

private:
    bool update_;
    mutable Matrix M_;
    std::vector<double*> diagonal_;
};

// The plain sweep without pivoting, on the three diagonals, into x with the
// scratch array c.
void thomas(const std::vector<double>& lower, const std::vector<double>& diagonal,
            const std::vector<double>& upper, const Vector& rhs, std::vector<double>& c, Vector& x)
{
    const std::size_t n = diagonal.size();
    c[0] = upper[0] / diagonal[0];
    x[0] = rhs[0] / diagonal[0];
    for (std::size_t i = 1; i < n; ++i) {
        const double m = 1.0 / (diagonal[i] - lower[i] * c[i - 1]);
        c[i] = (i + 1 < n ? upper[i] : 0.0) * m;
        x[Eigen::Index(i)] = (rhs[Eigen::Index(i)] - lower[i] * x[Eigen::Index(i - 1)]) * m;
    }
    for (std::size_t i = n - 1; i-- > 0;) {
        x[Eigen::Index(i)] -= c[i] * x[Eigen::Index(i + 1)];
    }
}

Vector right_hand_side(Eigen::Index n)
{
    return Vector::LinSpaced(n, -1.0, 2.0);
}

// The three diagonals of a tridiagonal M, lower[j] = M(j, j - 1) and
// upper[j] = M(j - 1, j), into arrays of n.
void read_diagonals(const Matrix& M, std::vector<double>& lower, std::vector<double>& diagonal,
                    std::vector<double>& upper)
{
    for (Eigen::Index j = 0; j < M.cols(); ++j) {
        for (Matrix::InnerIterator it(M, j); it; ++it) {
            if (it.row() == j) {
                diagonal[std::size_t(j)] = it.value();
            } else if (it.row() == j + 1) {
                lower[std::size_t(j + 1)] = it.value();
            } else {
                upper[std::size_t(it.row())] = it.value();
            }
        }
    }
}

void sweep(benchmark::State& state)
{
    const Eigen::Index n = state.range(0);
    const LaplacianShift A(n, false);
    const Matrix& M = A.matrix();
    const auto size = static_cast<std::size_t>(n);
    std::vector<double> lower(size, 0.0), diagonal(size, 0.0), upper(size, 0.0);
    read_diagonals(M, lower, diagonal, upper);
    const Vector b = right_hand_side(n);
    std::vector<double> c(size, 0.0);
    Vector x(n);
    for (auto _ : state) {
        thomas(lower, diagonal, upper, b, c, x);
        benchmark::DoNotOptimize(x.data());
        benchmark::ClobberMemory();
    }
    state.counters["B/unknown"] = 0;
}

enum class Kind { fixed_point, newton };

template <typename Functor>
void take_step(Kind kind, const Functor& A, const Vector& b, const Vector& x, Vector& x_new)
{
    if (kind == Kind::fixed_point) {
        nli::fixed_point_step(A, b, x, x_new);
    } else {
        nli::newton_step(A, b, x, x_new, nli::OuterProduct::implicit);
    }
}

// One step from x = b, A(x) prebuilt.
template <typename Wrap>
void step(benchmark::State& state, Kind kind, const Wrap& wrap)
{
    const Eigen::Index n = state.range(0);
    const LaplacianShift plain(n, false);
    const auto A = wrap(plain);
    const Vector b = right_hand_side(n);
    Vector x_new = Vector::Zero(n);
    take_step(kind, A, b, b, x_new);  // warm, and the bytes of one step:
    const long long before = allocated_bytes::so_far();
    take_step(kind, A, b, b, x_new);
    const long long bytes = allocated_bytes::so_far() - before;
    for (auto _ : state) {
        take_step(kind, A, b, b, x_new);
        benchmark::DoNotOptimize(x_new.data());
        benchmark::ClobberMemory();
    }
    state.counters["B/unknown"] = double(bytes) / double(n);
}

// A whole solve of a fixed number of steps; the time reported is the mean
// step after step 0, observed between the observer's calls.
template <typename Wrap>
void solve(benchmark::State& state, Kind kind, const Wrap& wrap)
{
    const Eigen::Index n = state.range(0);
    const LaplacianShift updated(n, true);
    const auto A = wrap(updated);
    const Vector b = right_hand_side(n);
    nli::SolveOptions options;
    options.atol = 0;
    options.rtol = 0;
    options.max_iterations = 6;
    options.outer_product = nli::OuterProduct::implicit;
    double bytes_per_step = 0;
    int steps_seen = 0;
    for (auto _ : state) {
        std::vector<std::chrono::steady_clock::time_point> times;
        std::vector<long long> bytes;
        times.reserve(16);
        bytes.reserve(16);
        const auto observe = [&](int, double) {
            times.push_back(std::chrono::steady_clock::now());
            bytes.push_back(allocated_bytes::so_far());
        };
        const Vector x0 = b;
        const auto result = kind == Kind::fixed_point
                                ? nli::fixed_point_solve(A, b, x0, options, observe)
                                : nli::newton_solve(A, b, x0, options, observe);
        benchmark::DoNotOptimize(result.solution.data());
        const std::size_t k = times.size();
        if (k < 2) {
            state.SkipWithError("fewer than two steps");
            break;
        }
        const std::chrono::duration<double> after_first = times[k - 1] - times[0];
        state.SetIterationTime(after_first.count() / double(k - 1));
        bytes_per_step = double(bytes[k - 1] - bytes[0]) / double(k - 1);
        steps_seen = int(k);
    }
    state.counters["B/unknown"] = bytes_per_step / double(n);
    state.counters["steps"] = steps_seen;
}

const auto default_solver = [](const LaplacianShift& A) { return std::cref(A); };
const auto ldlt = [](const LaplacianShift& A) { return nli::with_solver<LDLT>(std::cref(A)); };
const auto ldlt_once = [](const LaplacianShift& A) {
    return nli::with_solver<LDLT>(std::cref(A), nli::Analysis::once);
};
const auto tridiagonal = [](const LaplacianShift& A) {
    return nli::with_solver<Tridiagonal>(std::cref(A));
};
const auto tridiagonal_once = [](const LaplacianShift& A) {
    return nli::with_solver<Tridiagonal>(std::cref(A), nli::Analysis::once);
};

void sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(1 << 14)->Arg(1 << 17)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
}
void solve_sizes(benchmark::internal::Benchmark* b)
{
    sizes(b);
    b->UseManualTime()->Iterations(3);
}

// Whether a run ended without a measurement. Google Benchmark 1.8 replaced
// Run::error_occurred by Run::skipped (an error or a SkipWithMessage); the
// overload for int is taken where skipped exists, the other elsewhere.
template <class BenchmarkRun>
auto run_skipped(const BenchmarkRun& run, int) -> decltype(run.skipped != decltype(run.skipped){})
{
    return run.skipped != decltype(run.skipped){};
}
template <class BenchmarkRun>
bool run_skipped(const BenchmarkRun& run, long)
{
    return run.error_occurred;
}

// Google Benchmark's console table, and the rows kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run_skipped(run, 0)) {
                const auto bytes = run.counters.find("B/unknown");
                rows_.push_back({run.benchmark_name(), run.GetAdjustedRealTime(),
                                 bytes == run.counters.end() ? 0.0 : double(bytes->second)});
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::map<std::string, double> sweep_time;
        for (const Row& row : rows_) {
            if (row.name.rfind("sweep/", 0) == 0) {
                sweep_time[row.name.substr(row.name.rfind('/') + 1)] = row.time;
            }
        }
        std::printf(
            "\n| variant | n | time (us) | x the sweep | B/unknown |\n|---|---|---|---|---|\n");
        for (const Row& row : rows_) {
            const std::string rest = row.name.substr(0, row.name.find("/iterations:"));
            const std::string n = rest.substr(rest.rfind('/') + 1);
            const double base = sweep_time.count(n) != 0 ? sweep_time[n] : 0;
            std::printf("| %s | %s | %.1f | %.2f | %.1f |\n",
                        rest.substr(0, rest.rfind('/')).c_str(), n.c_str(), row.time,
                        base > 0 ? row.time / base : 0.0, row.bytes);
        }
    }

private:
    struct Row {
        std::string name;
        double time;
        double bytes;
    };
    std::vector<Row> rows_;
};

// ---- Alternating rounds ----------------------------------------------------

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds a call of one(), as the mean of enough calls for about 60 ms (at
// least one), after one call to warm the caches and the allocator.
template <typename One>
double mean_seconds(const One& one)
{
    one();
    const Clock::time_point start = Clock::now();
    one();
    const double first = seconds_since(start);
    const int calls = std::max(1, int(0.06 / std::max(first, 1e-9)));
    const Clock::time_point again = Clock::now();
    for (int k = 0; k < calls; ++k) {
        one();
    }
    return seconds_since(again) / calls;
}

// A solve's steps that a row times: the mean step after step `after` of
// solves of `steps` steps.
struct Steps {
    int after;
    int steps;
};

// Steps 6 to 11 of twelve, for the fixed point's plain and mixed steps: by
// then Anderson's history is full (m <= 3) and each of its slots has been
// written once, so that the first touch of its fresh pages, a cost once a
// solve, is not counted as a step's.
constexpr Steps steady{5, 12};
// Steps 1 to 5 of six, fresh memory and a filling history included: also
// Newton's steps, which may reach a stationary iterate within twelve.
constexpr Steps first_steps{0, 6};

// The mean seconds of a solve's `timed` steps, over enough solves for about
// 60 ms.
template <typename Functor>
double solve_step_seconds(Kind kind, const Functor& A, const Vector& b, int anderson_depth,
                          Steps timed)
{
    nli::SolveOptions options;
    options.atol = 0;
    options.rtol = 0;
    options.max_iterations = timed.steps;
    options.outer_product = nli::OuterProduct::implicit;
    options.anderson_depth = anderson_depth;
    std::vector<Clock::time_point> times;
    times.reserve(std::size_t(timed.steps) + 1);
    const auto observe = [&](int, double) { times.push_back(Clock::now()); };
    double total = 0;
    long steps = 0;
    const auto first = std::size_t(timed.after);
    const auto one = [&] {
        times.clear();
        const auto result = kind == Kind::fixed_point
                                ? nli::fixed_point_solve(A, b, b, options, observe)
                                : nli::newton_solve(A, b, b, options, observe);
        benchmark::DoNotOptimize(result.solution.data());
        if (times.size() >= first + 2) {
            total += std::chrono::duration<double>(times.back() - times[first]).count();
            steps += long(times.size() - first) - 1;
        }
    };
    one();
    const Clock::time_point start = Clock::now();
    total = 0;
    steps = 0;
    do {
        one();
    } while (seconds_since(start) < 0.06);
    return steps > 0 ? total / double(steps) : 0;
}

struct Variant {
    std::string name;
    std::function<double()> seconds;  // one measurement
    bool against_one_vector;          // a ratio to one vector's substitution, not the sweep
    int depth = 0;                    // m of a steady Anderson row, 0 for others
    bool plain = false;               // the plain step of a solve that the Anderson rows extend
};

// The variants at one n, holding what they use.
struct Setup {
    explicit Setup(Eigen::Index n)
        : n(n), plain(n, false), updated(n, true), b(right_hand_side(n)), x_new(Vector::Zero(n))
    {
        const Matrix& M = plain.matrix();
        const auto size = static_cast<std::size_t>(n);
        lower.assign(size, 0.0);
        diagonal.assign(size, 0.0);
        upper.assign(size, 0.0);
        c.assign(size, 0.0);
        read_diagonals(M, lower, diagonal, upper);
        // Substituting again and again into its own result, at M / 4 (eigenvalues
        // in [1, 2]) the vectors neither grow nor fade into subnormals.
        const Matrix quarter = 0.25 * M;
        factors.compute(quarter);
        g = b;
        v = b;
    }

    double sweep()
    {
        return mean_seconds([&] {
            thomas(lower, diagonal, upper, b, c, x_new);
            benchmark::DoNotOptimize(x_new.data());
        });
    }

    std::vector<Variant> variants()
    {
        const auto tridiagonal_step = nli::with_solver<Tridiagonal>(std::cref(plain));
        const auto tridiagonal_once =
            nli::with_solver<Tridiagonal>(std::cref(updated), nli::Analysis::once);
        const auto ldlt_once_solve =
            nli::with_solver<LDLT>(std::cref(updated), nli::Analysis::once);
        const auto alone = [this](Kind kind, auto A) {
            return [this, kind, A] {
                return mean_seconds([&] {
                    take_step(kind, A, b, b, x_new);
                    benchmark::DoNotOptimize(x_new.data());
                });
            };
        };
        const auto in_solve = [this](Kind kind, auto A, int depth, Steps timed = steady) {
            return [this, kind, A, depth, timed] {
                return solve_step_seconds(kind, A, b, depth, timed);
            };
        };
        std::vector<Variant> list = {
            {"`TridiagonalSolver` fixed-point step, alone",
             alone(Kind::fixed_point, tridiagonal_step), false},
            {"`TridiagonalSolver` fixed point, steps 6 to 11 of a solve, `once`",
             in_solve(Kind::fixed_point, tridiagonal_once, 0), false, 0, true},
            {"`TridiagonalSolver` fixed point, steps 1 to 5 of a solve, `once`",
             in_solve(Kind::fixed_point, tridiagonal_once, 0, first_steps), false},
            {"`TridiagonalSolver` implicit Newton step, alone",
             alone(Kind::newton, tridiagonal_step), false},
            {"`TridiagonalSolver` implicit Newton, steps 1 to 5 of a solve, `once`",
             in_solve(Kind::newton, tridiagonal_once, 0, first_steps), false},
            {"Anderson m = 1, `TridiagonalSolver` `once`, steps 6 to 11 of a solve",
             in_solve(Kind::fixed_point, tridiagonal_once, 1), false, 1},
            {"Anderson m = 3, `TridiagonalSolver` `once`, steps 6 to 11 of a solve",
             in_solve(Kind::fixed_point, tridiagonal_once, 3), false, 3},
            {"Anderson m = 1, `TridiagonalSolver` `once`, steps 1 to 5 of a solve",
             in_solve(Kind::fixed_point, tridiagonal_once, 1, first_steps), false},
            {"Anderson m = 3, `TridiagonalSolver` `once`, steps 1 to 5 of a solve",
             in_solve(Kind::fixed_point, tridiagonal_once, 3, first_steps), false},
            {"SimplicialLDLT `once`, fixed point, steps 1 to 5 of a solve",
             in_solve(Kind::fixed_point, ldlt_once_solve, 0, first_steps), false},
            {"SimplicialLDLT `once`, implicit Newton, steps 1 to 5 of a solve",
             in_solve(Kind::newton, ldlt_once_solve, 0, first_steps), false},
            {"`TridiagonalSolver::factorizeAndSolve`, one vector",
             [this] {
                 return mean_seconds([&] {
                     x_new = fused.factorizeAndSolve(plain.matrix(), b);
                     benchmark::DoNotOptimize(x_new.data());
                 });
             },
             false},
            {"`TridiagonalSolver::solveInPlace` of one vector", [this] { return substitution(1); },
             false},
            {"`solveInPlace(g, v)`, two vectors, against one vector's",
             [this] { return substitution(2) / substitution(1); }, true},
        };
        return list;
    }

    // Seconds a substitution of one or two vectors with kept factors, each
    // solved again from its last solution.
    double substitution(int vectors)
    {
        return mean_seconds([&] {
            if (vectors == 1) {
                factors.solveInPlace(g);
            } else {
                factors.solveInPlace(g, v);
            }
            benchmark::DoNotOptimize(g.data());
            benchmark::DoNotOptimize(v.data());
        });
    }

    Eigen::Index n;
    LaplacianShift plain;
    LaplacianShift updated;
    Vector b;
    Vector x_new;
    std::vector<double> lower, diagonal, upper, c;
    Tridiagonal factors;
    Tridiagonal fused;
    Vector g, v;
};

std::string median_and_range(std::vector<double> ratios)
{
    std::sort(ratios.begin(), ratios.end());
    const std::size_t k = ratios.size();
    const double median = k % 2 == 1 ? ratios[k / 2] : (ratios[k / 2 - 1] + ratios[k / 2]) / 2;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f [%.2f, %.2f]", median, ratios.front(), ratios.back());
    return text;
}

int run_rounds(int rounds)
{
    const Eigen::Index sizes_n[] = {1 << 14, 1 << 17, 1 << 20};
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> cells;  // [variant][size]
    std::vector<std::string> extra_names;
    std::vector<std::vector<std::string>> extra_cells;  // [Anderson row][size]
    std::vector<std::string> sweep_ns;
    for (const Eigen::Index n : sizes_n) {
        Setup setup(n);
        std::vector<Variant> variants = setup.variants();
        std::vector<std::vector<double>> ratios(variants.size());
        std::vector<double> sweeps;
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t k = 0; k < variants.size(); ++k) {
                const double sweep = setup.sweep();
                sweeps.push_back(sweep);
                const double t = variants[k].seconds();
                ratios[k].push_back(variants[k].against_one_vector ? t : t / sweep);
            }
            std::fprintf(stderr, "n = %ld: round %d of %d\n", long(n), round + 1, rounds);
        }
        std::sort(sweeps.begin(), sweeps.end());
        char text[64];
        std::snprintf(text, sizeof text, "%.1f ns", 1e9 * sweeps[sweeps.size() / 2] / double(n));
        sweep_ns.push_back(text);
        if (names.empty()) {
            for (const Variant& variant : variants) {
                names.push_back(variant.name);
            }
            cells.resize(variants.size());
        }
        for (std::size_t k = 0; k < variants.size(); ++k) {
            cells[k].push_back(median_and_range(ratios[k]));
        }
        // Each Anderson row's extra a unit of m, against the plain step of
        // the same round, in per cent.
        std::size_t plain = 0;
        while (!variants[plain].plain) {
            ++plain;
        }
        std::size_t row = 0;
        for (std::size_t k = 0; k < variants.size(); ++k) {
            if (variants[k].depth == 0) {
                continue;
            }
            std::vector<double> extra;
            for (int round = 0; round < rounds; ++round) {
                const auto r = std::size_t(round);
                extra.push_back(100 * (ratios[k][r] / ratios[plain][r] - 1) / variants[k].depth);
            }
            if (extra_names.size() <= row) {
                extra_names.push_back("Anderson m = " + std::to_string(variants[k].depth) +
                                      ", extra a unit of m, % of the plain step");
                extra_cells.emplace_back();
            }
            extra_cells[row++].push_back(median_and_range(extra));
        }
    }
    std::printf("\n%d alternating rounds, median [range], x the sweep\n\n", rounds);
    std::printf("| one step | n = 2^14 | n = 2^17 | n = 2^20 |\n|---|---:|---:|---:|\n");
    std::printf("| the sweep, a row | %s | %s | %s |\n", sweep_ns[0].c_str(), sweep_ns[1].c_str(),
                sweep_ns[2].c_str());
    for (std::size_t k = 0; k < names.size(); ++k) {
        std::printf("| %s | %s | %s | %s |\n", names[k].c_str(), cells[k][0].c_str(),
                    cells[k][1].c_str(), cells[k][2].c_str());
    }
    std::printf("\nPaired in each round with the plain step of a solve of that round:\n\n");
    std::printf("| extra work | n = 2^14 | n = 2^17 | n = 2^20 |\n|---|---:|---:|---:|\n");
    for (std::size_t k = 0; k < extra_names.size(); ++k) {
        std::printf("| %s | %s | %s | %s |\n", extra_names[k].c_str(), extra_cells[k][0].c_str(),
                    extra_cells[k][1].c_str(), extra_cells[k][2].c_str());
    }
    return 0;
}

}  // namespace

BENCHMARK(sweep)->Apply(sizes);
BENCHMARK_CAPTURE(step, fixed_point_default, Kind::fixed_point, default_solver)->Apply(sizes);
BENCHMARK_CAPTURE(step, fixed_point_ldlt, Kind::fixed_point, ldlt)->Apply(sizes);
BENCHMARK_CAPTURE(step, fixed_point_tridiagonal, Kind::fixed_point, tridiagonal)->Apply(sizes);
BENCHMARK_CAPTURE(step, newton_default, Kind::newton, default_solver)->Apply(sizes);
BENCHMARK_CAPTURE(step, newton_ldlt, Kind::newton, ldlt)->Apply(sizes);
BENCHMARK_CAPTURE(step, newton_tridiagonal, Kind::newton, tridiagonal)->Apply(sizes);
BENCHMARK_CAPTURE(solve, fixed_point_default, Kind::fixed_point, default_solver)
    ->Apply(solve_sizes);
BENCHMARK_CAPTURE(solve, fixed_point_ldlt, Kind::fixed_point, ldlt)->Apply(solve_sizes);
BENCHMARK_CAPTURE(solve, fixed_point_ldlt_once, Kind::fixed_point, ldlt_once)->Apply(solve_sizes);
BENCHMARK_CAPTURE(solve, fixed_point_tridiagonal, Kind::fixed_point, tridiagonal)
    ->Apply(solve_sizes);
BENCHMARK_CAPTURE(solve, fixed_point_tridiagonal_once, Kind::fixed_point, tridiagonal_once)
    ->Apply(solve_sizes);
BENCHMARK_CAPTURE(solve, newton_default, Kind::newton, default_solver)->Apply(solve_sizes);
BENCHMARK_CAPTURE(solve, newton_ldlt, Kind::newton, ldlt)->Apply(solve_sizes);
BENCHMARK_CAPTURE(solve, newton_ldlt_once, Kind::newton, ldlt_once)->Apply(solve_sizes);
BENCHMARK_CAPTURE(solve, newton_tridiagonal, Kind::newton, tridiagonal)->Apply(solve_sizes);
BENCHMARK_CAPTURE(solve, newton_tridiagonal_once, Kind::newton, tridiagonal_once)
    ->Apply(solve_sizes);

int main(int argc, char** argv)
{
    if (argc == 2 && std::strncmp(argv[1], "--rounds=", 9) == 0) {
        const int rounds = std::atoi(argv[1] + 9);
        return rounds > 0 ? run_rounds(rounds) : 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
