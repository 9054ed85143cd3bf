// Counts every heap allocation of the process, the library's included: malloc, calloc and
// realloc are replaced here (glibc lets a program do so) and forward to glibc's own
// allocator; operator new goes through malloc.

#include "AllocCount.h"

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<std::uint64_t> g_allocations{0};
// Constant-initialised in the program's own thread-local block, so counting never allocates.
thread_local std::uint64_t t_allocations = 0;

void Count()
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    ++t_allocations;
}

}  // namespace

namespace testing_support {
std::uint64_t Allocations() { return g_allocations.load(std::memory_order_relaxed); }
std::uint64_t ThreadAllocations() { return t_allocations; }
}  // namespace testing_support

extern "C" {

void* malloc(std::size_t size)
{
    Count();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size)
{
    Count();
    return __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size)
{
    Count();
    return __libc_realloc(p, size);
}

void free(void* p) { __libc_free(p); }

}  // extern "C"
