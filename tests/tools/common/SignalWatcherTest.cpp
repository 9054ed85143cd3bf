// The tools' watcher of the requests to end, in a child process of each case's own (a death
// test), since the cases end processes: the first signal calls the handler on the watcher's
// thread; a second signal, or a first one that the program does not answer within the grace
// period, ends the process at once with status 1 and a reason; a watcher destroyed in time
// leaves the process running.

#include <tools/common/SignalWatcher.h>

#include "support/Wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <cstdlib>
#include <thread>

#include <unistd.h>

namespace {

// The handler's calls, as the watcher's thread makes them.
struct Calls {
    struct Made {
        int count = 0;
        std::thread::id thread;
    };
    testing_support::Observed<Made> made;

    std::function<void()> Handler()
    {
        return [this] {
            made.Change([](Made& m) {
                ++m.count;
                m.thread = std::this_thread::get_id();
            });
        };
    }
    bool WaitFor(int n)
    {
        return made.WaitUntil([n](const Made& m) { return m.count >= n; });
    }
    int Count() const { return made.load().count; }
    std::thread::id Thread() const { return made.load().thread; }
};

// Waits, with the generous deadline, for the process to be ended from elsewhere; returns
// when it was not.
void WaitToBeEnded()
{
    const testing_support::Observed<bool> ended{false};
    ended.WaitFor(true);
}

class SignalWatcherDeathTest : public ::testing::Test {
protected:
    // Each case's child is a fresh run of this program, with no thread of the parent's.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalWatcherDeathTest, TheFirstSignalCallsTheHandlerOnTheWatchersThread)
{
    EXPECT_EXIT(
        {
            tools::SignalWatcher::BlockSignals();
            Calls calls;
            {
                tools::SignalWatcher watcher("test", calls.Handler());
                ::kill(::getpid(), SIGTERM);
                if (!calls.WaitFor(1) || calls.Thread() == std::this_thread::get_id())
                    std::exit(3);
            }  // destroyed within the grace period: the process goes on
            std::exit(calls.Count() == 1 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

// Sends `signals` signals to a watched process whose handler never ends it (as a send
// blocked on a peer would keep it), each once the one before has been taken (two pending
// signals would be one), then waits to be ended. Exits 3 when a signal was not taken, 4 when
// the process was not ended.
[[noreturn]] void SignalAndWait(int signals)
{
    tools::SignalWatcher::BlockSignals();
    Calls calls;
    tools::SignalWatcher watcher("test", calls.Handler());
    for (int n = 1; n <= signals; ++n) {
        ::kill(::getpid(), n == 1 ? SIGINT : SIGTERM);
        if (n < signals && !calls.WaitFor(n))
            std::exit(3);
    }
    WaitToBeEnded();
    std::exit(4);
}

TEST_F(SignalWatcherDeathTest, ASecondSignalEndsTheProcessAtOnce)
{
    EXPECT_EXIT(SignalAndWait(2), ::testing::ExitedWithCode(1),
                "test: second signal: exiting at once");
}

TEST_F(SignalWatcherDeathTest, AnUnansweredSignalEndsTheProcessAfterTheGracePeriod)
{
    EXPECT_EXIT(SignalAndWait(1), ::testing::ExitedWithCode(1),
                "test: could not end cleanly in time: exiting at once");
}

}  // namespace
