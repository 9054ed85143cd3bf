/*
 * Checks the thread, event, critical section and sleep calls by what a caller can observe:
 * results, exit codes, last errors and elapsed time. Thread procedures receive their state as a
 * pointer, often to a struct on the test's stack, which must stay alive until the thread has
 * finished with it. Where a thread needs its own handle or a value set after creation, it is
 * created suspended, given the data and then resumed. ResumeThread and SuspendThread return the
 * suspend count from before the call, and the tests read the thread's state from that.
 */
#include <socketlib/platform/Win32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// A deadline for conditions that should hold almost at once.
constexpr DWORD kGenerousMs = 20000;

// Turns the parameter itself into the exit code, so a test can send a number through without any
// shared memory.
DWORD WINAPI ReturnParam(LPVOID pParam)
{
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(pParam));
}

struct Observed {
    // -1 means the thread never ran, which 0, the value before the test writes 42, could not show.
    std::atomic<int> valueSeen{-1};
    std::atomic<int> value{0};
    std::atomic<DWORD> idSeen{0};
};

DWORD WINAPI RecordValue(LPVOID pParam)
{
    auto* o = static_cast<Observed*>(pParam);
    o->valueSeen = o->value.load();
    o->idSeen = GetCurrentThreadId();
    return 7;
}

TEST(Win32Thread, CreatedSuspendedRunsNothingUntilResumed)
{
    Observed o;
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, RecordValue, &o, CREATE_SUSPENDED, &id);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(id, 0u);
    // A wait of 0 ms only shows that the thread has not ended yet; that it did not start early is
    // proved by valueSeen below.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    // Written after creation: a thread that ran at once would have seen 0.
    o.value = 42;
    // The count was 1 and drops to 0, which lets the thread run.
    EXPECT_EQ(ResumeThread(h), 1u);
    ASSERT_EQ(WaitForSingleObject(h, kGenerousMs), WAIT_OBJECT_0);
    EXPECT_EQ(o.valueSeen.load(), 42);
    EXPECT_EQ(o.idSeen.load(), id);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(ResumeThread(h), 0u);  // an ended thread is not suspended
    EXPECT_TRUE(CloseHandle(h));
}

TEST(Win32Thread, RunsAtOnceWithoutCreateSuspendedAndReportsExitCode)
{
    HANDLE h = CreateThread(nullptr, 0, ReturnParam, reinterpret_cast<LPVOID>(std::uintptr_t{99}),
                            0, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, 99u);
    EXPECT_TRUE(CloseHandle(h));
}

struct SelfSuspender {
    // Has to be stored before the thread first runs, since the thread suspends itself through it.
    std::atomic<HANDLE> self{nullptr};
    std::atomic<int> passes{0};
};

DWORD WINAPI SuspendSelfTwice(LPVOID pParam)
{
    auto* s = static_cast<SelfSuspender*>(pParam);
    for (int i = 0; i < 2; ++i) {
        // Returns only after another thread has resumed this one, so passes counts completed
        // suspensions.
        SuspendThread(s->self.load());
        ++s->passes;
    }
    return 1;
}

