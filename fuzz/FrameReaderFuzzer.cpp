// The frame reader against any byte stream, fed in reads whose sizes the input chooses.
//
// Input: a flags byte and its settings (frame limit, read size, failing allocations, a
// handler that destroys the reader), a read script (FuzzSupport.h), then the stream: the
// rest of the input as it stands, or, in structured mode, frames built from records.
//
// Checked at every delivery: the message lies inside the reader's buffer, it is no longer
// than the bytes that have arrived, and it is the one that the reading rules give for the
// reads made so far (a model of the rules that keeps every byte held in a plain vector).
// Checked at every read: the buffer grows only for a frame whose header has arrived and is
// within the limit, to at most twice the bytes held or the bytes held plus one read, and
// never past what that frame needs plus one read. At the end, when the stream that arrived
// is well-formed (whole frames within the limit, no failed read or allocation), every
// frame in it has been delivered once, in order, byte for byte.

#include <socketlib/wire/DataHead.h>
#include <socketlib/wire/FrameReader.h>

#include "FuzzSupport.h"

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

DWORD Le32At(const Bytes& bytes, std::size_t nPos) {
    return DWORD{bytes[nPos]} | DWORD{bytes[nPos + 1]} << 8 | DWORD{bytes[nPos + 2]} << 16 |
           DWORD{bytes[nPos + 3]} << 24;
}
WORD Le16At(const Bytes& bytes, std::size_t nPos) {
    return static_cast<WORD>(bytes[nPos] | bytes[nPos + 1] << 8);
}

