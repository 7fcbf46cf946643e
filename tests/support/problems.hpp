// SPDX-License-Identifier: MIT
// Problems, constants and naming helpers that several tests share. Free of
// GoogleTest, so that the fuzz targets and the benchmarks can use the
// problems too.
#pragma once

#include <nonlinear_iterations/tridiagonal_problem.hpp>

#include <Eigen/Sparse>

#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace test_support {

inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();
inline constexpr double inf = std::numeric_limits<double>::infinity();
inline constexpr double max_double = std::numeric_limits<double>::max();
inline constexpr double tight = 1e-13;  // relative, in the 2-norm

enum class Method { fixed_point, newton };

// The same bit pattern: equal values of the same sign of 0, and NaNs alike.
// For float and double (long double's padding is not part of its value).
template <typename Scalar>
bool same_bits(Scalar a, Scalar b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The tridiagonal problem of size n: the pattern T and the functor A over it.
// A refers to T, so the pair is neither copied nor moved.
struct Tridiagonal {
    explicit Tridiagonal(int n) : T(n, n), A(T, n)
    {
        nonlinear_iterations::insert_tridiagonal_pattern(T);
    }
    Tridiagonal(const Tridiagonal&) = delete;
    Tridiagonal& operator=(const Tridiagonal&) = delete;

    Eigen::SparseMatrix<double> T;
    nonlinear_iterations::TridiagonalShift A;
};

// A(x) = c I whatever x is: from x = b = (1) with c = 2 the fixed-point
// iteration moves to 0.5 (err = 0.5) and then stays (err = 0), all exact.
// With n = 0 it is the empty system, whose solution is the empty vector.
struct ConstantDiagonal {
    explicit ConstantDiagonal(double c, int n = 1) : M(n, n)
    {
        for (int i = 0; i < n; ++i) {
            M.insert(i, i) = c;
        }
    }
    const Eigen::SparseMatrix<double>& operator()(const Eigen::VectorXd&) const { return M; }
    Eigen::SparseMatrix<double> M;
};

// A(x) = shift I + ||x|| I, with ||x|| computed without underflow.
struct ShiftedIdentity {
    Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd& x) const
    {
        Eigen::SparseMatrix<double> M(x.size(), x.size());
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            M.insert(i, i) = shift + x.stableNorm();
        }
        return M;
    }
    double shift;
};

// A(x) = L + (c + ||x||) I with L the path Laplacian (-1, 2, -1), of any
// size. It costs O(n), so that the benchmark can use it at large n: room is
// reserved for each column's insertions, and ||x|| is taken once.
struct LaplacianShift {
    Eigen::SparseMatrix<double> operator()(const Eigen::VectorXd& x) const
    {
        const Eigen::Index n = x.size();
        const double diagonal = 2.0 + c + x.norm();
        Eigen::SparseMatrix<double> M(n, n);
        M.reserve(Eigen::VectorXi::Constant(n, 3));
        for (Eigen::Index i = 0; i < n; ++i) {
            if (i > 0) {
                M.insert(i - 1, i) = -1.0;
            }
            M.insert(i, i) = diagonal;
            if (i + 1 < n) {
                M.insert(i + 1, i) = -1.0;
            }
        }
        return M;
    }
    double c;
};

// A table row prints as its `name` in GoogleTest's messages and listing.
// GoogleTest finds the operator by argument-dependent lookup, so a test file
// takes it into the namespace of its rows: `using test_support::operator<<;`.
template <typename Case, typename = decltype(std::declval<const Case&>().name)>
std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}

// Names a value-parameterised test by its row's `name`.
struct CaseName {
    template <typename Info>
    std::string operator()(const Info& info) const
    {
        return info.param.name;
    }
};

// Names a typed test by its type parameter's static `name`.
struct TypeName {
    template <typename T>
    static std::string GetName(int)
    {
        return T::name;
    }
};

// Names a typed test by its scalar type.
struct ScalarName {
    template <typename S>
    static std::string GetName(int)
    {
        return std::is_same<S, float>::value    ? "float"
               : std::is_same<S, double>::value ? "double"
                                                : "long_double";
    }
};

// A functor x -> A(x) of any form, for tables of problems.
using MatrixOf = std::function<Eigen::SparseMatrix<double>(const Eigen::VectorXd&)>;

// The n x n matrix with value(x) on the diagonal. Value is any callable,
// taken by value: a std::function copied from a lambda temporary is taken
// for uninitialised by g++ 16 at -O2.
template <typename Value>
MatrixOf diagonal(Value value)
{
    return [value = std::move(value)](const Eigen::VectorXd& x) {
        Eigen::SparseMatrix<double> M(x.size(), x.size());
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            M.insert(i, i) = value(x);
        }
        return M;
    };
}

}  // namespace test_support
