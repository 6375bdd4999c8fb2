#pragma once

// Makes one allocation of the calling thread fail, as an exhausted address
// space would: operator new throws std::bad_alloc, malloc gives null. Linking
// this file replaces the allocation functions of the test program; disarmed,
// they only allocate.
namespace taxvault::testing::failingallocation {

// Which allocations are counted: those of operator new alone, or every one,
// malloc, calloc and realloc too (Qt's containers allocate with these); under
// AddressSanitizer, which owns malloc, only operator new's.
enum class Counted { New, Every };

// The n-th counted allocation from now on (1: the next one) fails; 0 disarms.
void failAt(long n, Counted counted = Counted::New);
// Whether the armed allocation has failed.
bool failed();

} // namespace taxvault::testing::failingallocation
