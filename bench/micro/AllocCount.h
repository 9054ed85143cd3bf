#pragma once

#include <cstdint>

namespace micro {

// Heap allocations made by the whole process so far (malloc, calloc, realloc, operator new).
std::uint64_t Allocations();

}  // namespace micro
