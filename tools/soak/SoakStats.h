#pragma once

// What the soak counts, and what it reads of the process: resident and peak memory
// (VmRSS, VmHWM) and open descriptors.

#include <atomic>
#include <cstdint>
#include <cstdio>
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
};

// A value in kB from /proc/self/status ("VmRSS", "VmHWM"); -1 when not found.
long StatusKb(const char* field);
// Descriptors the process has open now.
int OpenDescriptors();

}  // namespace soak
