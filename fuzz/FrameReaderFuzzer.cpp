// The frame reader against any byte stream, fed in reads whose sizes the input chooses.
//
// Input: a flags byte and its settings (frame limit, read size, failing allocations, a
// handler that destroys the reader, the largest buffer kept), a read script
// (FuzzSupport.h), then the stream: the rest of the input as it stands, or, in structured
// mode, frames built from records.
//
// Checked at every delivery: the message lies inside the reader's buffer, it is no longer
// than the bytes that have arrived, and it is the one that the reading rules give for the
// reads made so far (a model of the rules that keeps every byte held in a plain vector).
// Checked at every read, as it is made: it lands right behind the bytes held and inside the
// buffer; it asks for one read's worth (all of it that fits) unless the header of a frame
// longer than the first buffer is held, and then for at most that frame's rest and one read
// more, and never less than one read's worth that fits; the buffer has grown only for a
// frame whose header has arrived and is within the limit, once less than one read fitted,
// to at most twice the bytes held or the bytes held plus one read, and never past that
// frame plus one read; and a buffer larger than the host keeps is there only for a frame
// in progress. After every notification: the buffer never exceeds twice what has arrived
// plus one read, and it shrinks only back to its first size. Every read but the multicast
// endpoint's (reads of 64 KiB) is given a pool, as a TCP connection's are: a notification
// that ends holding no bytes gives a first-size buffer back, every other keeps its buffer,
// and the checks above (the next read lands behind exactly the bytes held, the deliveries
// are the model's) hold across every give-back and take-back. At the end, when the stream
// that arrived is well-formed (whole frames within the limit, no failed read or
// allocation), every frame in it has been delivered once, in order, byte for byte.

#include <socketlib/wire/ByteOrder.h>
#include <socketlib/wire/DataHead.h>
#include <socketlib/wire/FrameReader.h>

#include "FuzzSupport.h"
#include "support/RecordingPool.h"

#include <climits>
#include <cstdint>
#include <vector>

using namespace socketlib;
using fuzz::Bytes;
using fuzz::Delivery;
using fuzz::FaultyAlloc;
using fuzz::Input;
using fuzz::ReadResult;
using fuzz::ScriptedStream;

namespace {

DWORD Le32At(const Bytes& bytes, std::size_t nPos)
{
    return DWORD{bytes[nPos]} | DWORD{bytes[nPos + 1]} << 8 | DWORD{bytes[nPos + 2]} << 16 |
           DWORD{bytes[nPos + 3]} << 24;
}
WORD Le16At(const Bytes& bytes, std::size_t nPos)
{
    return static_cast<WORD>(bytes[nPos] | bytes[nPos + 1] << 8);
}

bool Refused(WORD wMagic, DWORD dwDataLen, DWORD dwMaxLen)
{
    return wMagic != DATAHEAD_MAGIC || dwDataLen > dwMaxLen ||
           DATAHEAD_SIZE + std::uint64_t{dwDataLen} > INT_MAX;
}

// The reading rules, one notification at a time, given what the read returned: a restart
// drops what is held, a failed read restarts, every whole frame held is delivered, a bad
// magic number or a frame over the limit drops everything and restarts. bDropped: the
// reader could get no larger buffer for what it held, and so dropped it before reading.
class FrameModel {
public:
    explicit FrameModel(DWORD dwMaxLen) : m_dwMaxLen(dwMaxLen) {}

    // What the next read lands behind.
    std::size_t HeldBeforeRead() const { return m_bRestart ? 0 : m_held.size(); }

    // nStopAfter: the handler destroys the reader at that delivery of this notification.
    void ReadOnce(const ReadResult& read, bool bDropped, std::size_t nStopAfter,
                  fuzz::Deliveries& out)
    {
        if (m_bRestart)
            m_held.clear();
        m_bRestart = false;
        if (bDropped)
            m_held.clear();
        if (read.nResult < 0) {
            m_bRestart = true;
            return;
        }
        m_held.insert(m_held.end(), read.bytes.begin(), read.bytes.end());
        std::size_t nPos = 0;
        while (m_held.size() - nPos >= DATAHEAD_SIZE) {
            const DWORD dwLen = Le32At(m_held, nPos + 4);
            if (Refused(Le16At(m_held, nPos), dwLen, m_dwMaxLen)) {
                m_held.clear();
                m_bRestart = true;
                return;
            }
            if (m_held.size() - nPos < DATAHEAD_SIZE + std::size_t{dwLen})
                break;
            out.Add(Le16At(m_held, nPos + 2), m_held.data() + nPos + DATAHEAD_SIZE, dwLen);
            if (out.size() == nStopAfter)
                return;
            nPos += DATAHEAD_SIZE + std::size_t{dwLen};
        }
        m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(nPos));
    }

private:
    DWORD m_dwMaxLen;
    Bytes m_held;
    bool m_bRestart = true;
};

