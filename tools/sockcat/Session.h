#pragma once

// One run of sockcat: the loop thread's share of the work that every endpoint kind has in
// common. It writes out what arrives, echoes it when asked, counts it, watches for idleness
// and decides how the run ends. Everything here runs on the loop thread (the main thread)
// unless a method says otherwise; the endpoints' notifications arrive there, and messages
// received on other threads (multicast receive threads) are posted there.

#include "InputReader.h"
#include "MessageOutput.h"
#include "Options.h"

#include <socketlib/platform/EventLoop.h>
#include <socketlib/platform/Types.h>
#include <socketlib/wire/SocketStats.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace sockcat {

// The exit status of a run that left some of its input unsent: a line that was not a
// message, a send that did not go out whole, or input still held as the run ended.
constexpr int kExitInputUnsent = 3;
// The exit status when the connection that a run is for ended before --count N messages
// had come: the peer went early, an echo was cut short.
constexpr int kExitCountShort = 4;
// The exit status when a request to end came while a connection was being made: the shell's
// status for a program that SIGINT ended.
constexpr int kExitInterrupted = 130;

class InputPump;

class Session {
    using Clock = std::chrono::steady_clock;

public:
    Session(const Options& options, MessageOutput& output);

    const Options& GetOptions() const { return m_options; }
    socketlib::EventLoop& Loop() { return m_loop; }

    // One message received: written out, then echoed (echo is called only with --echo), then
    // counted. Ignored once the run is finishing, so --count N writes exactly N messages.
    template <class EchoFn>
    void Received(WORD wDataType, const BYTE* pData, DWORD dwDataLen, EchoFn&& echo)
    {
        if (m_finished)
            return;
        m_lastActivity = std::chrono::steady_clock::now();
        std::string error;
        if (!m_output.Write(wDataType, pData, dwDataLen, error)) {
            std::fprintf(stderr, "sockcat: %s\n", error.c_str());
            Finish(1);
            return;
        }
        if (m_options.echo)
            echo();
        if (m_options.count && ++m_received >= *m_options.count)
            Finish(0);
    }

    // Ends the run with this exit code (the first call decides) and stops the loop.
    void Finish(int exitCode);
    // The connection that the run is for (connect's, listen --once's) has ended with this
    // error code (0: a close): the run ends with 0, or with kExitCountShort, told on
    // standard error, while fewer messages than --count asks for have come.
    void ConnectionEnded(const std::string& name, int error);
    bool Finished() const { return m_finished; }
    // Ends the run with exit code 0, or, while ExitAtOnceOnStop is on, the process at once
    // with kExitInterrupted. Any thread (the signal watcher calls it).
    void RequestStop();
    // On while the loop thread is held in a call that nothing else ends (a blocking
    // connect). Loop thread.
    void ExitAtOnceOnStop(bool on);
    bool StopRequested() const { return m_stopRequested; }
    // Standard output has no reader left: the run ends with exit code 1. Any thread.
    void OutputClosed();

    // The run's input: --idle does not end the run while it holds input.
    void WatchInput(const InputPump* input) { m_input = input; }
    // Some input was taken (a message sent, or the end of the input): --idle counts from
    // now.
    void InputTaken() { m_lastActivity = Clock::now(); }

    // With --stats: where Run reads the endpoint's counts, on the loop thread. Set once the
    // endpoint is open; the endpoint must outlive Run.
    void WatchStats(std::function<S_SOCKSTATS()> read) { m_readStats = std::move(read); }

    // Runs the loop until the run ends: Finish, RequestStop or --idle. With --stats it writes
    // a line every period and a summary as it returns. Returns the exit code.
    int Run();

    // For what tells no notification of its own (a send queue that has emptied): Run calls
    // `then` once `ready` holds, looking at most kCheckMs apart while one waits. Pending ones
    // are dropped as Run returns.
    void When(std::function<bool()> ready, std::function<void()> then);
    // After Run: runs the loop until `done` holds or a stop is requested, looking every
    // kCheckMs. False when a stop came first.
    bool RunUntil(const std::function<bool()>& done);

private:
    static constexpr int kCheckMs = 10;
    struct Waiting {
        std::function<bool()> ready;
        std::function<void()> then;
    };
    void RunReady();
    // One --stats line: the period's rates, or the summary's over the whole run.
    void WriteStats(bool summary, Clock::time_point now);

    const Options& m_options;
    MessageOutput& m_output;
    socketlib::EventLoop& m_loop;
    bool m_finished = false;
    int m_exitCode = 0;
    std::uint64_t m_received = 0;
    Clock::time_point m_lastActivity;  // the last message received or input taken
    const InputPump* m_input = nullptr;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_exitAtOnce{false};
    std::function<S_SOCKSTATS()> m_readStats;
    std::vector<Waiting> m_waiting;
    Clock::time_point m_started;      // when Run began: the summary's window
    Clock::time_point m_windowStart;  // the current --stats period's
    S_SOCKSTATS m_windowCounts{};     // the counts when it began
};

// Tells on standard error when a send counted in before..after (an endpoint's counts taken
// around it) did not go out whole, with the bytes that really went out (a packet send's
// result counts -1 for each failed packet). True when it went out whole.
inline bool TellShortSend(const std::string& name, const S_SOCKSTATS& before,
                          const S_SOCKSTATS& after, DWORD dwDataLen)
{
    if (after.ullSendFailed == before.ullSendFailed)
        return true;
    std::fprintf(stderr, "sockcat: %s: sent %llu of %u bytes\n", name.c_str(),
                 static_cast<unsigned long long>(after.ullBytesSent - before.ullBytesSent),
                 static_cast<unsigned>(dwDataLen));
    return false;
}

// Sends one message through `send` (a send call of endpoint) and tells when it did not go
// out whole. True when it did.
template <class Endpoint, class SendFn>
bool SendAndTell(Endpoint& endpoint, const std::string& name, DWORD dwDataLen, SendFn&& send)
{
    const S_SOCKSTATS before = endpoint.GetStats();
    send();
    const S_SOCKSTATS after = endpoint.GetStats();
    return TellShortSend(name, before, after, dwDataLen);
}

// Standard input as a stream of messages for the loop thread: the input is read and cut
// into messages on a reader thread, and `send` runs on the loop thread for each message, in
// input order; `onEnd` runs there at the end of input. Neither runs once the run is
// finishing. A line that is not a message ends the run with kExitInputUnsent.
class InputPump {
public:
    InputPump(Session& session, InputReader::Format format,
              std::function<void(const Message&)> send, std::function<void()> onEnd);
    void Start() { m_reader.Start(); }
    // Stops the reader and returns the run's exit code: `code`, or kExitInputUnsent when
    // a run that was not stopped by request ends with input unsent.
    int Stop(int code);
    // True while input is read and not yet sent.
    bool Holding() const { return m_reader.Holding(); }
    // Messages sent so far. Loop thread.
    std::uint64_t Sent() const { return m_sent; }

private:
    Session& m_session;
    std::function<void(const Message&)> m_send;
    std::function<void()> m_onEnd;
    std::uint64_t m_sent = 0;
    InputReader m_reader;
};

// How the options cut the input into messages for an endpoint whose messages hold at most
// maxLength bytes. False, with a line on standard error, when --chunk asks for more.
bool InputFormatOf(const Options& options, std::size_t maxLength, InputReader::Format& format);

}  // namespace sockcat
