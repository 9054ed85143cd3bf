// Which thread may make which call: the loop thread's Call, and the debug build's checks.

#include <socketlib/platform/EventLoopThread.h>

#include "PlatformTestSupport.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform_test;

TEST(EventLoopThread, CallFromTheLoopsOwnThreadRunsAtOnce)
{
    LoopThread worker;
    std::vector<int> order;  // touched on the worker's thread only
    const int result = worker.Call([&] {
        order.push_back(1);
        // A nested call, as a handler on the worker's thread might make: it runs here and
        // now instead of waiting for a round that this very call is blocking.
        const int inner = worker.Call([&] {
            order.push_back(2);
            return 40;
        });
        order.push_back(3);
        return inner + 2;
    });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    // And from another thread, Call still runs the work on the loop's thread.
    EXPECT_NE(worker.Call([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
}

#ifndef NDEBUG
// Calls that must run on the thread that owns the socket or loop, made from another one.
// (The process dies at the call, so the sockets are never released.)
struct ForeignCall {
    const char* call;
    std::function<void(LoopThread& owner)> make;
};

// A socket made on owner's thread, bound to loopback, listening when asked.
CAsyncSocket* MadeOn(LoopThread& owner, bool listening = false)
{
    return owner.Call([listening] {
        auto* s = new CAsyncSocket;
        EXPECT_TRUE(s->Create(0, SOCK_STREAM, kAllNotifications, "127.0.0.1"));
        if (listening) {
            EXPECT_TRUE(s->Listen());
        }
        return s;
    });
}

const ForeignCall kForeignCalls[] = {
    {"CAsyncSocket::Close", [](LoopThread& owner) { MadeOn(owner)->Close(); }},
    {"CAsyncSocket::Listen", [](LoopThread& owner) { MadeOn(owner)->Listen(); }},
    {"CAsyncSocket::Connect", [](LoopThread& owner) { MadeOn(owner)->Connect("127.0.0.1", 9); }},
    {"CAsyncSocket::Accept",
     [](LoopThread& owner) {
         CAsyncSocket accepted;
         MadeOn(owner, true)->Accept(accepted);
     }},
    {"EventLoop::RunOnce", [](LoopThread& owner) { owner.Loop().RunOnce(0); }},
    {"CAsyncSocket::ConnectionEnded", [](LoopThread& owner) { MadeOn(owner)->ConnectionEnded(); }},
};

TEST(ThreadChecksDeathTest, ACallOffItsThreadAbortsNamingTheCallAndBothThreads)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const ForeignCall& c : kForeignCalls) {
        SCOPED_TRACE(c.call);
        EXPECT_DEATH(
            {
                LoopThread owner;
                c.make(owner);
            },
            std::string(c.call) +
                " called on thread [0-9]+, but it must run on the thread of its loop, [0-9]+");
    }
}
#endif

}  // namespace