// When the first nArrived bytes of the stream are whole frames within the limit (the last
// may be cut), they are the messages delivered, once each, in order, byte for byte.
void CheckFramesDelivered(const Bytes& stream, std::size_t nArrived, DWORD dwMaxLen,
                          const std::vector<Delivery>& delivered)
{
    std::size_t nPos = 0;
    std::size_t nFrames = 0;
    bool bSame = true;
    while (nArrived - nPos >= DATAHEAD_SIZE) {
        const DWORD dwLen = Le32At(stream, nPos + 4);
        if (Refused(Le16At(stream, nPos), dwLen, dwMaxLen))
            return;
        if (nArrived - nPos < DATAHEAD_SIZE + std::size_t{dwLen})
            break;
        const auto begin = stream.begin() + static_cast<std::ptrdiff_t>(nPos + DATAHEAD_SIZE);
        bSame = bSame && nFrames < delivered.size() &&
                delivered[nFrames].wDataType == Le16At(stream, nPos + 2) &&
                std::equal(begin, begin + dwLen, delivered[nFrames].data.begin(),
                           delivered[nFrames].data.end());
        ++nFrames;
        nPos += DATAHEAD_SIZE + std::size_t{dwLen};
    }
    FUZZ_CHECK(bSame && nFrames == delivered.size());
}

struct Config {
    DWORD dwMaxLen = FrameReader::kDefaultMaxFrameLength;
    DWORD dwMaxKept = FrameReader::kDefaultMaxKeptBuffer;
    int nRecvSize = FrameReader::kReadSize;
    std::uint64_t failMask = 0;
    unsigned nDestroyEvery = 0;  // the handler destroys the reader at every n-th message
    bool bStructured = false;
};

Config TakeConfig(Input& in)
{
    Config config;
    const BYTE byFlags = in.Byte();
    switch (byFlags & 3) {
    case 1: config.dwMaxLen = in.Le16(); break;
    case 2: config.dwMaxLen = in.Byte(); break;
    case 3: config.dwMaxLen = in.Le24(); break;
    default: break;
    }
    switch ((byFlags >> 2) & 3) {
    case 1: config.nRecvSize = 65536; break;  // as the multicast endpoint reads
    case 2: config.nRecvSize = in.Le16() + 1; break;
    case 3: config.nRecvSize = in.Byte() % 16 + 1; break;
    default: break;
    }
    if (byFlags & 0x10)
        config.failMask = in.Le16();
    if (byFlags & 0x20)
        config.nDestroyEvery = in.Byte() % 8 + 1u;
    config.bStructured = (byFlags & 0x40) != 0;
    if (byFlags & 0x80)
        config.dwMaxKept = DWORD{in.Le16()} << 4;
    return config;
}

// Frames built from records, appended to stream: a control byte, a data type, then either
// a length and that many bytes of the input or (control bit 0) a long message drawn from a
// pattern. The stream ends at nMax bytes, cutting the frame there.
void AppendFrames(Input& in, std::size_t nMax, Bytes& stream)
{
    while (in.Left() > 0 && stream.size() < nMax) {
        const BYTE byControl = in.Byte();
        const WORD wType = in.Le16();
        const bool bPattern = (byControl & 1) != 0;
        std::size_t nLen = bPattern ? in.Le24() & 0x1FFFF : in.Le16();
        if (!bPattern)
            nLen = std::min(nLen, in.Left());
        BYTE head[DATAHEAD_SIZE];
        EncodeDataHead(S_DATAHEAD{DATAHEAD_MAGIC, wType, static_cast<DWORD>(nLen)}, head);
        stream.insert(stream.end(), head, head + DATAHEAD_SIZE);
        if (bPattern) {
            fuzz::AppendPattern(stream, std::min(nLen, nMax - std::min(nMax, stream.size())),
                                byControl);
        } else {
            in.TakeInto(stream, nLen);
        }
    }
    stream.resize(std::min(stream.size(), nMax));
}

// The frame reader's sink, with the checks of where each message lies.
class FrameSink : public fuzz::CheckingSink<FrameReader> {
public:
    using CheckingSink::CheckingSink;

protected:
    // In place, inside the buffer, and never more than what has arrived.
    void Check(const FrameReader& reader, DWORD dwDataLen, const BYTE* pData) const override
    {
        const BYTE* pBuf = reader.m_pRecvBuf;
        FUZZ_CHECK(pData >= pBuf + DATAHEAD_SIZE);
        FUZZ_CHECK(std::size_t(pData - pBuf) + dwDataLen <= reader.BufferCapacity());
        FUZZ_CHECK(DATAHEAD_SIZE + std::uint64_t{dwDataLen} <= ArrivedSinceAttach());
    }
};

