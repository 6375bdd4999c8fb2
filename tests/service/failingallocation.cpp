/*
 * Replaces the program's allocation functions so that one chosen allocation of the calling thread
 * fails. failAt arms a per-thread countdown, and each replaced function asks thisOneFails before
 * it allocates. Counted::New moves the countdown only for operator new. Counted::Every also moves
 * it for malloc, calloc and realloc, which are replaced only outside AddressSanitizer. failed
 * reports whether the armed allocation was reached.
 */
#include "failingallocation.h"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer owns malloc and its kin: only operator new is replaced.
#define TV_REPLACES_MALLOC 0
#else
#define TV_REPLACES_MALLOC 1
// glibc's own allocator, under the names it keeps beside malloc's.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
}
#endif

namespace taxvault::testing::failingallocation {

namespace {

// Per thread, so allocations made by other threads neither advance the countdown nor fail.
thread_local long t_countdown = 0;
thread_local bool t_everyAllocation = false;
thread_local bool t_failed = false;

bool thisOneFails(bool byNew) noexcept
{
    // An allocation that is not counted returns before the decrement. Example: after failAt(3),
    // the counted allocations leave 2, then 1, and the third reaches 0 and fails; with the
    // countdown at 0, later ones succeed.
    if (t_countdown <= 0 || !(byNew || t_everyAllocation) || --t_countdown > 0)
        return false;
    t_failed = true;
    return true;
}

void* allocate(std::size_t size, bool byNew) noexcept
{
    if (thisOneFails(byNew))
        return nullptr;
#if TV_REPLACES_MALLOC
    // A request for zero bytes asks for one, so it still gets a distinct non-null block.
    return __libc_malloc(size ? size : 1);
#else
    return std::malloc(size ? size : 1);
#endif
}

#if TV_REPLACES_MALLOC
void* allocateZeroed(std::size_t count, std::size_t size) noexcept
{
    return thisOneFails(false) ? nullptr : __libc_calloc(count, size);
}

void* reallocate(void* memory, std::size_t size) noexcept
{
    return thisOneFails(false) ? nullptr : __libc_realloc(memory, size);
}
#endif

} // namespace

void failAt(long n, Counted counted)
{
    t_countdown = n;
    t_everyAllocation = counted == Counted::Every;
    t_failed = false;
}

bool failed()
{
    return t_failed;
}

} // namespace taxvault::testing::failingallocation

namespace allocation = taxvault::testing::failingallocation;

#if TV_REPLACES_MALLOC
extern "C" {

void* malloc(std::size_t size)
{
    return allocation::allocate(size, false);
}

void* calloc(std::size_t count, std::size_t size)
{
    return allocation::allocateZeroed(count, size);
}

void* realloc(void* memory, std::size_t size)
{
    return allocation::reallocate(memory, size);
}

} // extern "C"
#endif

void* operator new(std::size_t size)
{
    if (void* memory = allocation::allocate(size, true))
        return memory;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    return ::operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocation::allocate(size, true);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocation::allocate(size, true);
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}
