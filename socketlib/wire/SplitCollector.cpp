#include <socketlib/wire/SplitCollector.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace socketlib {

SplitCollector::SplitCollector(Layout layout, StatsCounters& counters, ResizeFn pResize)
    : m_layout(layout),
      m_counters(counters),
      m_pResize(pResize)
{
}

SplitCollector::~SplitCollector() { std::free(m_pBuf); }

bool SplitCollector::Take(const S_INFOPACK_ZN& head, const BYTE* pData)
{
    const Key key = KeyOf(head);
    m_bPassingOver = false;
    if (m_bCollecting && head.wPackIndex == m_wNext && key == m_key)
        return Append(head, pData);
    if (m_bCollecting) {  // not its next packet: the message collected is lost
        m_counters.Add(Stat::SplitDropped);
        Remember(m_key);
        Idle();
    }
    if (head.wPackIndex == 1) {
        Forget(key);  // the later packets of this count, data type and sender are its own
        m_bCollecting = true;
        m_key = key;
        m_wNext = 1;
        m_nEnd = 0;
        m_dwLen = 0;
        return Append(head, pData);
    }
    // A packet that starts no message: its message lost packet 1, or is known lost already.
    if (!Remembered(key)) {
        m_counters.Add(Stat::SplitDropped);
        Remember(key);
    }
    PassOver(head);
    return false;
}

bool SplitCollector::Append(const S_INFOPACK_ZN& head, const BYTE* pData)
{
    const std::size_t nOffset = m_layout == Layout::kSlots
                                    ? std::size_t{head.wPackIndex - 1u} * PACK_MAX_DATA
                                    : std::size_t{m_dwLen};
    const std::size_t nEnd = nOffset + head.dwDataLen;
    if (nEnd > m_dwMaxLen) {
        m_counters.Add(Stat::FrameTooLong);
        m_counters.Add(Stat::BytesDropped, ULONGLONG{m_dwLen} + head.dwDataLen);
        DropCollected(head);
        return false;
    }
    // A buffer even for a message of empty packets: its data pointer is never null.
    if ((nEnd > m_nCapacity || m_pBuf == nullptr) && !Grow(nEnd, head.wPackCount)) {
        m_counters.Add(Stat::SplitDropped);
        DropCollected(head);
        return false;
    }
    if (nOffset > m_nEnd)  // the rest of a short slot
        std::memset(m_pBuf + m_nEnd, 0, nOffset - m_nEnd);
    if (head.dwDataLen != 0)
        std::memcpy(m_pBuf + nOffset, pData, head.dwDataLen);
    m_nEnd = nEnd;
    m_dwLen += head.dwDataLen;
    ++m_wNext;
    return head.wPackIndex == head.wPackCount;
}

// At least doubles, within the count's packets and the limit (nNeed is within both).
bool SplitCollector::Grow(std::size_t nNeed, WORD wPackCount)
{
    const std::size_t nMost =
        std::min(std::size_t{wPackCount} * PACK_MAX_DATA, std::size_t{m_dwMaxLen});
    const std::size_t nNew = std::min(std::max(nNeed, 2 * m_nCapacity), nMost);
    BYTE* pNew = static_cast<BYTE*>(m_pResize(m_pBuf, nNew));
    if (pNew == nullptr)
        return false;
    m_pBuf = pNew;
    m_nCapacity = nNew;
    return true;
}

// The message collected, whose packet head is, is dropped and counted already: its later
// packets are passed over.
void SplitCollector::DropCollected(const S_INFOPACK_ZN& head)
{
    Remember(m_key);
    Idle();
    PassOver(head);
}

void SplitCollector::PassOver(const S_INFOPACK_ZN& head)
{
    if (head.wPackIndex == head.wPackCount)
        Forget(KeyOf(head));  // nothing of its message is left to come
    else
        m_bPassingOver = true;
}

// The oldest given up first when all are taken.
void SplitCollector::Remember(const Key& key)
{
    if (Remembered(key))
        return;
    if (m_nLost == kRemembered) {
        std::copy(m_lost + 1, m_lost + kRemembered, m_lost);
        --m_nLost;
    }
    m_lost[m_nLost++] = key;
}

void SplitCollector::Forget(const Key& key)
{
    m_nLost = static_cast<int>(std::remove(m_lost, m_lost + m_nLost, key) - m_lost);
}

bool SplitCollector::Remembered(const Key& key) const
{
    return std::find(m_lost, m_lost + m_nLost, key) != m_lost + m_nLost;
}

void SplitCollector::Delivered() { Idle(); }

bool SplitCollector::CountDropped(DWORD dwDataLen)
{
    m_counters.Add(Stat::FrameTooLong);
    m_counters.Add(Stat::BytesDropped, dwDataLen);
    return true;
}

void SplitCollector::Idle()
{
    m_bCollecting = false;
    m_nEnd = 0;
    m_dwLen = 0;
    if (m_nCapacity > kMaxKeptBuffer) {
        std::free(m_pBuf);
        m_pBuf = nullptr;
        m_nCapacity = 0;
    }
}

void SplitCollector::Reset()
{
    Idle();
    std::free(m_pBuf);
    m_pBuf = nullptr;
    m_nCapacity = 0;
    m_bPassingOver = false;
    m_nLost = 0;
}

}  // namespace socketlib
