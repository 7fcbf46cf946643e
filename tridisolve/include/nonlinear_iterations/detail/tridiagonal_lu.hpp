// SPDX-License-Identifier: MIT
// The LU factors of a tridiagonal matrix with partial pivoting, kept as
// LAPACK's dgttrf keeps them, and the substitution with them (dgtts2):
// TridiagonalSolver's arithmetic, apart from its interface.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>
#include <nonlinear_iterations/detail/plain_arrays.hpp>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace nonlinear_iterations {
namespace detail {

// a && b && ... with every operand evaluated: an AND without branches, for
// the checks that the elimination's loop accumulates.
template <typename... Rest>
constexpr bool every(bool first, Rest... rest)
{
    return (first & ... & static_cast<bool>(rest));
}

// True when the compressed A of n >= 1 columns is stored as a full
// tridiagonal matrix: 3n - 2 entries, column j holding rows j - 1, j and
// j + 1 of the band in that order. Its values are then interleaved,
// A(i, i) at 3i, A(i + 1, i) at 3i + 1 and A(i, i + 1) at 3i + 2, and are
// read in place.
template <typename StorageIndex>
bool full_tridiagonal_layout(const StorageIndex* outer, const StorageIndex* inner, std::size_t n)
{
    if (outer[0] != 0 || static_cast<std::size_t>(outer[n]) != 3 * n - 2) {
        return false;
    }
    if (n == 1) {
        return inner[0] == 0;
    }
    const auto at = [inner](std::size_t p, std::size_t row) {
        return static_cast<std::size_t>(inner[p]) == row;
    };
    bool band = every(at(0, 0), at(1, 1));
    for (std::size_t j = 1; j + 1 < n; ++j) {
        band = every(band, static_cast<std::size_t>(outer[j]) == 3 * j - 1, at(3 * j - 1, j - 1),
                     at(3 * j, j), at(3 * j + 1, j + 1));
    }
    const std::size_t last = n - 1;
    band = every(band, static_cast<std::size_t>(outer[last]) == 3 * last - 1,
                 at(3 * last - 1, last - 1), at(3 * last, last));
    return band;
}

// The factors of P A = L U, held in std::vector members that a later
// factorisation of a matrix of the same size or smaller reuses without
// allocating.
template <typename Scalar>
struct TridiagonalLU {
    // Factorises A: InvalidInput for a non-square A or an entry off the
    // band, NumericalIssue for a non-finite entry, a zero pivot or a factor
    // that overflowed. With a right-hand side rhs of n entries, it is
    // solved in the same pass, as LAPACK's dgtsv does: the forward
    // substitution runs beside the elimination and the backward one follows,
    // each entry by the operations of factorize-then-substitute<1>, so the
    // bits are the same. rhs is left unspecified unless the result is
    // Success.
    template <typename StorageIndex>
    Eigen::ComputationInfo factorize(
        const Eigen::SparseMatrix<Scalar, Eigen::ColMajor, StorageIndex>& A, Scalar* rhs = nullptr)
    {
        if (A.rows() != A.cols()) {
            return Eigen::InvalidInput;
        }
        const std::size_t n = static_cast<std::size_t>(A.rows());
        if (n == 0) {
            resize(0);
            return Eigen::Success;
        }
        resize(n);
        const Scalar* value = A.valuePtr();
        if (A.isCompressed() && full_tridiagonal_layout(A.outerIndexPtr(), A.innerIndexPtr(), n)) {
            // A's own storage is the band: the pass reads it and writes only
            // the factors.
            return rhs != nullptr ? eliminate<true>(InterleavedBand{value}, rhs)
                                  : eliminate<false>(InterleavedBand{value}, rhs);
        }
        const Eigen::ComputationInfo read = read_band(A);
        if (read != Eigen::Success) {
            return read;
        }
        const SeparateBand band{d.data(), dl.data(), du.data()};
        return rhs != nullptr ? eliminate<true>(band, rhs) : eliminate<false>(band, rhs);
    }

