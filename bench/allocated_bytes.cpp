// SPDX-License-Identifier: MIT
// Counts the bytes of every heap allocation of the benchmark binary: the
// global operator new is replaced, and so is malloc (glibc's own allocator
// underneath), because Eigen allocates its dense vectors with malloc, not
// with new. A realloc counts its whole new size. In a file of its own so that
// g++ cannot inline the replacements and then see free() as a mismatch
// (-Wmismatched-new-delete).
#include <atomic>
#include <cstddef>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);
}

namespace allocated_bytes {

std::atomic<long long> total{0};

// The bytes allocated so far.
long long so_far()
{
    return total.load();
}

}  // namespace allocated_bytes

extern "C" {
void* malloc(std::size_t size)
{
    allocated_bytes::total += static_cast<long long>(size);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size)
{
    allocated_bytes::total += static_cast<long long>(count * size);
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size)
{
    allocated_bytes::total += static_cast<long long>(size);
    return __libc_realloc(p, size);
}
void free(void* p)
{
    __libc_free(p);
}
}

// Through the counting malloc above.
void* operator new(std::size_t size)
{
    if (void* p = malloc(size > 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void operator delete(void* p) noexcept
{
    free(p);
}
void operator delete[](void* p) noexcept
{
    free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    free(p);
}
