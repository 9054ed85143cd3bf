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
}

namespace micro {
std::uint64_t Allocations() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace micro

extern "C" {

void* malloc(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}

void free(void* p) { __libc_free(p); }

}  // extern "C"
