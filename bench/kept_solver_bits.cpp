// SPDX-License-Identifier: MIT
// Whether one SparseLU object kept for a whole solve, ordering, analysing and
// factorising anew at each step as the default does with a fresh object,
// changes any bit of the steps. Compares the default steps with such a kept
// object, bit for bit, on random sparse nonsymmetric systems of 2 to 301
// unknowns, for the fixed-point step and both Newton steps, and on the
// programs' tridiagonal problem; prints the count of differing steps.
#include <nonlinear_iterations/nonlinear_iteration.hpp>
#include <nonlinear_iterations/tridiagonal_problem.hpp>

#include <Eigen/Sparse>

#include <cstring>
#include <iostream>
#include <random>
#include <vector>

namespace nli = nonlinear_iterations;

namespace {

using Matrix = Eigen::SparseMatrix<double>;
using Vector = Eigen::VectorXd;
using LU = nli::detail::sparse_lu_t<Matrix>;

// The default's copy and factorisation, into an object that outlives the step.
struct KeptSparseLU {
    LU lu;
    template <typename F, typename X, typename Admit, typename Use>
    bool operator()(const F& A, const Eigen::MatrixBase<X>& x, const Admit& admit, const Use& use)
    {
        const auto M = nli::detail::column_major_copy(A, x);
        if (!admit(M)) {
            return true;
        }
        if (!nli::detail::factorize(lu, M)) {
            return false;
        }
        use(static_cast<const LU&>(lu));
        return true;
    }
};

struct Shifted {  // B + ||x|| I
    Matrix B;
    Matrix operator()(const Vector& x) const
    {
        Matrix I(B.rows(), B.cols());
        I.setIdentity();
        return B + x.norm() * I;
    }
};

bool same_bits(const Vector& a, const Vector& b)
{
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), sizeof(double) * std::size_t(a.size())) == 0;
}

// Steps from b with a fresh object each and with one kept object, each step
// from the default's last iterate; the number of steps that differ.
template <typename F>
int differing_steps(const F& A, const Vector& b, int method, int steps)
{
    KeptSparseLU kept;
    Vector x = b;
    int differ = 0;
    for (int k = 0; k < steps; ++k) {
        Vector fresh, reused;
        const auto problem = nli::detail::describe(A);
        using Frame =
            nli::detail::StepFrame<decltype(problem), KeptSparseLU, Vector, Vector, Vector>;
        const Frame frame{"step", problem, kept, b, x, reused, nullptr};
        if (method == 0) {
            nli::fixed_point_step(A, b, x, fresh);
            nli::detail::FixedPointDirection{}(frame);
        } else {
            const auto product =
                method == 1 ? nli::OuterProduct::dense : nli::OuterProduct::implicit;
            nli::newton_step(A, b, x, fresh, product);
            nli::detail::NormShiftDirection{product}(frame);
        }
        differ += same_bits(fresh, reused) ? 0 : 1;
        x = fresh;
    }
    return differ;
}

}  // namespace

int main()
{
    std::mt19937 generator(7);
    std::uniform_real_distribution<double> uniform(-1, 1);
    long long compared = 0;
    long long differ = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const int n = 2 + int(generator() % 300);
        std::vector<Eigen::Triplet<double>> entries;
        for (int i = 0; i < n; ++i) {
            entries.emplace_back(i, i, 4 + std::abs(uniform(generator)));
            for (int k = 0; k < 3; ++k) {
                entries.emplace_back(i, int(generator() % unsigned(n)), uniform(generator));
            }
        }
        Shifted A;
        A.B.resize(n, n);
        A.B.setFromTriplets(entries.begin(), entries.end());
        Vector b(n);
        for (double& value : b) {
            value = uniform(generator);
        }
        for (int method = 0; method < 3; ++method) {
            differ += differing_steps(A, b, method, 12);
            compared += 12;
        }
    }
    Matrix T(8, 8);
    nli::insert_tridiagonal_pattern(T);
    const nli::TridiagonalShift program(T, 8);
    for (int method = 0; method < 3; ++method) {
        differ += differing_steps(program, Vector::LinSpaced(8, -1, 1), method, 30);
        compared += 30;
    }
    std::cout << compared << " steps compared, " << differ << " differ in some bit\n";
    return differ == 0 ? 0 : 1;
}
