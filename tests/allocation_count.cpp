// SPDX-License-Identifier: MIT
// Replaces the global operator new and delete with ones that count the calls
// of new, for tests that check that something allocates nothing. They are in
// a file of their own so that g++ cannot inline them at a new or delete
// expression and then take free() for a mismatch (-Wmismatched-new-delete).
#include <cstddef>
#include <cstdlib>
#include <new>

namespace allocation_count {

std::size_t news = 0;

// The number of calls of operator new so far.
std::size_t calls()
{
    return news;
}

}  // namespace allocation_count

void* operator new(std::size_t size)
{
    ++allocation_count::news;
    if (void* p = std::malloc(size > 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t /*size*/) noexcept
{
    std::free(p);
}
