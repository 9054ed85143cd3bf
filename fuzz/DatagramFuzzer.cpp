// The packet multicast receive rules against any sequence of datagrams.
//
// Input: a flags byte (bit 0: failing allocations, mask in the next two bytes; bit 1: the
// sink answers false, as when a hook deletes the endpoint, at the delivery numbered by the
// next byte; bit 2: a message length limit in the next three bytes; bit 3: the structured
// spelling), then the datagrams:
//   - raw: up to 256 datagrams, each a control byte, a length and that many bytes (fewer
//     where the input ends). Control bit 0 sets the header's dwDataLen to what the datagram
//     carries behind it and bit 1 marks the packet split, so that most datagrams pass the
//     length test;
//   - structured: messages cut by the library's packetiser and up to 256 of their packets,
//     picked at will (fuzz::PickedPackets), each one datagram.
// Each datagram lies in a heap block of exactly its length, so that AddressSanitizer sees
// any read past it.
//
// Checked at every datagram, against a model of the rules that keeps the message under
// assembly in a plain vector: each delivery (header, length, bytes) and its order; a
// single-packet message handed over in place, its length the header's; a split message only
// from its packets 1 to n in order with packet 1's count, data type and sender, each in a
// slot of PACK_MAX_DATA bytes, delivered while its last packet is the datagram at hand; the
// length collected and whether a message is under assembly; every count; each resize of the
// assembly buffer, of its size, made only as the packets that arrived need it; Push false
// exactly when the sink answered false. In the structured spelling also: no delivered
// message mixes the bytes of two sent messages, each is one of them, whole.

#include <socketlib/wire/DatagramReassembler.h>
#include <socketlib/wire/InfoPack.h>

#include "FuzzSupport.h"

#include <socketlib/wire/PacketWriter.h>
#include <socketlib/wire/SplitCollector.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

using namespace socketlib;
using fuzz::Bytes;
using fuzz::FaultyAlloc;
using fuzz::Input;

namespace {

struct Delivery {
    Bytes head;  // the header of the datagram at hand when the message was handed over
    Bytes data;
    bool operator==(const Delivery& other) const
    {
        return head == other.head && data == other.data;
    }
};

Bytes Encoded(const S_INFOPACK_ZN& head)
{
    Bytes bytes(PACK_HEAD_SIZE);
    EncodeInfoPack(head, bytes.data());
    return bytes;
}

// Whether the rules take a datagram at all, and its header if so: it holds a header, and
// the header's length is what the datagram carries behind it, within one packet's data.
bool PassesLengthTest(const Bytes& datagram, S_INFOPACK_ZN& head)
{
    if (datagram.size() < PACK_HEAD_SIZE)
        return false;
    head = DecodeInfoPack(datagram.data());
    return std::uint64_t{head.dwDataLen} + PACK_HEAD_SIZE == datagram.size();
}

// The receive rules for one datagram at a time, with the counts they move.
class DatagramModel {
public:
    explicit DatagramModel(DWORD dwLimit) : m_split(true, dwLimit, 0) {}

    void Accept(const Bytes& datagram, std::vector<Delivery>& out)
    {
        S_INFOPACK_ZN head;
        if (!PassesLengthTest(datagram, head)) {
            ++counts()[Stat::BadLength];
            return;
        }
        // The counters are tested on split packets only.
        if (head.dwDataLen > PACK_MAX_DATA ||
            (head.bySplit != 0 && (head.wPackIndex == 0 || head.wPackIndex > head.wPackCount))) {
            ++counts()[Stat::BadPacket];
            return;
        }
        const BYTE* pData = datagram.data() + PACK_HEAD_SIZE;
        Bytes message;
        if (head.bySplit == 0) {
            if (!m_split.TakeSingle(head.dwDataLen))
                return;
            message.assign(pData, pData + head.dwDataLen);
        } else if (m_split.Take(head, pData)) {
            message = m_split.Message();
        } else {
            return;
        }
        ++counts()[Stat::MsgRecv];
        counts()[Stat::BytesRecv] += message.size();
        out.push_back(Delivery{Encoded(head), std::move(message)});
    }

    unsigned NextAlloc() const { return m_split.NextAlloc(); }
    bool Assembling() const { return m_split.Collecting(); }
    DWORD Accumulated() const { return m_split.Length(); }
    std::map<Stat, ULONGLONG>& counts() { return m_split.counts; }

private:
    fuzz::SplitModel m_split;
};

// Keeps what it is handed, checking a single-packet message against its datagram and a
// split one against the assembly buffer it comes from (sized by the last resize).
class CheckingSink : public MessageSink {
public:
    bool Deliver(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        const S_INFOPACK_ZN head = DecodeInfoPack(m_pDatagram);
        FUZZ_CHECK(wDataType == head.wDataType);
        if (head.bySplit == 0) {
            FUZZ_CHECK(pData == m_pDatagram + PACK_HEAD_SIZE);
            FUZZ_CHECK(dwDataLen == head.dwDataLen);
        } else {
            FUZZ_CHECK(!FaultyAlloc::s_sizes.empty());
            FUZZ_CHECK(dwDataLen <= FaultyAlloc::s_sizes.back());
        }
        m_got.push_back(Delivery{Bytes(m_pDatagram, m_pDatagram + PACK_HEAD_SIZE),
                                 Bytes(pData, pData + dwDataLen)});
        return ++m_nDelivered != m_nStopAt;
    }

