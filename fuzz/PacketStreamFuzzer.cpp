// The packet TCP receive path (cutting the stream into packets, reassembling split
// messages) against any byte stream, fed in reads whose sizes the input chooses.
//
// Input: a flags byte and its settings (failing allocations, a handler that destroys the
// reader, a message length limit), a read script (FuzzSupport.h), then the stream, in one of
// four spellings:
//   - raw: the rest of the input as it stands;
//   - packets: records that spell a packet each in a few bytes (small counters, a data type,
//     a length and data drawn from a pattern) or as a header of 16 bytes taken as they stand,
//     so that long sequences of packets, split messages and overlong ones come cheap;
//   - structured: one well-formed message M cut into packets by the library's own
//     packetiser, with hostile material that the input chooses placed where the receive
//     rules promise that M survives it:
//       - anywhere: single-packet messages within the packet limits (delivered at once, the
//         message under collection untouched), and failed or empty reads;
//       - anywhere, as a read of its own that begins where nothing is held: garbage whose
//         first header breaks the packet limits (everything held is dropped at the next
//         read, which lands at the front; the message under collection is untouched);
//       - before M's first packet only: whole split packets with any counters within the
//         limits (M's packet 1 always opens a new message).
//     There M must be the last message delivered, byte for byte with its data type, right
//     behind the single-packet messages placed among its packets, in their order. What the
//     hostile packets before M deliver is checked by the model below;
//   - picked: messages cut by the library's packetiser, each with a data type of its own,
//     and their packets picked at will (fuzz::PickedPackets): lost, repeated, reordered,
//     interleaved. There every message delivered must be one of those sent, whole: none
//     mixes the bytes of two.
//
// Checked at every read, in every spelling, against a model of the receive rules that keeps
// every byte in plain vectors (fuzz::SplitModel for split messages): each delivery (length,
// bytes, data type) and its order; every count; each single-packet message in place inside
// the receive buffer; no message longer than the bytes that have arrived; each resize of the
// reassembly buffer made exactly where the packets that arrived need it, of its size, and no
// allocation elsewhere (the reading itself allocates nothing). Every read is given a pool,
// as a TCP connection's are: a notification that ends holding no bytes gives the receive
// buffer back and every other keeps it, and the checks above hold across every give-back and
// take-back. AddressSanitizer watches every byte read and written.

#include <socketlib/wire/InfoPack.h>
#include <socketlib/wire/PacketWriter.h>
#include <socketlib/wire/PacketStreamReader.h>

#include "FuzzSupport.h"
#include "support/RecordingPool.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

using namespace socketlib;
using fuzz::Bytes;
using fuzz::Delivery;
using fuzz::FaultyAlloc;
using fuzz::Input;
using fuzz::ReadResult;
using fuzz::ScriptedStream;

namespace {

bool BreaksLimits(const S_INFOPACK_ZN& head)
{
    return head.wPackIndex > head.wPackCount || head.dwDataLen > DWORD{PACK_MAX_DATA} ||
           (head.bySplit != 0 && head.wPackIndex == 0);
}

// The receive rules, one notification at a time, given what the read returned.
// nAlloc numbers the allocations as the reader asks for them, so that the model knows which
// fail and can hold the reader to allocating exactly where it does.
class PacketModel {
public:
    PacketModel(unsigned nAlloc, DWORD dwLimit) : m_split(false, dwLimit, nAlloc) {}

    unsigned NextAlloc() const { return m_split.NextAlloc(); }
    std::map<Stat, ULONGLONG>& counts() { return m_split.counts; }
    // Bytes that the next read lands behind.
    std::size_t HeldBeforeRead() const { return m_bRestart ? 0 : m_held.size(); }

