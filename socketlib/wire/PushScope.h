#pragma once

// What both stream readers do around a push that may give their buffer back. Internal to
// the library.

#include <socketlib/wire/BufferPool.h>

namespace socketlib {
namespace detail {

// One push of a reader whose buffer may go back to a pool, made before the push delivers:
// a handler called by the delivery may destroy the reader, whose destructor then marks
// *pReading (the reader's slot, null while no push runs). The buffer may go back only at
// the end of the outermost push, since a push nested in a handler runs while the outer one
// still uses it.
class PushScope {
public:
    explicit PushScope(bool*& pReading);
    PushScope(const PushScope&) = delete;
    PushScope& operator=(const PushScope&) = delete;

    // After the delivery, bSinkLives the sink's last answer: the outermost push ends here,
    // if the reader lives, and gives the reader's idle buffer back to pPool when given
    // (reader.GiveBackIdleBuffer). False when the sink returned false or the reader is gone.
    template <class Reader>
    bool End(bool bSinkLives, BufferPool* pPool, Reader& reader)
    {
        if (!m_bOutermost)
            return bSinkLives;
        if (m_bGone)
            return false;
        m_pReading = nullptr;
        if (pPool != nullptr)
            reader.GiveBackIdleBuffer(*pPool);
        return bSinkLives;
    }

private:
    bool*& m_pReading;
    const bool m_bOutermost;
    bool m_bGone = false;
};

}  // namespace detail
}  // namespace socketlib