// Failed allocations since allocation nFirst; with bGrowthOnly, only those for a buffer
// larger than the first (a failed shrink back to the first size drops nothing).
unsigned FailuresSince(unsigned nFirst, bool bGrowthOnly = false)
{
    unsigned n = 0;
    for (unsigned i = nFirst; i < FaultyAlloc::s_next; ++i)
        if (FaultyAlloc::Fails(i) &&
            (!bGrowthOnly ||
             FaultyAlloc::s_sizes[i] > std::size_t{FrameReader::kInitialBufferSize}))
            ++n;
    return n;
}

// The stream, holding every read to the reading rules at the moment it is made (see the
// top of this file). Attach names the reader that reads next and the capacity it had after
// its last notification.
class RuleCheckingStream : public ScriptedStream {
public:
    RuleCheckingStream(Bytes script, const Config& config)
        : ScriptedStream(std::move(script)),
          m_config(config)
    {
    }

    void Attach(const FrameReader* pReader)
    {
        m_pReader = pReader;
        m_nLastCapacity = pReader->BufferCapacity();
        m_nAllocsSeen = FaultyAlloc::s_next;
        m_bShrinkFailed = false;
    }
    void Notified()
    {
        // A buffer given back is taken again at the first size.
        m_nLastCapacity = m_pReader->m_pRecvBuf != nullptr ? m_pReader->BufferCapacity()
                                                           : m_pReader->InitialCapacity();
        NoteFailedShrinks();
    }
    // Where the last read landed (the bytes held in front of it), and the buffer it had.
    std::size_t LastOffset() const { return m_nOffset; }
    std::size_t CapacityAtRead() const { return m_nCapAtRead; }

    int Read(BYTE* pBuf, int nLen) override
    {
        const FrameReader& reader = *m_pReader;
        const std::size_t nHeld = static_cast<std::size_t>(pBuf - reader.m_pRecvBuf);
        const std::size_t nCap = reader.BufferCapacity();
        const std::size_t nInitial = reader.InitialCapacity();
        const std::size_t nRead = static_cast<std::size_t>(m_config.nRecvSize);
        const std::size_t nAsk = static_cast<std::size_t>(nLen);
        FUZZ_CHECK(nHeld == static_cast<std::size_t>(reader.m_nRecvLen));
        FUZZ_CHECK(nHeld + nAsk <= nCap);
        const std::size_t nFit = std::min(nRead, nCap - nHeld);
        const DWORD dwLen = nHeld >= DATAHEAD_SIZE ? LoadLE32(reader.m_pRecvBuf + 4) : 0;
        const std::size_t nFrame = DATAHEAD_SIZE + std::size_t{dwLen};
        if (nHeld >= DATAHEAD_SIZE && nFrame > nInitial) {
            FUZZ_CHECK(nAsk <= std::max(nRead, nFrame - nHeld + nRead));
            FUZZ_CHECK(nAsk >= nFit);
        } else {
            FUZZ_CHECK(nAsk == nFit);
        }
        if (nCap > m_nLastCapacity) {
            FUZZ_CHECK(nHeld >= DATAHEAD_SIZE && dwLen <= m_config.dwMaxLen);
            FUZZ_CHECK(m_nLastCapacity < nHeld + nRead);
            FUZZ_CHECK(nCap <= std::max(nHeld + nRead, 2 * nHeld));
            FUZZ_CHECK(nCap <= nFrame + nRead);
        } else if (nCap < m_nLastCapacity) {
            FUZZ_CHECK(nCap == nInitial && nHeld == 0);
        }
        NoteFailedShrinks();
        if (nCap <= std::max<std::size_t>(m_config.dwMaxKept, nInitial))
            m_bShrinkFailed = false;
        else if (!m_bShrinkFailed)
            FUZZ_CHECK(nHeld >= DATAHEAD_SIZE);
        m_nOffset = nHeld;
        m_nCapAtRead = nCap;
        return ScriptedStream::Read(pBuf, nLen);
    }

private:
    // A failed resize back to the first size leaves the grown buffer until the next try.
    void NoteFailedShrinks()
    {
        for (unsigned i = m_nAllocsSeen; i < FaultyAlloc::s_next; ++i)
            if (FaultyAlloc::Fails(i) && FaultyAlloc::s_sizes[i] == m_pReader->InitialCapacity())
                m_bShrinkFailed = true;
        m_nAllocsSeen = FaultyAlloc::s_next;
    }

