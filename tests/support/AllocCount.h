#pragma once

// Heap allocations counted by replacing the C heap's calls (glibc lets a program do so): for
// the micro-benchmarks' allocations per message and the tests that a steady state allocates
// nothing. Linux builds without a sanitizer only, whose allocators are their own.

#include <cstdint>

namespace testing_support {

// Heap allocations made by the whole process so far (malloc, calloc, realloc, operator new).
std::uint64_t Allocations();
// Those made by the calling thread so far.
std::uint64_t ThreadAllocations();

}  // namespace testing_support
