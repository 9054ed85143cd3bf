/*
 * Checks a per-thread event loop through its public calls: posting work, turning single rounds,
 * and running until a quit or a time limit. Each test takes the loop of the thread it runs on from
 * EventLoop::Current, so tests on the same thread share one loop, and work or a quit left behind
 * by one would show up in the next. Threads started by a test capture its locals by reference and
 * are joined before it ends.
 */
#include <socketlib/platform/EventLoop.h>

#include "PlatformTestSupport.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace platform_test;

TEST(EventLoop, OneLoopPerThreadThatKnowsItsThread)
{
    EventLoop& mine = EventLoop::Current();
    EXPECT_EQ(&mine, &EventLoop::Current());
    EXPECT_TRUE(mine.IsInLoopThread());
    EventLoop* theirs = nullptr;
    bool mineIsTheirs = true;
    std::thread other([&] {
        theirs = &EventLoop::Current();
        mineIsTheirs = mine.IsInLoopThread();
    });
    // The join makes the plain variables written by the other thread readable here. Afterwards
    // theirs is compared only as an address, since its thread has ended.
    other.join();
    EXPECT_NE(theirs, &mine);
    EXPECT_FALSE(mineIsTheirs);
}

TEST(EventLoop, WorkPostedFromAnotherThreadRunsOnTheLoopThreadInOrder)
{
    EventLoop& loop = EventLoop::Current();
    const std::thread::id loopThread = std::this_thread::get_id();
    std::vector<int> order;  // touched on the loop thread only
    std::atomic<bool> wrongThread{false};
    constexpr int kCount = 200;
    std::thread poster([&] {
        for (int i = 0; i < kCount; ++i)
            loop.Post([&, i] {
                if (std::this_thread::get_id() != loopThread)
                    wrongThread = true;
                order.push_back(i);
            });
    });
    EXPECT_TRUE(PumpUntil([&] { return order.size() == size_t(kCount); }));
    poster.join();
    EXPECT_FALSE(wrongThread);
    for (int i = 0; i < int(order.size()); ++i)
        ASSERT_EQ(order[i], i);
}

TEST(EventLoop, WorkPostedByPostedWorkRunsInALaterRound)
{
    EventLoop& loop = EventLoop::Current();
    int stage = 0;
    loop.Post([&] {
        stage = 1;
        loop.Post([&] { stage = 2; });
    });
    // The round runs only what was queued when it began, so work posted from inside it stays for
    // the next round and stage stops at 1.
    loop.RunOnce(0);
    EXPECT_EQ(stage, 1);
    // The second piece of work woke the loop: this round does not wait for the timeout.
    const auto start = Clock::now();
    loop.RunOnce(10000);
    EXPECT_EQ(stage, 2);
    EXPECT_LT(ElapsedSince(start), std::chrono::seconds(5));
}

TEST(EventLoop, PostedWorkMayTurnTheLoopItself)
{
    EventLoop& loop = EventLoop::Current();
    std::vector<int> order;
    loop.Post([&] {
        order.push_back(1);
        loop.Post([&] { order.push_back(3); });
        loop.RunOnce(0);  // runs the work posted just now
        order.push_back(2);
    });
    // Queued before the loop turns, so it belongs to the same batch as the first piece of work.
    // The nested round runs only the newly posted 3 and leaves 4 to the outer round, which gives
    // 1, 3, 2, 4.
    loop.Post([&] { order.push_back(4); });
    EXPECT_TRUE(PumpUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<int>{1, 3, 2, 4}));
}

TEST(EventLoop, QuitFromAnotherThreadEndsRun)
{
    EventLoop& loop = EventLoop::Current();
    std::atomic<bool> ran{false};
    loop.Post([&] { ran = true; });
    // The quitting thread waits until Run is dispatching, so Run really is woken up.
    std::thread quitter([&] {
        while (!ran)
            std::this_thread::yield();
        loop.Quit();
    });
    loop.Run();
    quitter.join();
    EXPECT_TRUE(ran);
}

TEST(EventLoop, QuitBeforeRunEndsTheNextRunAndIsThenUsedUp)
{
    EventLoop& loop = EventLoop::Current();
    loop.Quit();
    loop.Run();  // returns at once
    loop.Quit();
    // The quit was made before the run, so it has to be remembered: true means that a quit, not
    // the limit of 60000 ms, ended the run.
    EXPECT_TRUE(loop.RunFor(60000));
    // Both quits have been used: this one runs to its time limit.
    EXPECT_FALSE(loop.RunFor(20));
}

TEST(EventLoop, RunForIsBoundedAndReportsAQuit)
{
    EventLoop& loop = EventLoop::Current();
    auto start = Clock::now();
    EXPECT_FALSE(loop.RunFor(100));
    const auto idle = ElapsedSince(start);
    EXPECT_GE(idle, std::chrono::milliseconds(100));
    EXPECT_LT(idle, std::chrono::seconds(10));

    // A zero time limit still makes one round.
    bool ran = false;
    loop.Post([&ran] { ran = true; });
    EXPECT_FALSE(loop.RunFor(0));
    EXPECT_TRUE(ran);

    // The quit may land before RunFor starts or while it waits. Both give true, because an early
    // quit is kept for the next run.
    std::thread quitter([&loop] { loop.Quit(); });
    start = Clock::now();
    EXPECT_TRUE(loop.RunFor(60000));
    EXPECT_LT(ElapsedSince(start), std::chrono::seconds(30));
    quitter.join();
}

TEST(EventLoop, ARoundWithNothingToDoWaitsForItsTimeout)
{
    EventLoop& loop = EventLoop::Current();
    // Uses up whatever is still pending on the shared loop, which could otherwise end the timed
    // round early.
    loop.RunOnce(0);
    const auto start = Clock::now();
    loop.RunOnce(80);
    EXPECT_GE(ElapsedSince(start), std::chrono::milliseconds(60));
}

}  // namespace
