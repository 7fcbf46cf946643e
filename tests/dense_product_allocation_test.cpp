// SPDX-License-Identifier: MIT
// Newton's step with the dense outer product where its n x n product cannot
// be allocated. A binary of its own: the allocation is made to fail by a cap
// on the address space, or under AddressSanitizer by its allocation limit,
// and the allocator returns null instead of aborting.
#include <nonlinear_iterations/nonlinear_iteration.hpp>

#include "support/problems.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <new>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define NLI_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NLI_UNDER_ASAN 1
#endif
#endif

#ifdef NLI_UNDER_ASAN
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}
#endif

namespace nli = nonlinear_iterations;

namespace {

// The address space is capped at what the process maps now plus 1 GiB, and
// restored when the test ends. AddressSanitizer maps terabytes of shadow, so
// under it the allocation limit above does the capping instead.
class AddressSpaceCap {
public:
    AddressSpaceCap()
    {
#ifndef NLI_UNDER_ASAN
        getrlimit(RLIMIT_AS, &saved_);
        unsigned long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%lu", &pages) != 1) {
                pages = 0;
            }
            std::fclose(statm);
        }
        rlimit capped = saved_;
        capped.rlim_cur = static_cast<rlim_t>(pages) * 4096 + (rlim_t{1} << 30);
        setrlimit(RLIMIT_AS, &capped);
#endif
    }
    ~AddressSpaceCap()
    {
#ifndef NLI_UNDER_ASAN
        setrlimit(RLIMIT_AS, &saved_);
#endif
    }

#ifndef NLI_UNDER_ASAN
private:
    rlimit saved_{};
#endif
};

template <typename Scalar>
struct Shifted {
    using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    Eigen::SparseMatrix<Scalar> operator()(const Vector& x) const
    {
        Eigen::SparseMatrix<Scalar> M(x.size(), x.size());
        M.setIdentity();
        return (Scalar(3) + x.norm()) * M;
    }
};

template <typename Scalar>
class DenseProductTest : public ::testing::Test {
};
using Scalars = ::testing::Types<float, double, long double>;
TYPED_TEST_SUITE(DenseProductTest, Scalars, test_support::ScalarName);

// n = 20,000: the product needs n^2 sizeof(Scalar) bytes, 1.6e9 for float,
// above the 1 GiB of room. The step's other storage is O(n).
TYPED_TEST(DenseProductTest, FailedAllocationNamesTheBytesAndTheImplicitProduct)
{
    using Scalar = TypeParam;
    using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    const Eigen::Index n = 20000;
    const Vector b = Vector::Ones(n);
    Vector x_new;
    std::string message;
    {
        const AddressSpaceCap cap;
        try {
            nli::newton_step(Shifted<Scalar>{}, b, b, x_new);
        } catch (const nli::DenseProductAllocationError& e) {
            message = e.what();
        }
    }
    const std::string bytes = sizeof(Scalar) == 4   ? "1.6e+09"
                              : sizeof(Scalar) == 8 ? "3.2e+09"
                                                    : "6.4e+09";
    EXPECT_NE(message.find("n = 20000: " + bytes + " bytes"), std::string::npos) << message;
    EXPECT_NE(message.find("OuterProduct::implicit"), std::string::npos) << message;

    // As the message says, the implicit product takes the step in O(n).
    const AddressSpaceCap cap;
    nli::newton_step(Shifted<Scalar>{}, b, b, x_new, nli::OuterProduct::implicit);
    EXPECT_TRUE(x_new.allFinite());
}

TEST(DenseProductError, IsABadAlloc)
{
    const nli::DenseProductAllocationError error(100000, 8);
    const std::bad_alloc& as_bad_alloc = error;
    EXPECT_NE(std::string(as_bad_alloc.what()).find("8e+10 bytes"), std::string::npos)
        << as_bad_alloc.what();
}

}  // namespace
