/*
 * Asks the C heap for at least 1 byte, since realloc to 0 may free p.
 */
#include <socketlib/wire/AllocZeroed.h>

#include <cstdlib>

namespace socketlib {

void* AllocZeroed(std::size_t nBytes) { return std::calloc(nBytes != 0 ? nBytes : 1, 1); }

void* Resize(void* p, std::size_t nBytes) { return std::realloc(p, nBytes != 0 ? nBytes : 1); }

}  // namespace socketlib
