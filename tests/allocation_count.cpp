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

namespace {

void* counted_allocation(std::size_t size)
{
    ++allocation_count::news;
    return std::malloc(size > 0 ? size : 1);
}

void* counted_allocation_or_throw(std::size_t size)
{
    if (void* p = counted_allocation(size)) {
        return p;
    }
    throw std::bad_alloc();
}

}  // namespace

// Every unaligned form is replaced, the nothrow and array ones too: a form
// left to the sanitizer's runtime would allocate with its own operator new
// and free here with free(), which AddressSanitizer reports as a mismatch
// (GoogleTest allocates with new (std::nothrow)).
void* operator new(std::size_t size)
{
    return counted_allocation_or_throw(size);
}

void* operator new[](std::size_t size)
{
    return counted_allocation_or_throw(size);
}

void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept
{
    return counted_allocation(size);
}

void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept
{
    return counted_allocation(size);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t /*size*/) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t /*size*/) noexcept
{
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t& /*tag*/) noexcept
{
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t& /*tag*/) noexcept
{
    std::free(p);
}