    // Overwrites Count columns of n contiguous entries, at c[0], c[1], ...,
    // with the solution: L's interchanges and multipliers forward, then U
    // backward (dgtts2), each column by the same operations whatever Count
    // is. Needs sound factors.
    template <int Count>
    void substitute(Scalar* const (&c)[Count]) const
    {
        const std::size_t n = d.size();
        if (n == 0) {
            return;
        }
        Scalar here[Count];  // row i of each column, as eliminated so far
        for (int k = 0; k < Count; ++k) {
            here[k] = c[k][0];
        }
        const Scalar* const multiplier = dl.data();
        const unsigned char* const interchanged = swapped.data();
        if (Count == 1) {
            Scalar* const x = c[0];
            Scalar h = here[0];
            for (std::size_t i = 0; i + 1 < n; ++i) {
                forward_row(interchanged[i] != 0, multiplier[i], x[i + 1], x + i, h);
            }
            here[0] = h;
        } else {
            for (std::size_t i = 0; i + 1 < n; ++i) {
                const bool swap = interchanged[i] != 0;
                const Scalar l = multiplier[i];
                for (int k = 0; k < Count; ++k) {
                    forward_row(swap, l, c[k][i + 1], c[k] + i, here[k]);
                }
            }
        }
        back_substitute<Count>(c, here);
    }

    std::vector<Scalar> d;               // U(i, i)
    std::vector<Scalar> du;              // U(i, i+1)
    std::vector<Scalar> du2;             // U(i, i+2), nonzero only where rows i, i+1 swapped
    std::vector<Scalar> dl;              // L(i+1, i), the multiplier of step i
    std::vector<unsigned char> swapped;  // 1 where step i swapped rows i and i + 1

private:
    // Only resizes: every entry is written by the next elimination before it
    // is read, so none is cleared here.
    void resize(std::size_t n)
    {
        const std::size_t steps = n > 0 ? n - 1 : 0;
        d.resize(n);
        dl.resize(steps);
        du.resize(steps);
        du2.resize(n > 1 ? n - 2 : 0);
        swapped.resize(steps);
    }

    static bool finite(Scalar s) { return detail::finite_value(s); }

    // The band where A's storage is the band itself.
    struct InterleavedBand {
        const Scalar* v;
        Scalar diagonal(std::size_t i) const { return v[3 * i]; }
        Scalar below(std::size_t i) const { return v[3 * i + 1]; }
        Scalar above(std::size_t i) const { return v[3 * i + 2]; }
    };
    // The band read into the factor arrays, which the elimination then
    // overwrites: entry i of each is read before it is written.
    struct SeparateBand {
        const Scalar* on;
        const Scalar* lower;
        const Scalar* upper;
        Scalar diagonal(std::size_t i) const { return on[i]; }
        Scalar below(std::size_t i) const { return lower[i]; }
        Scalar above(std::size_t i) const { return upper[i]; }
    };

    // Reads any valid storage of A, compressed or not (an uncompressed one
    // through innerNonZeroPtr, so that its free room is never looked at),
    // into d, dl and du, which are cleared first since a band entry may be
    // missing.
    template <typename StorageIndex>
    Eigen::ComputationInfo read_band(
        const Eigen::SparseMatrix<Scalar, Eigen::ColMajor, StorageIndex>& A)
    {
        const std::size_t n = d.size();
        std::fill(d.begin(), d.end(), Scalar(0));
        std::fill(dl.begin(), dl.end(), Scalar(0));
        std::fill(du.begin(), du.end(), Scalar(0));
        const StorageIndex* outer = A.outerIndexPtr();
        const StorageIndex* inner = A.innerIndexPtr();
        const StorageIndex* counts = A.innerNonZeroPtr();  // null when compressed
        const Scalar* value = A.valuePtr();
        bool all_finite = true;
        for (std::size_t j = 0; j < n; ++j) {
            const StorageIndex end = counts != nullptr ? outer[j] + counts[j] : outer[j + 1];
            const Eigen::Index col = static_cast<Eigen::Index>(j);
            for (StorageIndex p = outer[j]; p < end; ++p) {
                const Eigen::Index row = inner[p];
                if (row == col) {
                    d[j] = value[p];
                } else if (row == col + 1 && j + 1 < n) {
                    dl[j] = value[p];
                } else if (row + 1 == col && row >= 0) {
                    du[j - 1] = value[p];
                } else {
                    return Eigen::InvalidInput;  // off the band, or out of range
                }
                all_finite = all_finite && finite(value[p]);
            }
        }
        return all_finite ? Eigen::Success : Eigen::NumericalIssue;
    }

    // Step i of the forward substitution of one column x (dgtts2): row i is
    // final once rows i and i + 1 are interchanged or not, and row i + 1 is
    // eliminated into here, which carries it to the next step so that the
    // recurrence does not wait on its own stores.
    static void forward_row(bool interchanged, Scalar multiplier, Scalar below, Scalar* row,
                            Scalar& here)
    {
        if (interchanged) {
            *row = below;
            here = here - multiplier * below;
        } else {
            *row = here;
            here = below - multiplier * here;
        }
    }

