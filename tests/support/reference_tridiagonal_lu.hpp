// SPDX-License-Identifier: MIT
// TridiagonalSolver's factorisation as first written, kept to pin the bits of
// the faster one: the band copied into five zeroed arrays, eliminated in place
// as LAPACK's dgttrf does, and substituted as dgtts2 does, one pass each.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace test_support {
namespace reference_tridiagonal {

// Sets v to n copies of value. Only resizes, so a vector that held n or more
// entries before keeps its storage.
template <typename T>
void refill(std::vector<T>& v, std::size_t n, T value)
{
    v.resize(n);
    std::fill(v.begin(), v.end(), value);
}

// The factors of P A = L U, held in std::vector members that a later read of
// a matrix of the same size or smaller reuses without allocating.
template <typename Scalar>
struct ReferenceLU {
    // Copies A's band into d (A(i, i)), dl (A(i+1, i)) and du (A(i, i+1))
    // and clears du2 and swapped, all sized for n = A.rows(): InvalidInput
    // for a non-square A or an entry off the band, NumericalIssue for a
    // non-finite entry.
    template <typename StorageIndex>
    Eigen::ComputationInfo read(const Eigen::SparseMatrix<Scalar, Eigen::ColMajor, StorageIndex>& A)
    {
        if (A.rows() != A.cols()) {
            return Eigen::InvalidInput;
        }
        const std::size_t n = static_cast<std::size_t>(A.rows());
        const std::size_t steps = n > 0 ? n - 1 : 0;
        refill(d, n, Scalar(0));
        refill(dl, steps, Scalar(0));
        refill(du, steps, Scalar(0));
        refill(du2, n > 1 ? n - 2 : 0, Scalar(0));
        refill(swapped, steps, static_cast<unsigned char>(0));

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

    // Overwrites the band with L's multipliers (dl) and U's three diagonals
    // (d, du, du2), recording the interchanges in swapped, as dgttrf does.
    Eigen::ComputationInfo eliminate()
    {
        const std::size_t n = d.size();
        bool sound = true;  // no zero pivot, and every factor finite
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (std::abs(d[i]) >= std::abs(dl[i])) {
                // No interchange. When d[i] and dl[i] are both zero there is
                // nothing to eliminate, and U(i, i) = 0 is reported below.
                if (d[i] != Scalar(0)) {
                    const Scalar factor = dl[i] / d[i];
                    dl[i] = factor;
                    d[i + 1] -= factor * du[i];
                }
            } else {
                // Rows i and i + 1 swap; the old row i is eliminated by the new.
                const Scalar factor = d[i] / dl[i];
                d[i] = dl[i];
                dl[i] = factor;
                const Scalar above = du[i];
                du[i] = d[i + 1];
                d[i + 1] = above - factor * d[i + 1];
                if (i + 2 < n) {
                    du2[i] = du[i + 1];
                    du[i + 1] = -factor * du[i + 1];
                }
                swapped[i] = 1;
            }
            // Row i of U and L's multiplier i are final: checked here, in the
            // pass that makes them, rather than in passes of their own.
            const Scalar upper2 = i + 2 < n ? du2[i] : Scalar(0);
            sound = sound && d[i] != Scalar(0) && finite(d[i]) && finite(du[i]) && finite(upper2) &&
                    finite(dl[i]);
        }
        if (n > 0) {
            sound = sound && d[n - 1] != Scalar(0) && finite(d[n - 1]);
        }
        return sound ? Eigen::Success : Eigen::NumericalIssue;
    }

    // Not NaN and not infinite; a comparison, so that the loop stays free of
    // calls.
    static bool finite(Scalar s) { return std::abs(s) <= std::numeric_limits<Scalar>::max(); }

    // Overwrites Count columns of n contiguous entries, at c[0], c[1], ...,
    // with the solution: L's interchanges and multipliers forward, then U
    // backward (dgtts2), each column by the same operations whatever Count
    // is. The entries that the next row needs are carried in locals, so that
    // the recurrence does not wait on its own stores. Needs sound factors.
    template <int Count>
    void substitute(Scalar* const (&c)[Count]) const
    {
        const std::size_t n = d.size();
        if (n == 0) {
            return;
        }
        Scalar here[Count];   // row i of each column, as eliminated so far
        Scalar ahead[Count];  // row i + 1, in the backward pass
        for (int k = 0; k < Count; ++k) {
            here[k] = c[k][0];
        }
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const bool interchanged = swapped[i] != 0;
            for (int k = 0; k < Count; ++k) {
                const Scalar below = c[k][i + 1];
                if (interchanged) {
                    c[k][i] = below;
                    here[k] = here[k] - dl[i] * below;
                } else {
                    c[k][i] = here[k];
                    here[k] = below - dl[i] * here[k];
                }
            }
        }
        for (int k = 0; k < Count; ++k) {
            here[k] /= d[n - 1];
            c[k][n - 1] = here[k];
            ahead[k] = 0;
            if (n > 1) {
                ahead[k] = here[k];
                here[k] = (c[k][n - 2] - du[n - 2] * ahead[k]) / d[n - 2];
                c[k][n - 2] = here[k];
            }
        }
        for (std::size_t i = n > 2 ? n - 2 : 0; i-- > 0;) {
            for (int k = 0; k < Count; ++k) {
                const Scalar solved = (c[k][i] - du[i] * here[k] - du2[i] * ahead[k]) / d[i];
                ahead[k] = here[k];
                here[k] = solved;
                c[k][i] = solved;
            }
        }
    }

    std::vector<Scalar> d;               // U(i, i)
    std::vector<Scalar> du;              // U(i, i+1)
    std::vector<Scalar> du2;             // U(i, i+2), nonzero only where rows i, i+1 swapped
    std::vector<Scalar> dl;              // L(i+1, i), the multiplier of step i
    std::vector<unsigned char> swapped;  // 1 where step i swapped rows i and i + 1
};

}  // namespace reference_tridiagonal
}  // namespace test_support
