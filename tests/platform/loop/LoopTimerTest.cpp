#include <socketlib/platform/loop/LoopTimer.h>

#include "platform/PlatformTestSupport.h"

#include <socketlib/platform/EventLoop.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace platform_test;
using socketlib::LoopTimer;
using std::chrono::milliseconds;

// A timer whose callback records its name and then runs `then` (which may re-arm, stop or
// destroy timers).
struct Named {
    Named(std::vector<int>& fired, int name) : timer(&Named::Fire, this), log(fired), id(name) {}
    static void Fire(void* self)
    {
        Named& n = *static_cast<Named*>(self);
        n.log.push_back(n.id);
        // A copy: the call may destroy this object, and its own function with it.
        if (auto then = n.then)
            then();
    }
    LoopTimer timer;
    std::vector<int>& log;
    int id;
    std::function<void()> then;
};

// Timers fire in the order of their due times, whatever the order they were armed, moved
// or stopped in; and one loop round waits only as long as the first of them.
TEST(LoopTimer, FiresInDueOrderAfterMovesAndStops)
{
    EventLoop& loop = EventLoop::Current();
    const auto base = LoopTimer::Clock::now();
    std::vector<int> fired;
    std::vector<std::unique_ptr<Named>> timers;
    // A shuffled set of due times, with ties, so the heap is driven through every shape.
    std::vector<int> dueMs;
    for (int i = 0; i < 64; ++i)
        dueMs.push_back((i * 7) % 40);
    std::mt19937 shuffle(7);
    std::shuffle(dueMs.begin(), dueMs.end(), shuffle);
    for (int i = 0; i < 64; ++i) {
        timers.push_back(std::make_unique<Named>(fired, i));
        timers.back()->timer.StartAt(loop.Timers(), base + milliseconds(dueMs[i]));
    }
    // Every fourth is moved to 50 ms later, every ninth stopped.
    std::vector<int> expectDue(64);
    for (int i = 0; i < 64; ++i) {
        expectDue[i] = dueMs[i];
        if (i % 4 == 0) {
            expectDue[i] += 50;
            timers[i]->timer.StartAt(loop.Timers(), base + milliseconds(expectDue[i]));
        }
        if (i % 9 == 0) {
            timers[i]->timer.Stop();
            expectDue[i] = -1;
        }
    }
    int armed = 0;
    for (int due : expectDue)
        armed += due >= 0 ? 1 : 0;
    ASSERT_TRUE(PumpUntil([&] { return static_cast<int>(fired.size()) == armed; }));
    for (std::size_t k = 1; k < fired.size(); ++k)
        EXPECT_LE(expectDue[fired[k - 1]], expectDue[fired[k]]) << "fired " << k;
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(timers[i]->timer.Armed(), false) << i;
    loop.RunOnce(0);
    EXPECT_EQ(static_cast<int>(fired.size()), armed) << "a stopped or fired timer fired again";
}

// A callback may stop or destroy other timers, destroy its own, and re-arm itself; a timer
// that re-arms itself at once waits for the next round, so a round always ends.
TEST(LoopTimer, CallbacksMayStopDestroyAndRearm)
{
    EventLoop& loop = EventLoop::Current();
    std::vector<int> fired;
    auto first = std::make_unique<Named>(fired, 1);
    auto stopped = std::make_unique<Named>(fired, 2);
    auto destroyed = std::make_unique<Named>(fired, 3);
    auto self = std::make_unique<Named>(fired, 4);
    auto again = std::make_unique<Named>(fired, 5);
    first->then = [&] {
        stopped->timer.Stop();
        destroyed.reset();
    };
    self->then = [&] { self.reset(); };
    int rounds = 0;
    again->then = [&] {
        if (++rounds < 3)
            again->timer.Start(loop.Timers(), milliseconds(0));
    };
    const auto now = LoopTimer::Clock::now();
    first->timer.StartAt(loop.Timers(), now);
    stopped->timer.StartAt(loop.Timers(), now + milliseconds(1));
    destroyed->timer.StartAt(loop.Timers(), now + milliseconds(1));
    self->timer.StartAt(loop.Timers(), now + milliseconds(2));
    again->timer.StartAt(loop.Timers(), now + milliseconds(3));
    ASSERT_TRUE(PumpUntil([&] { return rounds == 3; }));
    EXPECT_EQ(fired, (std::vector<int>{1, 4, 5, 5, 5}));
    EXPECT_EQ(self, nullptr);

    // Re-armed at once from its own callback: each round fires it once, no more.
    int calls = 0;
    Named spinning(fired, 6);
    spinning.then = [&] {
        ++calls;
        spinning.timer.Start(loop.Timers(), milliseconds(0));
    };
    spinning.timer.Start(loop.Timers(), milliseconds(0));
    ASSERT_TRUE(PumpUntil([&] { return calls >= 1; }));
    const int before = calls;
    loop.RunOnce(0);
    EXPECT_EQ(calls, before + 1);
    spinning.timer.Stop();
}

// A timer of a thread's loop that is still armed when the thread ends never fires, and its
// owner may still stop and destroy it.
TEST(LoopTimer, OutlivesItsLoop)
{
    std::vector<int> fired;
    Named late(fired, 1);
    std::thread owner([&] {
        late.timer.Start(EventLoop::Current().Timers(), milliseconds(60000));
        EXPECT_TRUE(late.timer.Armed());
    });
    owner.join();
    EXPECT_FALSE(late.timer.Armed());
    late.timer.Stop();
    EXPECT_TRUE(fired.empty());
}

}  // namespace