    // nStopAfter: the handler destroys the reader at that delivery of this notification.
    void ReadOnce(const ReadResult& read, std::size_t nStopAfter, fuzz::Deliveries& out)
    {
        if (m_bRestart)
            m_held.clear();
        FUZZ_CHECK(read.bCalled);
        if (read.nResult <= 0)
            return;
        m_held.insert(m_held.end(), read.bytes.begin(), read.bytes.end());
        std::size_t nPos = 0;
        for (;;) {
            const std::size_t nLeft = m_held.size() - nPos;
            if (nLeft == 0) {
                m_bRestart = true;
                break;
            }
            if (nLeft < PACK_HEAD_SIZE) {
                m_bRestart = false;
                break;
            }
            const BYTE* pPacket = m_held.data() + nPos;
            const S_INFOPACK_ZN head = DecodeInfoPack(pPacket);
            if (BreaksLimits(head)) {
                ++counts()[Stat::BadPacket];
                counts()[Stat::BytesDropped] += nLeft;
                m_bRestart = true;
                return;
            }
            const std::size_t nPacket = PACK_HEAD_SIZE + std::size_t{head.dwDataLen};
            if (nLeft < nPacket) {
                m_bRestart = false;
                break;
            }
            const BYTE* pData = pPacket + PACK_HEAD_SIZE;
            bool bDelivered = false;
            if (head.bySplit == 0) {
                if (m_split.TakeSingle(head.dwDataLen)) {
                    out.Add(head.wDataType, pData, head.dwDataLen);
                    bDelivered = true;
                }
            } else if (m_split.Take(head, pData)) {
                out.Add(head.wDataType, m_split.Message().data(), m_split.Message().size());
                bDelivered = true;
            }
            if (bDelivered) {
                ++counts()[Stat::MsgRecv];
                counts()[Stat::BytesRecv] += out.end()[-1].data.size();
            }
            if (out.size() == nStopAfter)
                return;
            nPos += nPacket;
        }
        m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(nPos));
    }

private:
    fuzz::SplitModel m_split;
    Bytes m_held;
    bool m_bRestart = true;
};

// The packet reader's sink, with the checks of where each message lies.
class PacketSink : public fuzz::CheckingSink<PacketStreamReader> {
public:
    using CheckingSink::CheckingSink;

protected:
    // Never more than what has arrived; a single-packet message in place behind its header,
    // a split one in the reassembly buffer.
    void Check(const PacketStreamReader& reader, DWORD dwDataLen, const BYTE* pData) const override
    {
        FUZZ_CHECK(std::uint64_t{dwDataLen} <= ArrivedSinceAttach());
        const BYTE* pBuf = reader.m_pRecvBuf;
        if (pData >= pBuf && pData < pBuf + PacketStreamReader::kBufferSize) {
            FUZZ_CHECK(pData >= pBuf + PACK_HEAD_SIZE);
            FUZZ_CHECK(dwDataLen <= DWORD{PACK_MAX_DATA});
            FUZZ_CHECK(pData + dwDataLen <= pBuf + PacketStreamReader::kBufferSize);
        } else {
            FUZZ_CHECK(pData == reader.m_pMsgBuf);
            FUZZ_CHECK(dwDataLen == reader.m_dwMsgLen);
        }
    }
};

Bytes EncodePacket(const S_INFOPACK_ZN& head, const Bytes& data)
{
    Bytes packet(PACK_HEAD_SIZE);
    EncodeInfoPack(head, packet.data());
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}

// Data of at most PACK_MAX_DATA bytes: from the input, or drawn from a pattern.
Bytes TakeData(Input& in)
{
    const BYTE byHow = in.Byte();
    const std::size_t nLen = in.Le16() % (PACK_MAX_DATA + 1);
    return (byHow & 1) != 0 ? fuzz::Pattern(nLen, byHow) : in.Take(nLen);
}

S_INFOPACK_ZN TakeHeader(Input& in)
{
    S_INFOPACK_ZN head;
    head.byPackType = in.Byte();
    head.bySplit = in.Byte();
    head.wDataType = in.Le16();
    head.wPackCount = in.Le16();
    head.wPackIndex = in.Le16();
    head.dwDataLen = 0;
    head.dwSenderIP = in.Le16();
    return head;
}