// Resumes h once it has suspended itself: ResumeThread reports 1 exactly then.
bool ResumeWhenSuspended(HANDLE h)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
    while (std::chrono::steady_clock::now() < end) {
        // A result of 0 means the thread has not suspended itself yet; such a call changes
        // nothing, so trying again is harmless.
        if (ResumeThread(h) == 1)
            return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(Win32Thread, SuspendsItselfAndIsResumedByAnother)
{
    SelfSuspender s;
    HANDLE h = CreateThread(nullptr, 0, SuspendSelfTwice, &s, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(h, nullptr);
    s.self = h;
    ASSERT_EQ(ResumeThread(h), 1u);
    // The resume above ended the suspension from creation. These two match the two rounds of
    // SuspendSelfTwice.
    ASSERT_TRUE(ResumeWhenSuspended(h));
    ASSERT_TRUE(ResumeWhenSuspended(h));
    ASSERT_EQ(WaitForSingleObject(h, kGenerousMs), WAIT_OBJECT_0);
    EXPECT_EQ(s.passes.load(), 2);
    CloseHandle(h);
}

TEST(Win32Thread, SuspendCountOfASuspendedThreadAddsUp)
{
    HANDLE h = CreateThread(nullptr, 0, ReturnParam, nullptr, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(h, nullptr);
    // The count goes 1, 2, 1, 0, and each call returns the value before its own change: 1, then 2,
    // then 1.
    EXPECT_EQ(SuspendThread(h), 1u);
    EXPECT_EQ(ResumeThread(h), 2u);
    // One suspension is still left, so the thread cannot have ended.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    EXPECT_EQ(ResumeThread(h), 1u);
    EXPECT_EQ(WaitForSingleObject(h, kGenerousMs), WAIT_OBJECT_0);
    CloseHandle(h);
}

struct GateAndDone {
    HANDLE gate, done;
};

// A thread procedure is WINAPI (__stdcall on 32-bit Windows), which a lambda cannot be.
DWORD WINAPI SetDoneAfterGate(LPVOID pParam)
{
    auto* pair = static_cast<GateAndDone*>(pParam);
    WaitForSingleObject(pair->gate, INFINITE);
    SetEvent(pair->done);
    return 0;
}

TEST(Win32Thread, RunsOnAfterItsHandleIsClosed)
{
    HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    GateAndDone pair{gate, done};
    HANDLE h = CreateThread(nullptr, 0, SetDoneAfterGate, &pair, 0, nullptr);
    ASSERT_NE(h, nullptr);
    // Closing gives up the handle, not the thread. From here on its progress can be seen only
    // through `done`.
    EXPECT_TRUE(CloseHandle(h));
    SetEvent(gate);
    // Also keeps `pair` alive until the thread has read both handles from it.
    EXPECT_EQ(WaitForSingleObject(done, kGenerousMs), WAIT_OBJECT_0);
    CloseHandle(gate);
    CloseHandle(done);
}

TEST(Win32Thread, CurrentThreadIdsDiffer)
{
    const DWORD mine = GetCurrentThreadId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(GetCurrentThreadId(), mine);
    DWORD other = 0;
    // The join comes before `other` is read, so a plain variable is enough.
    std::thread([&other] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
}

struct EventCase {
    const char* name;
    BOOL manualReset;
    BOOL initialState;
    // What three waits of 0 ms in a row give.
    DWORD first, second, third;
};
// Found by GoogleTest through the argument's type, to show the case's name instead of its raw
// bytes.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class Win32EventStates : public ::testing::TestWithParam<EventCase> {};

// A manual-reset event stays set until ResetEvent, while an auto-reset event is cleared by the
// wait it satisfies. For AutoSet the first wait takes the signal and the second times out; after
// SetEvent one wait succeeds and the third column's wait times out again.
TEST_P(Win32EventStates, WaitsFollowTheResetRule)
{
    const EventCase c = GetParam();
    HANDLE e = CreateEventA(nullptr, c.manualReset, c.initialState, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.first);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.second);
    SetEvent(e);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.third);
    ResetEvent(e);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(e));
}

// The last argument names each case after its `name`, which must therefore be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, Win32EventStates,
    ::testing::Values(
        EventCase{"ManualUnset", TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT, WAIT_OBJECT_0},
        EventCase{"ManualSet", TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0, WAIT_OBJECT_0},
        EventCase{"AutoUnset", FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT, WAIT_TIMEOUT},
        EventCase{"AutoSet", FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_TIMEOUT}),
    [](const ::testing::TestParamInfo<EventCase>& p) { return std::string(p.param.name); });

TEST(Win32Event, AutoResetReleasesOneWaiterPerSet)
{
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0)
                ++released;
        });
    for (int i = 1; i <= 3; ++i) {
        // The next set waits until this one has released a thread. Setting an auto-reset event
        // that is already set adds nothing, so sets in quick succession could merge, leave a
        // waiter blocked and hang the join.
        SetEvent(e);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
        while (released.load() < i && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        EXPECT_EQ(released.load(), i);
    }
    for (auto& t : waiters)
        t.join();
    CloseHandle(e);
}

TEST(Win32Event, ManualResetReleasesEveryWaiter)
{
    // WSACreateEvent gives a manual-reset event, initially unset, that the ordinary wait accepts
    // too.
    HANDLE e = WSACreateEvent();
    ASSERT_NE(e, WSA_INVALID_EVENT);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0)
                ++released;
        });
    // No need to know that all three are waiting already: the event stays set, so a thread that
    // comes late passes as well.
    EXPECT_TRUE(WSASetEvent(e));
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released.load(), 3);
    EXPECT_TRUE(WSAResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(WSACloseEvent(e));
}

TEST(Win32Event, TimedWaitEndsWithTimeout)
{
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(e, 30), WAIT_TIMEOUT);
    // Only the lower bound is checked, since a busy machine may wake the thread much later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    CloseHandle(e);
}

TEST(Win32Handle, BadHandlesFail)
{
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(SetEvent(nullptr));
    EXPECT_EQ(ResumeThread(nullptr), static_cast<DWORD>(-1));
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(ResumeThread(e), static_cast<DWORD>(-1));  // an event is no thread
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(e);

    // And a thread is no event.
    HANDLE t = CreateThread(nullptr, 0, ReturnParam, nullptr, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(t, nullptr);
    // Cleared first, or the ERROR_INVALID_HANDLE left by the calls above would satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(SetEvent(t));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(ResetEvent(t));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ResetEvent(nullptr));
    // Still 1, so the refused calls left the thread's suspend count alone. It must run to its end
    // before the test returns.
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, kGenerousMs), WAIT_OBJECT_0);
    CloseHandle(t);
}

TEST(Win32CriticalSection, ExcludesOthersAndMayBeEnteredAgain)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    long counter = 0;  // guarded by cs only: a sanitizer sees any race
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                EnterCriticalSection(&cs);
                // A lock that its owner could not enter again would block here for good. Each
                // entry needs its own leave before another thread gets in.
                EnterCriticalSection(&cs);
                ++counter;
                LeaveCriticalSection(&cs);
                LeaveCriticalSection(&cs);
            }
        });
    for (auto& t : threads)
        t.join();
    // Four threads of 10000 rounds each; a lost update would leave less.
    EXPECT_EQ(counter, 40000);
    DeleteCriticalSection(&cs);
}

TEST(Win32Sleep, SleepsAtLeastTheTimeAsked)
{
    const auto start = std::chrono::steady_clock::now();
    Sleep(20);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    // Zero is a valid time and has only to return.
    Sleep(0);
}

}  // namespace
