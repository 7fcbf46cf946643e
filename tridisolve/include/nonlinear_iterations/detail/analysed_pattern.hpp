// SPDX-License-Identifier: MIT
// The sparsity pattern that a solver kept for a whole solve analysed, so
// that it analyses again only when the pattern changes.
#pragma once

#include <nonlinear_iterations/detail/config.hpp>

#include <Eigen/Core>

#include <algorithm>
#include <vector>

namespace nonlinear_iterations {
namespace detail {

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

}  // namespace detail
}  // namespace nonlinear_iterations
