#pragma once

// What the soak counts of each endpoint kind.

#include <socketlib/wire/SocketStats.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace soak {

// The counts of one endpoint kind; every worker of the kind adds to them from its thread.
struct KindStats {
    explicit KindStats(const char* kindName) : name(kindName) {}
    const char* name;
    std::atomic<std::uint64_t> messages{0};  // sent and received back intact
    std::atomic<std::uint64_t> bytes{0};     // of those messages, counted once
    std::atomic<std::uint64_t> errors{0};    // lost, corrupted, short, refused or timed out
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> largest{0};

    void Delivered(std::uint64_t size)
    {
        ++messages;
        bytes += size;
        std::uint64_t seen = largest;
        while (size > seen && !largest.compare_exchange_weak(seen, size)) {
        }
    }
    // An error with what it was, on standard error; the run goes on.
    void Error(const std::string& what)
    {
        ++errors;
        std::fprintf(stderr, "socksoak: %s: %s\n", name, what.c_str());
    }
    // Adds the counts of an endpoint of the kind, once it is done with.
    void Count(const S_SOCKSTATS& stats)
    {
        std::lock_guard<std::mutex> lock(m_countsMutex);
        socketlib::AddStats(m_counts, stats);
    }
    S_SOCKSTATS Counts() const
    {
        std::lock_guard<std::mutex> lock(m_countsMutex);
        return m_counts;
    }

private:
    mutable std::mutex m_countsMutex;
    S_SOCKSTATS m_counts{};
};

}  // namespace soak