bool Refused(WORD wMagic, DWORD dwDataLen, DWORD dwMaxLen) {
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
    DWORD FrontLength() const { return Le32At(m_held, 4); }

    // nStopAfter: the handler destroys the reader at that delivery of this notification.
    void ReadOnce(const ReadResult& read, bool bDropped, std::size_t nStopAfter,
                  std::vector<Delivery>& out) {
        if (m_bRestart) m_held.clear();
        m_bRestart = false;
        if (bDropped) m_held.clear();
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
            if (m_held.size() - nPos < DATAHEAD_SIZE + std::size_t{dwLen}) break;
            const auto begin = m_held.begin() + static_cast<std::ptrdiff_t>(nPos + DATAHEAD_SIZE);
            out.push_back(Delivery{Le16At(m_held, nPos + 2), Bytes(begin, begin + dwLen)});
            if (out.size() == nStopAfter) return;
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
                          const std::vector<Delivery>& delivered) {
    std::size_t nPos = 0;
    std::size_t nFrames = 0;
    bool bSame = true;
    while (nArrived - nPos >= DATAHEAD_SIZE) {
        const DWORD dwLen = Le32At(stream, nPos + 4);
        if (Refused(Le16At(stream, nPos), dwLen, dwMaxLen)) return;
        if (nArrived - nPos < DATAHEAD_SIZE + std::size_t{dwLen}) break;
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
    int nRecvSize = FrameReader::kReadSize;
    std::uint64_t failMask = 0;
    unsigned nDestroyEvery = 0;  // the handler destroys the reader at every n-th message
    bool bStructured = false;
};

Config TakeConfig(Input& in) {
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
    if (byFlags & 0x10) config.failMask = in.Le16();
    if (byFlags & 0x20) config.nDestroyEvery = in.Byte() % 8 + 1u;
    config.bStructured = (byFlags & 0x40) != 0;
    return config;
}

// Frames built from records, appended to stream: a control byte, a data type, then either
// a length and that many bytes of the input or (control bit 0) a long message drawn from a
// pattern. The stream ends at nMax bytes, cutting the frame there.
void AppendFrames(Input& in, std::size_t nMax, Bytes& stream) {
    while (in.Left() > 0 && stream.size() < nMax) {
        const BYTE byControl = in.Byte();
        const WORD wType = in.Le16();
        const bool bPattern = (byControl & 1) != 0;
        std::size_t nLen = bPattern ? in.Le24() & 0x1FFFF : in.Le16();
        if (!bPattern) nLen = std::min(nLen, in.Left());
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
    void Check(const FrameReader& reader, DWORD dwDataLen, const BYTE* pData) const override {
        const BYTE* pBuf = reader.m_pRecvBuf;
        FUZZ_CHECK(pData >= pBuf + DATAHEAD_SIZE);
        FUZZ_CHECK(std::size_t(pData - pBuf) + dwDataLen <= reader.BufferCapacity());
        FUZZ_CHECK(DATAHEAD_SIZE + std::uint64_t{dwDataLen} <= ArrivedSinceAttach());
    }
};

unsigned FailuresSince(unsigned nFirst) {
    unsigned n = 0;
    for (unsigned i = nFirst; i < FaultyAlloc::s_next; ++i) n += FaultyAlloc::Fails(i) ? 1 : 0;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    Input in(pData, nSize);
    const Config config = TakeConfig(in);
    ScriptedStream source(fuzz::TakeScript(in));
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
        auto* pReader = new FrameReader(&FaultyAlloc::Alloc);
        pReader->SetMaxFrameLength(config.dwMaxLen);
        pReader->m_nRecvSize = config.nRecvSize;
        sink.Attach(pReader);
        return FrameModel(config.dwMaxLen);
    };
    FrameModel model = makeReader();
    const std::size_t nRead = static_cast<std::size_t>(config.nRecvSize);
    // Every message delivered, kept when the stream's frames are to be checked at the end.
    const bool bCheckFrames =
        config.failMask == 0 && config.nDestroyEvery == 0 && !source.ScriptHasFailures();
    std::vector<Delivery> all;
    std::vector<Delivery> expected;

    // A read of a few bytes behind a large ask regrows the buffer by those few bytes: the
    // bound on allocations ends such a run early.
    for (std::size_t nCall = 0; fuzz::KeepReading(nCall, source); ++nCall) {
        FrameReader* pReader = sink.Reader();
        if (fuzz::RetireUnbuffered(pReader, source, sink)) {
            model = makeReader();
            continue;
        }
        const std::size_t nHeld = model.HeldBeforeRead();
        const DWORD dwFrontLen = nHeld >= DATAHEAD_SIZE ? model.FrontLength() : 0;
        const std::size_t nCapBefore = pReader->BufferCapacity();
        const unsigned nAllocBefore = FaultyAlloc::s_next;

        pReader->ReadOnce(source, sink);

        const ReadResult& read = source.Last();
        FUZZ_CHECK(read.bCalled);
        const std::vector<Delivery>& got = sink.Call();
        if (bCheckFrames) all.insert(all.end(), got.begin(), got.end());
        const bool bDestroyed = sink.Reader() == nullptr;  // at its last message
        expected.clear();
        model.ReadOnce(read, FailuresSince(nAllocBefore) != 0, bDestroyed ? got.size() : SIZE_MAX,
                       expected);
        FUZZ_CHECK(got == expected);
        source.ClearLast();
        sink.ClearCall();
        if (bDestroyed) {
            model = makeReader();
            continue;
        }

        const std::size_t nCap = pReader->BufferCapacity();
        if (nCap != nCapBefore) {
            FUZZ_CHECK(nCap > nCapBefore);
            FUZZ_CHECK(nHeld >= DATAHEAD_SIZE && dwFrontLen <= config.dwMaxLen);
            FUZZ_CHECK(nCap <= std::max(nHeld + nRead, 2 * nHeld));
            FUZZ_CHECK(nCap <= DATAHEAD_SIZE + std::size_t{dwFrontLen} + nRead);
        }
        FUZZ_CHECK(nCap <= std::max(std::size_t{FrameReader::kInitialBufferSize},
                                    2 * sink.ArrivedSinceAttach() + nRead));
    }
    delete sink.Reader();

    if (bCheckFrames) CheckFramesDelivered(stream, source.Delivered(), config.dwMaxLen, all);
    return 0;
}
