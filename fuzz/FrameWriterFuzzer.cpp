// Fuzz target for the frame writer: one message sent through a transport whose every call is
// answered from the input, with short counts, WSAEWOULDBLOCK and other errors, on a stream
// that gathers the header and the first step into one call and on one that does not (each
// call a datagram of its own). Every call is held to the writer's rules as it is made, and
// the result to what went out.
//
// Input: a flags byte (bit 0: the transport gathers; bit 1: the message is long, up to
// 3.5 MiB, else up to 64 KiB), the message length (24 bits, scaled for a long message), the
// data type (16 bits), then one reply byte per call: 0xFF SOCKET_ERROR with WSAEWOULDBLOCK,
// 0xFE SOCKET_ERROR with another error, 0xFD a count of 0 with WSAEWOULDBLOCK, 0xFC a count
// of 0 with another error, below 0xC0 at most 1 to 192 bytes taken, else at most 60 KiB to
// 3.5 MiB. Past the input's end a call takes all it is asked for.

#include "FuzzSupport.h"

#include <socketlib/wire/DataHead.h>
#include <socketlib/wire/FrameWriter.h>

namespace {

using fuzz::Input;
using socketlib::FRAME_SEND_STEP;
using socketlib::FrameTransport;

constexpr DWORD kLongMax = 3 * FRAME_SEND_STEP + FRAME_SEND_STEP / 2;

// The message's memory: the writer sends from it in place, so where each call points is
// checked, never its bytes.
const BYTE* Message()
{
    static const BYTE* const p = new BYTE[kLongMax];
    return p;
}

// Answers every call from the input and holds it to the writer's rules: the header's bytes
// first and whole before any message byte; every call starting at the first byte not yet
// taken; the first step asked for behind the header; each later call asking for the bytes
// up to its step's boundary, and moving on to the next step only once the step is taken or
// after an error other than WSAEWOULDBLOCK; one wait after each WSAEWOULDBLOCK and none
// else; no call after a refused header or the end of the last step.
class ScriptedTransport : public FrameTransport {
public:
    ScriptedTransport(Input& in, bool bGathers, DWORD dwLen, WORD wType)
        : m_in(in),
          m_bGathers(bGathers),
          m_dwLen(dwLen)
    {
        socketlib::EncodeDataHead(S_DATAHEAD{DATAHEAD_MAGIC, wType, dwLen}, m_abyHead);
    }

    int TransmitGathered(const BYTE* pHead, int nHeadLen, const BYTE* pData, int nDataLen) override
    {
        FUZZ_CHECK(!m_bWaitDue && !m_bEnded);
        FUZZ_CHECK(m_nHeadTaken < DATAHEAD_SIZE);
        if (m_pHead == nullptr) {  // the first call: the writer's header, built for it
            m_pHead = pHead;
            FUZZ_CHECK(std::memcmp(pHead, m_abyHead, DATAHEAD_SIZE) == 0);
        }
        FUZZ_CHECK(pHead == m_pHead + m_nHeadTaken && nHeadLen == DATAHEAD_SIZE - m_nHeadTaken);
        FUZZ_CHECK(pData == Message() || m_dwLen == 0);
        FUZZ_CHECK(static_cast<DWORD>(nDataLen) == std::min(m_dwLen, FRAME_SEND_STEP));
        if (m_bGathers)
            return Answer(nHeadLen + nDataLen, true);
        m_bInGathered = true;
        const int nResult = FrameTransport::TransmitGathered(pHead, nHeadLen, pData, nDataLen);
        m_bInGathered = false;
        return nResult;
    }

    int Transmit(const BYTE* pData, int nLen, bool bMore) override
    {
        FUZZ_CHECK(!m_bWaitDue && !m_bEnded);
        if (m_nHeadTaken < DATAHEAD_SIZE) {
            // A transport that does not gather: the header's rest, alone.
            FUZZ_CHECK(!m_bGathers && m_bInGathered);
            FUZZ_CHECK(pData == m_pHead + m_nHeadTaken && nLen == DATAHEAD_SIZE - m_nHeadTaken);
            FUZZ_CHECK(bMore == (m_dwLen != 0));
            return Answer(nLen, true);
        }
        FUZZ_CHECK(!m_bInGathered && !bMore);
        FUZZ_CHECK(pData == Message() + m_dwTaken);
        FUZZ_CHECK(nLen > 0 && m_dwTaken + static_cast<DWORD>(nLen) == StepEnd());
        return Answer(nLen, false);
    }

