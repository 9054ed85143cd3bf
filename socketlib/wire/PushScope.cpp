#include <socketlib/wire/PushScope.h>

namespace socketlib {
namespace detail {

// Out of line: the slot holds the address of this scope's flag only while its push runs,
// which the compiler cannot see through the handler that may destroy the reader.
PushScope::PushScope(bool*& pReading) : m_pReading(pReading), m_bOutermost(pReading == nullptr)
{
    if (m_bOutermost)
        pReading = &m_bGone;
}

}  // namespace detail
}  // namespace socketlib