    // Eliminates the band into L's multipliers (dl) and U's three diagonals
    // (d, du, du2), recording the interchanges in swapped, as dgttrf does,
    // with rhs, when given, substituted forward beside it and backward
    // after it. Row i of U is carried in locals (pivot, upper) from the step
    // that makes it to the step that stores it.
    template <bool Solve, typename Band>
    Eigen::ComputationInfo eliminate(const Band& band, Scalar* rhs)
    {
        const std::size_t n = d.size();
        Scalar* const U0 = d.data();
        Scalar* const U1 = du.data();
        Scalar* const U2 = du2.data();
        Scalar* const L = dl.data();
        unsigned char* const P = swapped.data();
        Scalar pivot = band.diagonal(0);                   // U(i, i) as eliminated so far
        Scalar upper = n > 1 ? band.above(0) : Scalar(0);  // U(i, i+1) so far
        bool entries = finite(pivot) && finite(upper);     // every entry of A finite
        bool sound = true;                                 // no zero pivot, and every factor finite
        Scalar here = Solve ? rhs[0] : Scalar(0);
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const Scalar lower = band.below(i);
            const Scalar next = band.diagonal(i + 1);
            const bool last = i + 2 == n;
            const Scalar next_upper = last ? Scalar(0) : band.above(i + 1);
            entries = every(entries, finite(lower), finite(next), finite(next_upper));
            Scalar multiplier = lower;
            Scalar second = Scalar(0);
            bool interchange = false;
            if (std::abs(pivot) >= std::abs(lower)) {
                // No interchange. When pivot and lower are both zero there is
                // nothing to eliminate, and U(i, i) = 0 is reported below.
                U0[i] = pivot;
                U1[i] = upper;
                if (pivot != Scalar(0)) {
                    multiplier = lower / pivot;
                    pivot = next - multiplier * upper;
                } else {
                    pivot = next;
                }
                upper = next_upper;
            } else {
                // Rows i and i + 1 swap; the old row i is eliminated by the new.
                multiplier = pivot / lower;
                U0[i] = lower;
                U1[i] = next;
                pivot = upper - multiplier * next;
                second = next_upper;
                upper = -multiplier * next_upper;
                interchange = true;
            }
            L[i] = multiplier;
            P[i] = interchange ? 1 : 0;
            if (!last) {
                U2[i] = second;
            }
            if (Solve) {
                forward_row(interchange, multiplier, rhs[i + 1], rhs + i, here);
            }
            // Row i of U and L's multiplier i are final: checked here, in the
            // pass that makes them, rather than in passes of their own.
            sound = every(sound, U0[i] != Scalar(0), finite(U0[i]), finite(U1[i]), finite(second),
                          finite(multiplier));
        }
        U0[n - 1] = pivot;
        sound = every(sound, pivot != Scalar(0), finite(pivot));
        if (!(entries && sound)) {
            return Eigen::NumericalIssue;
        }
        if (Solve) {
            Scalar* const column[1] = {rhs};
            Scalar carried[1] = {here};
            back_substitute<1>(column, carried);
        }
        return Eigen::Success;
    }

    // The backward half of substitute, from here, row n - 1 of each column
    // after the forward half (not yet stored).
    template <int Count>
    void back_substitute(Scalar* const (&c)[Count], Scalar (&here)[Count]) const
    {
        const std::size_t n = d.size();
        const Scalar* const U0 = d.data();
        const Scalar* const U1 = du.data();
        const Scalar* const U2 = du2.data();
        Scalar ahead[Count];  // row i + 1
        for (int k = 0; k < Count; ++k) {
            here[k] /= U0[n - 1];
            c[k][n - 1] = here[k];
            ahead[k] = 0;
            if (n > 1) {
                ahead[k] = here[k];
                here[k] = (c[k][n - 2] - U1[n - 2] * ahead[k]) / U0[n - 2];
                c[k][n - 2] = here[k];
            }
        }
        for (std::size_t i = n > 2 ? n - 2 : 0; i-- > 0;) {
            const Scalar u0 = U0[i];
            const Scalar u1 = U1[i];
            const Scalar u2 = U2[i];
            for (int k = 0; k < Count; ++k) {
                const Scalar solved = (c[k][i] - u1 * here[k] - u2 * ahead[k]) / u0;
                ahead[k] = here[k];
                here[k] = solved;
                c[k][i] = solved;
            }
        }
    }
};

}  // namespace detail
}  // namespace nonlinear_iterations
