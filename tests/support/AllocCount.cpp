// Counts every heap allocation of the process, the library's included: malloc, calloc and
// realloc are replaced here (glibc lets a program do so) and forward to glibc's own
// allocator, unless the thread refuses their size; operator new goes through malloc.

#include "AllocCount.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <limits>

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
thread_local std::size_t t_refusedFrom = std::numeric_limits<std::size_t>::max();
thread_local std::uint64_t t_refused = 0;

// Counts the allocation; false, errno set, when this thread refuses its size.
bool Count(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    ++t_allocations;
    if (size < t_refusedFrom)
        return true;
    ++t_refused;
    errno = ENOMEM;
    return false;
}

}  // namespace

namespace testing_support {
std::uint64_t Allocations() { return g_allocations.load(std::memory_order_relaxed); }
std::uint64_t ThreadAllocations() { return t_allocations; }

RefusedAllocations::RefusedAllocations(std::size_t fromBytes)
    : m_before(t_refusedFrom),
      m_refusedBefore(t_refused)
{
    t_refusedFrom = fromBytes;
}

RefusedAllocations::~RefusedAllocations() { t_refusedFrom = m_before; }

std::uint64_t RefusedAllocations::Refused() const { return t_refused - m_refusedBefore; }
}  // namespace testing_support

extern "C" {

void* malloc(std::size_t size) { return Count(size) ? __libc_malloc(size) : nullptr; }

void* calloc(std::size_t count, std::size_t size)
{
    // An overflowing product is left to glibc, which refuses it.
    const std::size_t total =
        size != 0 && count > std::numeric_limits<std::size_t>::max() / size ? 0 : count * size;
    return Count(total) ? __libc_calloc(count, size) : nullptr;
}

void* realloc(void* p, std::size_t size) { return Count(size) ? __libc_realloc(p, size) : nullptr; }

void free(void* p) { __libc_free(p); }

}  // extern "C"
