#pragma once

// sockcat's command line: the command, its operands and the options, checked as a whole so
// that a bad command line is refused before anything is opened. Pure code.

#include "CommandList.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace sockcat {

#define SOCKCAT_ENUMERATOR(e, name, operands, options, opensEndpoint, run, usage) e,
enum class Command { SOCKCAT_COMMANDS(SOCKCAT_ENUMERATOR) };
#undef SOCKCAT_ENUMERATOR

// The pure part of a row of the command list: what the parser and the usage text use.
// (main.cpp takes the run functions from the same rows.)
struct CommandRow {
    Command command;
    const char* name;
    const char* operands;  // words, space-separated; empty for none
    const char* options;   // the options it takes, space-separated
    const char* usage;
};
// The rows, in the order of the usage text.
extern const CommandRow kCommandRows[];
extern const std::size_t kCommandCount;
const CommandRow& RowOf(Command command);
enum class McastMode { Recv, Send, Both };

struct Options {
    Command command = Command::Demo;
    bool packet = false;  // --packet: the packet endpoints instead of the framed ones

    std::string host;         // connect: server name or address
    std::uint16_t port = 0;   // listen (0: the system picks), connect, mcast
    std::string bindAddress;  // listen --bind; empty: any local address

    std::string group;          // mcast: the group, dotted IPv4 text
    std::uint32_t groupIp = 0;  // the same, network byte order
    McastMode mode = McastMode::Both;
    std::string iface;          // mcast --iface; empty: left to the system
    std::uint32_t ifaceIp = 0;  // the same, network byte order (0 when empty)
    bool sendThread = false;    // mcast --send-thread (needs --packet)

    std::optional<std::uint64_t> count;  // --count N
    std::optional<double> idleSeconds;   // --idle SECS
    bool echo = false;                   // --echo
    unsigned clients = 0;                // listen --clients N; 0: read input at once
    std::string saveDir;                 // --save DIR; empty: hex on standard output
    std::optional<double> statsSeconds;  // --stats SECS: counts on standard error that often
    bool quiet = false;                  // --quiet: no message lines on standard output

    // --raw [TYPE]: standard input is a byte stream, sent as messages of type rawType of at
    // most chunk bytes, and standard output gets the bytes of the messages alone.
    bool raw = false;
    std::uint16_t rawType = 0;
    std::optional<std::size_t> chunk;          // --chunk BYTES; unset: kDefaultChunk, or less where
                                               // the endpoint's messages are shorter
    bool once = false;                         // listen --once: end when the first client has gone
    std::optional<unsigned> connectTimeoutMs;  // connect --connect-timeout MS
    // listen, connect: the connections' limits (SetSendQueue, SetSendTimeout,
    // SetReceiveTimeout); 0: none, the library's default.
    std::uint32_t sendQueueBytes = 0;    // --send-queue BYTES
    std::uint32_t sendTimeoutMs = 0;     // --send-timeout MS
    std::uint32_t receiveTimeoutMs = 0;  // --receive-timeout MS

    static constexpr std::size_t kDefaultChunk = 64 * 1024;

    // True when the endpoint of this command line receives.
    bool Receives() const { return command != Command::Mcast || mode != McastMode::Send; }
    // True when it reads messages from standard input.
    bool ReadsInput() const { return command != Command::Mcast || mode != McastMode::Recv; }
};

struct ParsedArguments {
    enum class Outcome { Run, Help, Version, Error };
    Outcome outcome = Outcome::Error;
    Options options;
    std::string error;  // Outcome::Error: one line, without "sockcat: "
};

// argv[0] is the program name and is not looked at.
ParsedArguments ParseArguments(int argc, const char* const* argv);

// The usage text, several lines ending in '\n'.
const char* UsageText();
// The line that --version prints, without its '\n'.
std::string VersionLine();

// Dotted-quad IPv4 text ("a.b.c.d", each 0..255, decimal) to network byte order.
bool ParseIPv4(const std::string& text, std::uint32_t& ipNet);

}  // namespace sockcat