    const Config& m_config;
    const FrameReader* m_pReader = nullptr;
    std::size_t m_nLastCapacity = 0;
    unsigned m_nAllocsSeen = 0;
    bool m_bShrinkFailed = false;
    std::size_t m_nOffset = 0;
    std::size_t m_nCapAtRead = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize)
{
    Input in(pData, nSize);
    const Config config = TakeConfig(in);
    RuleCheckingStream source(fuzz::TakeScript(in), config);
    const std::size_t nMaxStream =
        fuzz::StreamBound(source, static_cast<std::size_t>(config.nRecvSize));
    // Kept from input to input, as a block of up to 256 KiB taken afresh at each one costs
    // more page faults under AddressSanitizer than the reads of it.
    static Bytes stream;
    stream.clear();
    if (config.bStructured) {
        AppendFrames(in, nMaxStream, stream);
    } else {
        in.TakeInto(stream, nMaxStream);
    }
    source.PushBytes(stream);
    FaultyAlloc::Reset(config.failMask);

    FrameSink sink(source, config.nDestroyEvery);
    auto makeReader = [&] {
        auto* pReader = new FrameReader(&FaultyAlloc::Alloc, FrameReader::kInitialBufferSize,
                                        FrameReader::kReadSize, &FaultyAlloc::Resize);
        pReader->SetMaxFrameLength(config.dwMaxLen);
        pReader->SetMaxKeptBuffer(config.dwMaxKept);
        pReader->m_nRecvSize = config.nRecvSize;
        sink.Attach(pReader);
        source.Attach(pReader);
        return FrameModel(config.dwMaxLen);
    };
    FrameModel model = makeReader();
    const std::size_t nRead = static_cast<std::size_t>(config.nRecvSize);
    testing_support::RecordingPool pool;
    BufferPool* const pPool = config.nRecvSize == 65536 ? nullptr : &pool;
    bool bGaveBack = false;  // the reader's buffer is in the pool
    // Every message delivered, kept when the stream's frames are to be checked at the end.
    const bool bCheckFrames =
        config.failMask == 0 && config.nDestroyEvery == 0 && !source.ScriptHasFailures();
    std::vector<Delivery> all;
    fuzz::Deliveries expected;

    // The bound on allocations ends early a run whose reader keeps growing its buffer.
    for (std::size_t nCall = 0; fuzz::KeepReading(nCall, source); ++nCall) {
        FrameReader* pReader = sink.Reader();
        if (fuzz::RetireUnbuffered(pReader, source, sink, bGaveBack)) {
            model = makeReader();
            continue;
        }
        const std::size_t nHeld = model.HeldBeforeRead();
        const unsigned nAllocBefore = FaultyAlloc::s_next;
        const std::size_t nGivenBefore = pool.m_given.size();

        testing_support::ReadOnce(*pReader, source, sink, pPool);

        const ReadResult& read = source.Last();
        FUZZ_CHECK(read.bCalled);
        const bool bDropped = FailuresSince(nAllocBefore, true) != 0;
        FUZZ_CHECK(source.LastOffset() == (bDropped ? 0 : nHeld));
        const fuzz::Deliveries& got = sink.Call();
        if (bCheckFrames)
            all.insert(all.end(), got.begin(), got.end());
        const bool bDestroyed = sink.Reader() == nullptr;  // at its last message
        expected.Clear();
        model.ReadOnce(read, bDropped, bDestroyed ? got.size() : SIZE_MAX, expected);
        FUZZ_CHECK(got == expected);
        source.ClearLast();
        sink.ClearCall();
        if (bDestroyed) {
            model = makeReader();
            bGaveBack = false;
            continue;
        }

        // An idle reader gives its first-size buffer back, and only an idle one.
        bGaveBack = pReader->m_pRecvBuf == nullptr;
        FUZZ_CHECK(pool.m_given.size() == nGivenBefore + (bGaveBack ? 1 : 0));
        if (bGaveBack) {
            FUZZ_CHECK(pPool != nullptr && model.HeldBeforeRead() == 0);
            FUZZ_CHECK(pool.m_given.back() == std::size_t{FrameReader::kInitialBufferSize});
            FUZZ_CHECK(pReader->m_nRecvLen == 0 && pReader->BufferCapacity() == 0);
            source.Notified();
            continue;
        }
        FUZZ_CHECK(pPool == nullptr || model.HeldBeforeRead() > 0 ||
                   pReader->BufferCapacity() != std::size_t{FrameReader::kInitialBufferSize});

        // A buffer given back after the read was one larger than the host keeps.
        const std::size_t nCap = pReader->BufferCapacity();
        if (nCap < source.CapacityAtRead())
            FUZZ_CHECK(nCap == std::size_t{FrameReader::kInitialBufferSize} &&
                       source.CapacityAtRead() > config.dwMaxKept);
        FUZZ_CHECK(nCap <= std::max(std::size_t{FrameReader::kInitialBufferSize},
                                    2 * sink.ArrivedSinceAttach() + nRead));
        source.Notified();
    }
    delete sink.Reader();

    if (bCheckFrames)
        CheckFramesDelivered(stream, source.Delivered(), config.dwMaxLen, all);
    return 0;
}
