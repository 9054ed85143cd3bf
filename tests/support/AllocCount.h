#pragma once

// Heap allocations counted, or refused, by replacing the C heap's calls (glibc lets a program
// do so): for the micro-benchmarks' allocations per message, the tests that a steady state
// allocates nothing and the tests of running out of memory. Linux builds without a sanitizer
// only, whose allocators are their own.

#include <cstddef>
#include <cstdint>

namespace testing_support {

// Heap allocations made by the whole process so far (malloc, calloc, realloc, operator new).
std::uint64_t Allocations();
// Those made by the calling thread so far.
std::uint64_t ThreadAllocations();

// While one lives, the calling thread's allocations of at least `fromBytes` fail as they do
// when memory has run out; smaller ones, and other threads', are served.
class RefusedAllocations {
public:
    explicit RefusedAllocations(std::size_t fromBytes);
    ~RefusedAllocations();
    RefusedAllocations(const RefusedAllocations&) = delete;
    RefusedAllocations& operator=(const RefusedAllocations&) = delete;

    // How many allocations it has refused so far. On its thread.
    std::uint64_t Refused() const;

private:
    std::size_t m_before;
    std::uint64_t m_refusedBefore;
};

}  // namespace testing_support