// The packets spelling: a control byte, then either (bit 7 clear) a data type and a length,
// the split flag, index and count in bits 0, 1-3 and 4-6, or (bit 7 set) 16 header bytes as
// they stand; the data are drawn from a pattern, as long as the header says up to
// PACK_MAX_SIZE bytes. The stream ends at nMax bytes, cutting the packet there.
Bytes BuildPackets(Input& in, std::size_t nMax)
{
    Bytes stream;
    // A record takes four bytes or more (the last may be cut short): one block, touched page
    // by page as it fills, costs fewer page faults than the blocks of a doubling vector.
    stream.reserve(
        std::min(nMax, (in.Left() / 4 + 1) * std::size_t{PACK_HEAD_SIZE + PACK_MAX_SIZE}));
    while (in.Left() > 0 && stream.size() < nMax) {
        const BYTE byControl = in.Byte();
        S_INFOPACK_ZN head{PACKTYPE_TCP, 0, 0, 0, 0, 0, 0};
        if ((byControl & 0x80) == 0) {
            head.bySplit = byControl & 1;
            head.wPackIndex = (byControl >> 1) & 7;
            head.wPackCount = (byControl >> 4) & 7;
            head.wDataType = in.Byte();
            head.dwDataLen = in.Le16() % (PACK_MAX_DATA + 1);
        } else {
            const Bytes raw = in.Take(PACK_HEAD_SIZE);
            BYTE abyHead[PACK_HEAD_SIZE] = {};
            std::copy(raw.begin(), raw.end(), abyHead);
            head = DecodeInfoPack(abyHead);
        }
        BYTE abyHead[PACK_HEAD_SIZE];
        EncodeInfoPack(head, abyHead);
        stream.insert(stream.end(), abyHead, abyHead + PACK_HEAD_SIZE);
        fuzz::AppendPattern(stream, std::min<DWORD>(head.dwDataLen, PACK_MAX_SIZE), byControl);
    }
    stream.resize(std::min(stream.size(), nMax));
    return stream;
}

