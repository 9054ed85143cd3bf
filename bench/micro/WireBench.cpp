// Micro-benchmarks of the pure wire code: the frame reader, the packetiser, the packet
// stream reader and the datagram reassembler, fed from memory. Each reports the time per
// message (ns/msg) and the heap allocations per message (allocs/msg) of the steady state.
// The readers' sources copy the bytes of each read out of a prepared stream, as the
// system's receive call would.

#include "support/AllocCount.h"
#include "support/PushedRead.h"

#include <socketlib/wire/DataHead.h>
#include <socketlib/wire/DatagramReassembler.h>
#include <socketlib/wire/FrameReader.h>
#include <socketlib/wire/InfoPack.h>
#include <socketlib/wire/PacketWriter.h>
#include <socketlib/wire/PacketStreamReader.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

Bytes Pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<BYTE>(i * 131 + 7);
    return b;
}

// Reads come out of a stream of whole messages, from its start again after its end. The
// stream is held twice, 1 KiB apart in page offset, and each read copies from the copy whose
// offset is not within 256 bytes of the destination's: the processor's string copy is
// several times slower when the two nearly coincide modulo 4096, which would be measured
// here as the reader's cost.
class LoopSource {
public:
    explicit LoopSource(const Bytes& stream)
        : m_size(stream.size()),
          m_store(2 * stream.size() + 3 * 4096)
    {
        BYTE* base =
            m_store.data() + (4096 - reinterpret_cast<std::uintptr_t>(m_store.data()) % 4096);
        m_copies[0] = base;
        m_copies[1] = base + ((stream.size() + 4095) / 4096) * 4096 + 1024;
        for (BYTE* c : m_copies)
            std::memcpy(c, stream.data(), stream.size());
    }
    int Read(BYTE* pBuf, int nLen)
    {
        const std::size_t n = std::min(std::size_t(nLen), m_size - m_pos);
        const BYTE* from = m_copies[0] + m_pos;
        const std::uintptr_t gap =
            (reinterpret_cast<std::uintptr_t>(pBuf) - reinterpret_cast<std::uintptr_t>(from)) %
            4096;
        if (gap < 256 || gap > 4096 - 256)
            from = m_copies[1] + m_pos;
        std::memcpy(pBuf, from, n);
        m_pos = (m_pos + n) % m_size;
        return int(n);
    }

private:
    std::size_t m_size;
    Bytes m_store;
    BYTE* m_copies[2];
    std::size_t m_pos = 0;
};

class CountingSink : public socketlib::MessageSink {
public:
    bool Deliver(DWORD dwDataLen, BYTE* pData, WORD /*wDataType*/) override
    {
        benchmark::DoNotOptimize(pData);
        ++messages;
        bytes += dwDataLen;
        return true;
    }
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
};

// Reports time and allocations per message over the timed loop, and the read calls and the
// packets that a message took (0 where they do not apply). Every benchmark sets the same
// counters, as the CSV output asks.
void Report(benchmark::State& state, std::uint64_t messages, std::uint64_t bytes,
            std::uint64_t allocs, std::uint64_t reads = 0, std::uint64_t packets = 0)
{
    const double n = messages ? double(messages) : 1;
    state.counters["ns/msg"] = benchmark::Counter(
        double(messages), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs/msg"] = double(allocs) / n;
    state.counters["reads/msg"] = double(reads) / n;
    state.counters["packets/msg"] = double(packets) / n;
    state.SetBytesProcessed(std::int64_t(bytes));
    state.SetItemsProcessed(std::int64_t(messages));
}

Bytes FrameStream(std::uint32_t size)
{
    const Bytes body = Pattern(size);
    const std::size_t frame = DATAHEAD_SIZE + size;
    const std::size_t frames = std::max<std::size_t>(2, (256 * 1024 + frame - 1) / frame);
    Bytes stream;
    stream.reserve(frames * frame);
    for (std::size_t i = 0; i < frames; ++i) {
        BYTE head[DATAHEAD_SIZE];
        socketlib::EncodeDataHead(S_DATAHEAD{DATAHEAD_MAGIC, 7, size}, head);
        stream.insert(stream.end(), head, head + DATAHEAD_SIZE);
        stream.insert(stream.end(), body.begin(), body.end());
    }
    return stream;
}

// Each iteration is one read notification: one read (4096 bytes, or a long frame's rest and
// 4096 bytes more) and every frame it completes.
void BM_FrameReader(benchmark::State& state)
{
    const auto size = std::uint32_t(state.range(0));
    LoopSource source(FrameStream(size));
    socketlib::FrameReader reader;
    CountingSink sink;
    // The first frames grow the buffer to the frame's size: not the steady state.
    while (sink.messages < 2)
        testing_support::ReadOnce(reader, source, sink);
    const std::uint64_t messages0 = sink.messages, bytes0 = sink.bytes,
                        allocs0 = testing_support::Allocations();
    for (auto _ : state)
        testing_support::ReadOnce(reader, source, sink);
    Report(state, sink.messages - messages0, sink.bytes - bytes0,
           testing_support::Allocations() - allocs0, std::uint64_t(state.iterations()));
}
BENCHMARK(BM_FrameReader)->Arg(0)->Arg(64)->Arg(1024)->Arg(4088)->Arg(65536)->Arg(1 << 20);

// The packet writer with a transport that takes every packet at once (the pause after full
// packets is the TCP endpoint's, not the writer's).
class NullPacketTransport : public socketlib::PacketTransport {
public:
    std::uint64_t packets = 0;

protected:
    int Transmit(const BYTE head[PACK_HEAD_SIZE], const BYTE* pData, DWORD dwDataLen) override
    {
        benchmark::DoNotOptimize(head);
        benchmark::DoNotOptimize(pData);
        ++packets;
        return int(dwDataLen);
    }
    BYTE PackType() const override { return PACKTYPE_TCP; }
    DWORD SenderIP() const override { return 0x0100007f; }
};

// Each iteration cuts one message into packets.
void BM_Packetiser(benchmark::State& state)
{
    const auto size = std::uint32_t(state.range(0));
    const Bytes message = Pattern(size);
    NullPacketTransport transport;
    std::uint64_t messages = 0;
    const std::uint64_t allocs0 = testing_support::Allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(socketlib::WriteMessage(transport, size, message.data(), 7));
        ++messages;
    }
    Report(state, messages, messages * size, testing_support::Allocations() - allocs0, 0,
           transport.packets);
}
BENCHMARK(BM_Packetiser)->Arg(0)->Arg(64)->Arg(2983)->Arg(2984)->Arg(65536)->Arg(1 << 20);

