// The packet multicast receive rules against any sequence of datagrams.
//
// Input: a flags byte (bit 0: failing allocations, mask in the next two bytes; bit 1: the
// sink answers false, as when a hook deletes the endpoint, at the delivery numbered by the
// next byte), then up to 256 datagrams, each a control byte, a length and that many bytes (fewer where the input
// ends).
// Control bit 0 sets the header's dwDataLen to what the datagram carries behind it and bit 1
// marks the packet split, so that most datagrams pass the length test. Each datagram lies in
// a heap block of exactly its length, so that AddressSanitizer sees any read past it.
//
// Checked at every datagram, against a model of the rules that keeps the slots of the
// message under assembly in a plain vector: each delivery (header, length, bytes) and its
// order; a single-packet message handed over in place, its length the header's; a split
// message no longer than wPackCount x PACK_MAX_DATA of the packet that opened it, delivered
// while its last packet is the datagram at hand, with that packet's data type; the length
// collected and whether a message is under assembly; each allocation made where the rules
// open a message, of its size, and nowhere else; Accept false exactly when that allocation
// fails or the sink answered false.

#include <socketlib/wire/DatagramReassembler.h>
#include <socketlib/wire/InfoPack.h>

#include "FuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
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
    return std::uint64_t{head.dwDataLen} + PACK_HEAD_SIZE == datagram.size() &&
           head.dwDataLen <= DWORD{PACK_MAX_DATA};
}

// The receive rules for one datagram at a time. False when the assembly buffer could not
// be had.
class DatagramModel {
public:
    bool Accept(const Bytes& datagram, std::vector<Delivery>& out)
    {
        S_INFOPACK_ZN head;
        if (!PassesLengthTest(datagram, head))
            return true;
        const auto data = datagram.begin() + PACK_HEAD_SIZE;
        if (head.bySplit == 0) {
            out.push_back(Delivery{Encoded(head), Bytes(data, datagram.end())});
            return true;
        }
        if (head.wPackIndex == 1)
            Release();
        if (!m_bAssembling) {
            if (head.wPackCount == 0)
                return true;
            const unsigned nIndex = m_nAlloc++;
            FUZZ_CHECK(nIndex < FaultyAlloc::s_sizes.size());
            FUZZ_CHECK(FaultyAlloc::s_sizes[nIndex] ==
                       std::size_t{head.wPackCount} * PACK_MAX_DATA);
            if (FaultyAlloc::Fails(nIndex))
                return false;
            m_bAssembling = true;
            m_nSlots = head.wPackCount;
        } else if (m_slots.size() == m_nSlots * std::size_t{PACK_MAX_DATA}) {
            Release();
            return true;
        }
        // Each packet takes a whole slot; what it does not fill stays zero.
        const std::size_t nSlot = m_slots.size();
        m_slots.resize(nSlot + PACK_MAX_DATA);
        std::copy(data, datagram.end(), m_slots.begin() + static_cast<std::ptrdiff_t>(nSlot));
        m_dwAccum += head.dwDataLen;
        if (head.wPackIndex == head.wPackCount) {
            FUZZ_CHECK(m_dwAccum <= m_nSlots * std::size_t{PACK_MAX_DATA});
            out.push_back(
                Delivery{Encoded(head), Bytes(m_slots.begin(), m_slots.begin() + m_dwAccum)});
            Release();
        }
        return true;
    }

    unsigned NextAlloc() const { return m_nAlloc; }
    bool Assembling() const { return m_bAssembling; }
    DWORD Accumulated() const { return m_dwAccum; }

private:
    void Release()
    {
        m_bAssembling = false;
        m_slots.clear();
        m_nSlots = 0;
        m_dwAccum = 0;
    }

    unsigned m_nAlloc = 0;
    bool m_bAssembling = false;
    std::size_t m_nSlots = 0;
    Bytes m_slots;
    DWORD m_dwAccum = 0;
};

// Keeps what it is handed, checking a single-packet message against its datagram and a
// split one against the assembly buffer it comes from (the last allocation: one is made
// only to open a message, and only one message is assembled at a time).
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize)
{
    Input in(pData, nSize);
    const BYTE byFlags = in.Byte();
    const std::uint64_t failMask = (byFlags & 1) != 0 ? in.Le16() : 0;
    FaultyAlloc::Reset(failMask);
    const std::size_t nStopAt = (byFlags & 2) != 0 ? std::size_t{in.Byte()} + 1 : 0;

    // At most 256 datagrams: each costs a slot of 2984 bytes in the reassembler and in the
    // model and a few blocks more, and 16 KiB of input spell 800 of them.
    constexpr std::size_t kMaxDatagrams = 256;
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

    // A message opened by datagram i fills a slot for it and for each later split packet
    // that passes the length test, and no more: slotsFrom[i] of them.
    std::vector<std::size_t> slotsFrom(datagrams.size() + 1, 0);
    for (std::size_t i = datagrams.size(); i-- > 0;) {
        S_INFOPACK_ZN head;
        const bool bSlot = PassesLengthTest(datagrams[i], head) && head.bySplit != 0;
        slotsFrom[i] = slotsFrom[i + 1] + (bSlot ? 1 : 0);
    }

    DatagramReassembler reassembler(&FaultyAlloc::Alloc);
    DatagramModel model;
    CheckingSink sink;
    sink.m_nStopAt = nStopAt;
    std::size_t nExpected = 0;  // deliveries the model has made
    std::vector<Delivery> expected;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        const Bytes& datagram = datagrams[i];
        FaultyAlloc::s_nReachable = std::max<std::size_t>(slotsFrom[i], 1) * PACK_MAX_DATA;

        BYTE* pBlock = static_cast<BYTE*>(std::malloc(datagram.size() != 0 ? datagram.size() : 1));
        if (!datagram.empty())
            std::memcpy(pBlock, datagram.data(), datagram.size());
        sink.m_pDatagram = pBlock;
        const bool bAccepted = reassembler.Accept(pBlock, static_cast<int>(datagram.size()), sink);
        std::free(pBlock);

        expected.clear();
        bool bExpected = model.Accept(datagram, expected);
        nExpected += expected.size();
        FUZZ_CHECK(sink.m_got == expected);
        sink.m_got.clear();
        if (bExpected && !expected.empty() && nExpected == nStopAt) {
            // The reassembler may be gone: it returns at once, and nothing more is asked.
            FUZZ_CHECK(!bAccepted);
            break;
        }
        FUZZ_CHECK(bAccepted == bExpected);
        FUZZ_CHECK(model.NextAlloc() == FaultyAlloc::s_next);
        FUZZ_CHECK(reassembler.Assembling() == model.Assembling());
        FUZZ_CHECK(reassembler.AccumulatedLength() == model.Accumulated());
        if (!bAccepted)
            break;  // the receive thread ends
    }
    return 0;
}