    const BYTE* m_pDatagram = nullptr;  // the datagram being handled
    std::size_t m_nDelivered = 0;
    std::size_t m_nStopAt = 0;  // answer false at this delivery (from 1); 0: never
    std::vector<Delivery> m_got;
};

constexpr std::size_t kMaxDatagrams = 256;

// The raw spelling, as the top describes.
std::vector<Bytes> RawDatagrams(Input& in)
{
    std::vector<Bytes> datagrams;
    while (in.Left() > 0 && datagrams.size() < kMaxDatagrams) {
        const BYTE byControl = in.Byte();
        // Up to a little more than the receive buffer holds, so that longer ones are tried.
        Bytes datagram = in.Take(in.Le16() % (PACK_MAX_SIZE + 64));
        if (datagram.size() >= PACK_HEAD_SIZE) {
            S_INFOPACK_ZN head = DecodeInfoPack(datagram.data());
            if (byControl & 1)
                head.dwDataLen = static_cast<DWORD>(datagram.size() - PACK_HEAD_SIZE);
            if (byControl & 2)
                head.bySplit = 1;
            EncodeInfoPack(head, datagram.data());
        }
        datagrams.push_back(std::move(datagram));
    }
    return datagrams;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize)
{
    Input in(pData, nSize);
    const BYTE byFlags = in.Byte();
    const std::uint64_t failMask = (byFlags & 1) != 0 ? in.Le16() : 0;
    FaultyAlloc::Reset(failMask);
    const std::size_t nStopAt = (byFlags & 2) != 0 ? std::size_t{in.Byte()} + 1 : 0;
    const DWORD dwLimit = (byFlags & 4) != 0 ? in.Le24() : SplitCollector::kDefaultMaxMessageLength;
    const bool bStructured = (byFlags & 8) != 0;

    // At most 256 datagrams: each costs a slot of 2984 bytes in the reassembler and in the
    // model and a few blocks more, and 16 KiB of input spell 800 of them.
    std::vector<std::pair<WORD, Bytes>> sent;
    const std::vector<Bytes> datagrams =
        bStructured ? fuzz::PickedPackets(in, PACKTYPE_UDP, kMaxDatagrams, sent) : RawDatagrams(in);

    DatagramReassembler reassembler(&FaultyAlloc::Resize);
    reassembler.SetMaxMessageLength(dwLimit);
    DatagramModel model(dwLimit);
    CheckingSink sink;
    sink.m_nStopAt = nStopAt;
    std::size_t nExpected = 0;  // deliveries the model has made
    std::vector<Delivery> expected;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        const Bytes& datagram = datagrams[i];
        BYTE* pBlock = static_cast<BYTE*>(std::malloc(datagram.size() != 0 ? datagram.size() : 1));
        if (!datagram.empty())
            std::memcpy(pBlock, datagram.data(), datagram.size());
        sink.m_pDatagram = pBlock;
        const bool bAccepted = reassembler.Push(pBlock, static_cast<int>(datagram.size()), sink);
        std::free(pBlock);

        expected.clear();
        model.Accept(datagram, expected);
        nExpected += expected.size();
        FUZZ_CHECK(sink.m_got == expected);
        for (const Delivery& d : sink.m_got) {
            // Each message delivered is one that was sent, whole, with its data type.
            const WORD wType = DecodeInfoPack(d.head.data()).wDataType;
            FUZZ_CHECK(!bStructured || fuzz::OneOfSent(sent, wType, d.data));
        }
        sink.m_got.clear();
        if (!expected.empty() && nExpected >= nStopAt && nStopAt != 0) {
            // The reassembler may be gone: it returns at once, and nothing more is asked.
            FUZZ_CHECK(!bAccepted);
            return 0;
        }
        FUZZ_CHECK(bAccepted);
        FUZZ_CHECK(model.NextAlloc() == FaultyAlloc::s_next);
        FUZZ_CHECK(reassembler.Assembling() == model.Assembling());
        FUZZ_CHECK(reassembler.AccumulatedLength() == model.Accumulated());
        for (const StatField& f : kStatFields) {
            const Stat stat = static_cast<Stat>(&f - kStatFields);
            FUZZ_CHECK(reassembler.Counters().Get(stat) == model.counts()[stat]);
        }
    }
    return 0;
}