// The packets of a message as the packetising rule makes them, encoded one after another.
std::vector<Bytes> Packets(std::uint32_t size, BYTE packType)
{
    const Bytes message = Pattern(size);
    std::vector<Bytes> packets;
    auto add = [&](BYTE split, WORD count, WORD index, std::size_t offset, DWORD len) {
        Bytes p(PACK_HEAD_SIZE + len);
        socketlib::EncodeInfoPack(S_INFOPACK_ZN{packType, split, 7, count, index, len, 0x0100007f},
                                  p.data());
        std::memcpy(p.data() + PACK_HEAD_SIZE, message.data() + offset, len);
        packets.push_back(std::move(p));
    };
    const DWORD full = size / PACK_MAX_DATA, rest = size % PACK_MAX_DATA;
    if (full == 0) {
        add(0, 1, 1, 0, size);
        return packets;
    }
    const WORD count = WORD(full + (rest ? 1 : 0));
    for (WORD i = 0; i < count; ++i)
        add(1, count, WORD(i + 1), std::size_t(i) * PACK_MAX_DATA,
            i < full ? DWORD(PACK_MAX_DATA) : rest);
    return packets;
}

// Each iteration is one read notification: a read of at most 3000 bytes and every packet it
// completes; split messages are put together in their reassembly buffer.
void BM_PacketStreamReader(benchmark::State& state)
{
    const auto size = std::uint32_t(state.range(0));
    Bytes stream;
    do {
        for (const auto& p : Packets(size, PACKTYPE_TCP))
            stream.insert(stream.end(), p.begin(), p.end());
    } while (stream.size() < 256 * 1024);
    LoopSource source(stream);
    socketlib::PacketStreamReader reader;
    CountingSink sink;
    while (sink.messages < 2)
        testing_support::ReadOnce(reader, source, sink);
    const std::uint64_t messages0 = sink.messages, bytes0 = sink.bytes,
                        allocs0 = testing_support::Allocations();
    for (auto _ : state)
        testing_support::ReadOnce(reader, source, sink);
    Report(state, sink.messages - messages0, sink.bytes - bytes0,
           testing_support::Allocations() - allocs0, std::uint64_t(state.iterations()));
}
// The message sizes of both packet readers. 32 MiB is over the reassembly buffer that a
// reader keeps between messages: every such message grows a buffer from one packet's room.
void PacketReaderSizes(benchmark::internal::Benchmark* b)
{
    for (std::int64_t size : {0, 64, 2983, 2984, 65536, 1 << 20, 32 << 20})
        b->Arg(size);
}
BENCHMARK(BM_PacketStreamReader)->Apply(PacketReaderSizes);

// Each iteration hands every datagram of one message to the reassembler, each copied into
// the receive buffer first as the receive call would.
void BM_DatagramReassembler(benchmark::State& state)
{
    const auto size = std::uint32_t(state.range(0));
    const std::vector<Bytes> packets = Packets(size, PACKTYPE_UDP);
    Bytes buffer(PACK_MAX_SIZE);
    socketlib::DatagramReassembler reassembler;
    CountingSink sink;
    const std::uint64_t allocs0 = testing_support::Allocations();
    for (auto _ : state)
        for (const auto& p : packets) {
            std::memcpy(buffer.data(), p.data(), p.size());
            reassembler.Push(buffer.data(), int(p.size()), sink);
        }
    Report(state, sink.messages, sink.bytes, testing_support::Allocations() - allocs0, 0,
           std::uint64_t(state.iterations()) * packets.size());
}
BENCHMARK(BM_DatagramReassembler)->Apply(PacketReaderSizes);

// The headers alone.
void BM_HeaderCodec(benchmark::State& state)
{
    BYTE head[PACK_HEAD_SIZE];
    S_INFOPACK_ZN info{PACKTYPE_TCP, 1, 7, 3, 2, 2984, 0x0100007f};
    std::uint64_t messages = 0;
    for (auto _ : state) {
        socketlib::EncodeInfoPack(info, head);
        benchmark::ClobberMemory();
        info = socketlib::DecodeInfoPack(head);
        benchmark::DoNotOptimize(info);
        ++messages;
    }
    Report(state, messages, 0, 0);
}
BENCHMARK(BM_HeaderCodec);

}  // namespace

BENCHMARK_MAIN();