// The structured stream: M's packets with hostile material among them, as described at the
// top. Fills the single-packet messages placed among M's packets. M is no longer than half
// of nMax, the most that the reads can carry.
void BuildStructured(Input& in, std::size_t nMax, ScriptedStream& source, Delivery& m,
                     std::vector<Delivery>& singlesAmongM)
{
    // M: up to 16 packets, every length from empty to 16 full packets reachable.
    fuzz::CapturingTransport sender(PACKTYPE_TCP);
    sender.m_dwSenderIP = in.Le16();
    m.wDataType = in.Le16();
    const std::size_t nMaxLen = std::min(16 * std::size_t{PACK_MAX_DATA}, nMax / 2);
    const std::size_t nLen = in.Le24() % (nMaxLen + 1);
    m.data = fuzz::Pattern(nLen, in.Byte());
    WriteMessage(sender, static_cast<DWORD>(nLen), m.data.data(), m.wDataType);
    const std::size_t nPackets = sender.m_packets.size();

    // Hostile events, each placed in front of one of M's packets.
    struct Event {
        std::size_t nBefore;  // in front of M's packet nBefore + 1
        int nKind;
        Bytes bytes;
        int nResult;
    };
    std::vector<Event> events;
    while (in.Left() > 0 && events.size() < 64) {
        const BYTE byKind = in.Byte();
        Event event{in.Byte() % nPackets, byKind % 4, {}, 0};
        switch (event.nKind) {
        case 0: {  // a single-packet message within the limits
            S_INFOPACK_ZN head = TakeHeader(in);
            head.bySplit = 0;
            if (head.wPackIndex > head.wPackCount)
                std::swap(head.wPackIndex, head.wPackCount);
            const Bytes data = TakeData(in);
            head.dwDataLen = static_cast<DWORD>(data.size());
            event.bytes = EncodePacket(head, data);
            break;
        }
        case 1: {  // garbage in a read of its own, its first header breaking the limits
            event.bytes = in.Take(PACK_HEAD_SIZE + in.Le16() % (PACK_MAX_DATA + 1));
            event.bytes.resize(std::max(event.bytes.size(), std::size_t{PACK_HEAD_SIZE}));
            S_INFOPACK_ZN head = DecodeInfoPack(event.bytes.data());
            switch ((byKind >> 2) % 3) {
            case 0:
                head.wPackCount = std::min<WORD>(head.wPackCount, 0xFFFE);
                head.wPackIndex = std::max(head.wPackIndex, static_cast<WORD>(head.wPackCount + 1));
                break;
            case 1: head.dwDataLen = std::max<DWORD>(head.dwDataLen, PACK_MAX_DATA + 1); break;
            default:
                head.bySplit = std::max<BYTE>(head.bySplit, 1);
                head.wPackIndex = 0;
                break;
            }
            EncodeInfoPack(head, event.bytes.data());
            FUZZ_CHECK(BreaksLimits(head));
            break;
        }
        case 2: {  // a whole split packet within the limits, before M only
            S_INFOPACK_ZN head = TakeHeader(in);
            head.bySplit = std::max<BYTE>(head.bySplit, 1);
            head.wPackCount = std::max<WORD>(head.wPackCount, 1);
            head.wPackIndex = static_cast<WORD>(head.wPackIndex % head.wPackCount + 1);
            const Bytes data = TakeData(in);
            head.dwDataLen = static_cast<DWORD>(data.size());
            event.bytes = EncodePacket(head, data);
            event.nBefore = 0;
            break;
        }
        default:  // a failed read or one that returns nothing
            event.nResult = (byKind & 4) != 0 ? SOCKET_ERROR : 0;
            break;
        }
        events.push_back(std::move(event));
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.nBefore < b.nBefore; });

    auto event = events.begin();
    Bytes run;  // packets taken as one stream, cut by the read script
    for (std::size_t i = 0; i < nPackets; ++i) {
        for (; event != events.end() && event->nBefore == i; ++event) {
            if (event->nKind == 0 || event->nKind == 2) {
                run.insert(run.end(), event->bytes.begin(), event->bytes.end());
                if (i > 0 && event->nKind == 0) {
                    singlesAmongM.push_back(
                        Delivery{DecodeInfoPack(event->bytes.data()).wDataType,
                                 Bytes(event->bytes.begin() + PACK_HEAD_SIZE, event->bytes.end())});
                }
                continue;
            }
            source.PushBytes(std::exchange(run, {}));
            if (event->nKind == 1) {
                source.PushOneRead(std::move(event->bytes));
            } else {
                source.PushResult(event->nResult);
            }
        }
        run.insert(run.end(), sender.m_packets[i].begin(), sender.m_packets[i].end());
    }
    source.PushBytes(std::move(run));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize)
{
    Input in(pData, nSize);
    const BYTE byFlags = in.Byte();
    const bool bStructured = (byFlags & 1) != 0;
    const bool bPackets = (byFlags & 8) != 0;
    const bool bPicked = !bStructured && (byFlags & 0x10) != 0;
    const DWORD dwLimit = !bStructured && (byFlags & 0x20) != 0
                              ? in.Le24()
                              : SplitCollector::kDefaultMaxMessageLength;
    // Failing allocations and a destroying handler change what M may expect, and a new reader
    // takes up a stream in the middle of a packet: neither for M, no destroying for picking.
    const std::uint64_t failMask = !bStructured && (byFlags & 2) != 0 ? in.Le16() : 0;
    const unsigned nDestroyEvery =
        !bStructured && !bPicked && (byFlags & 4) != 0 ? in.Byte() % 8 + 1u : 0;
    ScriptedStream source(fuzz::TakeScript(in));
    const std::size_t nMaxStream = fuzz::StreamBound(source, PACK_MAX_SIZE);
    Delivery m;
    std::vector<Delivery> singlesAmongM;
    std::vector<std::pair<WORD, Bytes>> sent;
    if (bStructured) {
        BuildStructured(in, nMaxStream, source, m, singlesAmongM);
    } else if (bPicked) {
        Bytes stream;
        for (const Bytes& packet : fuzz::PickedPackets(in, PACKTYPE_TCP, 256, sent))
            stream.insert(stream.end(), packet.begin(), packet.end());
        stream.resize(std::min(stream.size(), nMaxStream));
        source.PushBytes(std::move(stream));
    } else {
        source.PushBytes(bPackets ? BuildPackets(in, nMaxStream) : in.Take(nMaxStream));
    }
    FaultyAlloc::Reset(failMask,
                       std::max(source.Total(), std::size_t{PacketStreamReader::kBufferSize}));

    PacketSink sink(source, nDestroyEvery);
    auto makeReader = [&] {
        auto* pReader = new PacketStreamReader(&FaultyAlloc::Alloc, &FaultyAlloc::Resize);
        pReader->SetMaxMessageLength(dwLimit);
        sink.Attach(pReader);
        return PacketModel(FaultyAlloc::s_next, dwLimit);
    };
    PacketModel model = makeReader();
    std::vector<Delivery> all;
    fuzz::Deliveries expected;

    testing_support::RecordingPool pool;
    bool bGaveBack = false;  // the reader's receive buffer is in the pool
    // M is checked when all of the stream has been read within the bounds.
    for (std::size_t nCall = 0; fuzz::KeepReading(nCall, source); ++nCall) {
        PacketStreamReader* pReader = sink.Reader();
        if (fuzz::RetireUnbuffered(pReader, source, sink, bGaveBack)) {
            model = makeReader();
            continue;
        }
        const std::size_t nGivenBefore = pool.m_given.size();
        testing_support::ReadOnce(*pReader, source, sink, &pool);

        const fuzz::Deliveries& got = sink.Call();
        if (bStructured)
            all.insert(all.end(), got.begin(), got.end());  // for M, at the end
        const bool bDestroyed = sink.Reader() == nullptr;   // at its last message
        expected.Clear();
        model.ReadOnce(source.Last(), bDestroyed ? got.size() : SIZE_MAX, expected);
        FUZZ_CHECK(got == expected);
        for (const Delivery& d : got)
            FUZZ_CHECK(!bPicked || fuzz::OneOfSent(sent, d.wDataType, d.data));
        source.ClearLast();
        sink.ClearCall();
        if (bDestroyed) {
            model = makeReader();
            bGaveBack = false;
            continue;
        }
        FUZZ_CHECK(model.NextAlloc() == FaultyAlloc::s_next);  // no allocation of its own
        // An idle reader gives its receive buffer back, and only an idle one.
        bGaveBack = pReader->m_pRecvBuf == nullptr;
        FUZZ_CHECK(pool.m_given.size() == nGivenBefore + (bGaveBack ? 1 : 0));
        FUZZ_CHECK(bGaveBack == (model.HeldBeforeRead() == 0));
        FUZZ_CHECK(!bGaveBack || pReader->m_nRecvLen == 0);
        for (const StatField& f : kStatFields) {
            const Stat stat = static_cast<Stat>(&f - kStatFields);
            if (stat != Stat::MsgSent && stat != Stat::BytesSent && stat != Stat::SendFailed)
                FUZZ_CHECK(pReader->Counters().Get(stat) == model.counts()[stat]);
        }
        // The reassembly state as it is exposed.
        FUZZ_CHECK((pReader->m_pMsgBuf == nullptr) == (pReader->m_pMsgPos == nullptr));
        FUZZ_CHECK(pReader->m_pMsgBuf == nullptr ||
                   pReader->m_pMsgPos == pReader->m_pMsgBuf + pReader->m_dwMsgLen);
    }
    delete sink.Reader();

    if (bStructured && source.Done()) {
        FUZZ_CHECK(all.size() >= singlesAmongM.size() + 1);
        FUZZ_CHECK(all.back() == m);
        FUZZ_CHECK(std::equal(singlesAmongM.begin(), singlesAmongM.end(),
                              all.end() - 1 - static_cast<std::ptrdiff_t>(singlesAmongM.size())));
    }
    return 0;
}