    int LastError() override
    {
        FUZZ_CHECK(m_bFailed);
        return m_bWouldBlock ? WSAEWOULDBLOCK : WSAECONNRESET;
    }
    void WaitBeforeRetry() override
    {
        FUZZ_CHECK(m_bWaitDue);
        m_bWaitDue = false;
    }

    bool HeadWhole() const { return m_nHeadTaken == DATAHEAD_SIZE; }
    DWORD MessageTaken() const { return m_dwTaken; }
    bool Ended() const { return m_bEnded; }
    bool HardErrors() const { return m_bHardError; }
    bool WaitDue() const { return m_bWaitDue; }

private:
    // The end of the step under way, in the message.
    DWORD StepEnd() const { return std::min(m_dwLen, m_dwStepEnd); }
    // The step under way is over: the next one starts, or the message is done.
    void EndStep()
    {
        if (m_dwStepEnd >= m_dwLen)
            m_bEnded = true;
        else
            m_dwStepEnd += FRAME_SEND_STEP;
    }

    // A call for nLen bytes, of which the header's rest comes first when bHead.
    int Answer(int nLen, bool bHead)
    {
        int nResult = nLen;
        m_bFailed = false;
        if (m_in.Left() > 0) {
            const BYTE b = m_in.Byte();
            if (b >= 0xFC) {
                m_bFailed = true;
                m_bWouldBlock = (b & 1) != 0;
                nResult = b >= 0xFE ? SOCKET_ERROR : 0;
            } else {
                nResult = std::min(nLen, b < 0xC0 ? b + 1 : (b - 0xBF) * 61440);
            }
        }
        if (m_bFailed && nResult == 0 && !bHead) {
            // A count of 0 in a step is a count: nothing taken, and no error to read.
            m_bFailed = false;
            return 0;
        }
        if (m_bFailed) {
            m_bWaitDue = m_bWouldBlock;
            if (!m_bWouldBlock) {
                m_bHardError = true;
                if (bHead)
                    m_bEnded = true;  // the header refused: the writer gives up
                else
                    EndStep();  // its bytes carry over into the next step
            }
            return nResult;
        }
        int nRest = nResult;
        if (bHead) {
            const int nHeadPart = std::min(nRest, DATAHEAD_SIZE - m_nHeadTaken);
            m_nHeadTaken += nHeadPart;
            nRest -= nHeadPart;
        }
        m_dwTaken += static_cast<DWORD>(nRest);
        if (HeadWhole() && m_dwTaken == StepEnd())
            EndStep();
        return nResult;
    }

    Input& m_in;
    const bool m_bGathers;
    const DWORD m_dwLen;
    BYTE m_abyHead[DATAHEAD_SIZE];
    const BYTE* m_pHead = nullptr;  // the writer's header, from its first call
    int m_nHeadTaken = 0;
    DWORD m_dwTaken = 0;                  // message bytes taken
    DWORD m_dwStepEnd = FRAME_SEND_STEP;  // the boundary of the step under way
    bool m_bInGathered = false;           // inside the default gathered call
    bool m_bFailed = false;               // the last call failed, its error may be read
    bool m_bWouldBlock = false;           // with WSAEWOULDBLOCK
    bool m_bWaitDue = false;
    bool m_bEnded = false;  // the header refused or the last step over: no call may follow
    bool m_bHardError = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize)
{
    Input in(pData, nSize);
    const BYTE byFlags = in.Byte();
    const DWORD dwRaw = in.Le24();
    const DWORD dwLen = (byFlags & 2) != 0
                            ? static_cast<DWORD>(std::uint64_t{dwRaw} * kLongMax / 0xFFFFFF)
                            : dwRaw & 0xFFFF;
    const WORD wType = in.Le16();

    ScriptedTransport transport(in, (byFlags & 1) != 0, dwLen, wType);
    const int nResult = socketlib::WriteFrame(transport, dwLen, Message(), wType);

    FUZZ_CHECK(transport.Ended() && !transport.WaitDue());
    if (transport.HeadWhole()) {
        FUZZ_CHECK(nResult >= 0 && static_cast<DWORD>(nResult) == transport.MessageTaken());
        FUZZ_CHECK(transport.HardErrors() || static_cast<DWORD>(nResult) == dwLen);
    } else {
        FUZZ_CHECK(nResult == 0 && transport.MessageTaken() == 0 && transport.HardErrors());
    }
    return 0;
}
