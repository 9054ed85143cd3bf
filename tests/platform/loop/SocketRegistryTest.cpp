// The loop's portable part, against a poller and sockets of its own: readiness goes in,
// notifications and the poller's interest come out. No socket is made.

#include <socketlib/platform/loop/SocketRegistry.h>

#include <socketlib/platform/AsyncSocket.h>
#include <socketlib/platform/EventLoop.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace socketlib::platform;

using socketlib::kAllNotifications;
constexpr SOCKET kSocket = 7;
constexpr int kRemoved = -1;  // the expected interest of a socket that the poller dropped

// Reports what a level-triggered system would: the ready bits that the interest asks for,
// hang-up and error always. A system that applies the rules itself is one that is asked
// for everything and reports what it is told to.
class FakePoller final : public Poller {
public:
    explicit FakePoller(bool systemRearms) : m_systemRearms(systemRearms) {}

    bool SystemRearms() const override { return m_systemRearms; }
    bool Open() override { return true; }
    bool Add(SOCKET s, unsigned interest, std::uint64_t id) override
    {
        if (refuse)
            return Refuse();
        watched[s] = {interest, id};
        return true;
    }
    bool Modify(SOCKET s, unsigned interest, std::uint64_t id) override
    {
        ++modifies;
        if (refuse || !watched.count(s))
            return Refuse();
        watched[s] = {interest, id};
        return true;
    }
    bool Remove(SOCKET s) override { return watched.erase(s) == 1; }
    void Wait(int, const PollHandler& handler) override
    {
        std::vector<Report> reports;
        reports.swap(queued);
        for (const Report& r : reports)
            handler.onReady(handler.context, r.id, r.ready, r.error);
    }
    void Wake() override {}

    // Queues what the system would report for s, given that `ready` holds.
    void Ready(SOCKET s, unsigned ready, int error = 0)
    {
        const auto w = watched.find(s);
        if (w == watched.end())
            return;
        const unsigned reported = ready & (w->second.interest | POLL_HANG_UP | POLL_ERROR);
        if (reported != 0)
            queued.push_back({w->second.id, reported, error});
    }
    void ReportAs(std::uint64_t id, unsigned ready) { queued.push_back({id, ready, 0}); }
    int Interest(SOCKET s) const
    {
        const auto w = watched.find(s);
        return w == watched.end() ? kRemoved : int(w->second.interest);
    }

    struct Watch {
        unsigned interest;
        std::uint64_t id;
    };
    std::map<SOCKET, Watch> watched;
    bool refuse = false;
    int modifies = 0;

private:
    struct Report {
        std::uint64_t id;
        unsigned ready;
        int error;
    };
    bool Refuse()
    {
        WSASetLastError(WSAENOBUFS);
        return false;
    }
    const bool m_systemRearms;
    std::vector<Report> queued;
};

// The socket as the rules ask after it; its connection is noted in `log`.
class FakeFacts {
public:
    explicit FakeFacts(std::string& log) : m_log(log) {}
    SocketFacts Callbacks()
    {
        return {[](void* self, SOCKET) {
                    FakeFacts& f = *static_cast<FakeFacts*>(self);
                    const int error = f.pendingError;
                    f.pendingError = 0;
                    return error;
                },
                [](void* self, SOCKET) { return static_cast<FakeFacts*>(self)->bytesWaiting; },
                [](void* self, SOCKET) { static_cast<FakeFacts*>(self)->m_log += "Connected "; },
                [](void* self, SOCKET) {
                    FakeFacts& f = *static_cast<FakeFacts*>(self);
                    ++f.connectionQueries;
                    return f.connectionsWaiting;
                },
                this};
    }

    int pendingError = 0;
    int bytesWaiting = 0;
    int connectionsWaiting = 0;
    int connectionQueries = 0;  // how often the socket was asked for connectionsWaiting

private:
    std::string& m_log;
};

const char* NameOf(Notification what)
{
    switch (what) {
    case Notification::Receive: return "Receive";
    case Notification::Send: return "Send";
    case Notification::OutOfBand: return "OutOfBand";
    case Notification::Accept: return "Accept";
    case Notification::Connect: return "Connect";
    case Notification::Close: return "Close";
    case Notification::None: break;
    }
    return "None";
}

// A socket of the test: it logs each notification ("Close(10054)"; the error only where
// the handler has one that can be other than 0, and a write notification's when it has one)
// and runs an optional hook.
struct TestSocket {
    std::string name;  // prefixed to the log entries when not empty
    std::string* log = nullptr;
    std::function<void(Notification)> hook = nullptr;
    SocketRegistration* reg = nullptr;

    static void Deliver(void* context, Notification what, int error)
    {
        TestSocket& self = *static_cast<TestSocket*>(context);
        *self.log += self.name + NameOf(what);
        if (what == Notification::Connect || what == Notification::Close ||
            (what == Notification::Send && error != 0))
            *self.log += "(" + std::to_string(error) + ")";
        *self.log += " ";
        if (self.hook)
            self.hook(what);
    }
    NotificationTarget Target() { return {&Deliver, this}; }
};

// What the registry posted to its loop (from another thread), run when the test says.
std::vector<std::function<void()>> g_posted;

void PostToTest(socketlib::EventLoop&, std::function<void()> fn)
{
    g_posted.push_back(std::move(fn));
}

struct Fixture {
    explicit Fixture(bool systemRearms = false) : poller(systemRearms), facts(log)
    {
        g_posted.clear();
    }
    ~Fixture()
    {
        for (auto& s : sockets)
            SocketRegistry::Release(s->reg);
    }

    TestSocket& Open(SOCKET s, long mask, const std::string& name = "")
    {
        sockets.push_back(std::make_unique<TestSocket>());
        TestSocket& socket = *sockets.back();
        socket.name = name;
        socket.log = &log;
        socket.reg = registry.Register(s, mask, socket.Target());
        return socket;
    }
    // Open, and watched in `role`.
    TestSocket& Watched(SOCKET s, SocketRole role, const std::string& name = "")
    {
        TestSocket& socket = Open(s, kAllNotifications, name);
        EXPECT_TRUE(registry.Watch(socket.reg, role));
        return socket;
    }
    void Close(TestSocket& socket)
    {
        SocketRegistry::Release(socket.reg);
        socket.reg = nullptr;
    }
    // One turn of the loop: the reports queued so far, then what was deferred.
    void Turn()
    {
        auto round = registry.NextRound();
        poller.Wait(0, round.Handler());
        registry.RunDeferred();
    }

    std::string log;
    FakePoller poller;
    FakeFacts facts;
    SocketRegistry registry{
        poller, facts.Callbacks(), {&socketlib::EventLoop::Current(), &PostToTest, nullptr}};
    std::vector<std::unique_ptr<TestSocket>> sockets;
};

// ---- The re-enabling rules, as sequences of events --------------------------------------

struct Op {
    enum Kind { Ready, Rearm, Bytes, Pending, End } kind;
    long value;
    int error;
};
Op Ready(unsigned bits, int error = 0) { return {Op::Ready, long(bits), error}; }
Op Rearm(long fdBits, int connectionError = 0) { return {Op::Rearm, fdBits, connectionError}; }
Op Bytes(int count) { return {Op::Bytes, count, 0}; }
Op Pending(int error) { return {Op::Pending, error, 0}; }
Op End(int error) { return {Op::End, 0, error}; }  // the connection is ended (EndSocket)

constexpr unsigned R = POLL_READ, W = POLL_WRITE, U = POLL_URGENT, PC = POLL_PEER_CLOSED,
                   HUP = POLL_HANG_UP, ERR = POLL_ERROR;

struct RulesCase {
    const char* name;
    bool systemRearms;
    long mask;
    SocketRole role;
    std::vector<Op> ops;
    std::string expected;  // the notifications in order
    int interest;          // the poller's interest at the end, or kRemoved
};

const RulesCase kRulesCases[] = {
    {"a read notification waits for a read",
     false,
     kAllNotifications,
     SocketRole::Stream,
     {Ready(R), Ready(R), Rearm(FD_READ), Ready(R)},
     "Receive Receive",
     int(PC | U | W)},
    {"a write notification comes once, then after a send that would block",
     false,
     kAllNotifications,
     SocketRole::Stream,
     {Ready(W), Ready(W), Rearm(FD_WRITE), Ready(W)},
     "Send Send",
     int(PC | R | U)},
    {"one report brings several notifications, out-of-band first",
     false,
     kAllNotifications,
     SocketRole::Stream,
     {Ready(R | W | U)},
     "OutOfBand Receive Send",
     int(PC)},
    {"out-of-band data waits for a read",
     false,
     kAllNotifications,
     SocketRole::Stream,
     {Ready(U), Ready(U), Rearm(FD_READ | FD_OOB), Ready(U)},
     "OutOfBand OutOfBand",
     int(PC | R | W)},
    {"the event mask limits what is armed",
     false,
     FD_READ,
     SocketRole::Stream,
     {Ready(R | W | U), Rearm(FD_WRITE | FD_OOB), Ready(W | U)},
     "Receive",
     int(PC)},
    {"an accepted connection's first write notification needs no report",
     false,
     kAllNotifications,
     SocketRole::Accepted,
     {Ready(R), Ready(W), Rearm(FD_WRITE), Ready(W)},
     "Receive Send Send",
     int(PC | U)},
    {"an accepted connection whose send would block waits for the system's report",
     false,
     kAllNotifications,
     SocketRole::Accepted,
     {Rearm(FD_WRITE), Ready(R), Ready(W)},
     "Receive Send",
     int(PC | U)},
    {"an accepted connection's write notification follows the event mask",
     false,
     FD_READ | FD_CLOSE,
     SocketRole::Accepted,
     {Ready(R | W)},
     "Receive",
     int(PC)},
    {"a connection made is writable at once",
     false,
     kAllNotifications,
     SocketRole::Connecting,
     {Ready(W), Ready(W)},
     "Connected Connect(0) Send",
     int(PC | R | U)},
    {"a refused connection ends the socket",
     false,
     kAllNotifications,
     SocketRole::Connecting,
     {Ready(W | HUP | ERR), Rearm(FD_READ | FD_WRITE), Ready(R | W)},
     "Connect(10061)",
     kRemoved},
    {"the pending error is the connection's outcome",
     false,
     kAllNotifications,
     SocketRole::Connecting,
     {Pending(WSAETIMEDOUT), Ready(W | ERR)},
     "Connect(10060)",
     kRemoved},
    {"a peer's half-close does not fail a connection that was made",
     false,
     kAllNotifications,
     SocketRole::Connecting,
     {Ready(W | R | PC)},
     "Connected Connect(0) Close(0)",
     kRemoved},
    {"a failed connection is silent without FD_CONNECT",
     false,
     FD_READ | FD_CLOSE,
     SocketRole::Connecting,
     {Ready(W | HUP)},
     "",
     kRemoved},
    {"bytes that came before the close are offered first",
     false,
     kAllNotifications,
     SocketRole::Stream,
     {Bytes(5), Ready(R | PC), Bytes(0), Rearm(FD_READ), Ready(R | PC)},
     "Receive Close(0)",
     kRemoved},
    {"the close comes while reads are disarmed",
     false,
     kAllNotifications,
     SocketRole::Stream,
     {Ready(R), Bytes(3), Ready(R | PC)},
     "Receive Close(0)",
     kRemoved},
    {"the close reports the error of the read that ended the connection",
     false,
     kAllNotifications,
     SocketRole::Stream,
     {Ready(R), Rearm(FD_READ, WSAECONNRESET), Ready(PC | HUP)},
     "Receive Close(10054)",
     kRemoved},
    {"the socket's own error wins over the read's",
     false,
     kAllNotifications,
     SocketRole::Stream,
     {Rearm(FD_READ, WSAECONNRESET), Pending(WSAETIMEDOUT), Ready(HUP | ERR)},
     "Close(10060)",
     kRemoved},
    {"nothing comes after the close",
     false,
     kAllNotifications,
     SocketRole::Stream,
     {Ready(PC), Rearm(FD_READ | FD_WRITE), Ready(R | W | PC)},
     "Close(0)",
     kRemoved},
    {"without FD_CLOSE the socket ends silently",
     false,
     FD_READ | FD_WRITE,
     SocketRole::Stream,
     {Ready(PC), Ready(R)},
     "",
     kRemoved},
    {"an accept notification waits for an accept",
     false,
     kAllNotifications,
     SocketRole::Listening,
     {Ready(R), Ready(R), Rearm(FD_READ | FD_WRITE), Ready(R), Rearm(FD_ACCEPT), Ready(R)},
     "Accept Accept",
     0},
    {"a draining socket reports write readiness alone",
     false,
     kAllNotifications,
     SocketRole::Draining,
     {Ready(R | W | U | PC), Ready(W), Rearm(FD_READ | FD_WRITE), Ready(R | W | PC)},
     "Send Send",
     0},
    {"a hang-up ends a draining socket as a failed write",
     false,
     kAllNotifications,
     SocketRole::Draining,
     {Ready(W), Ready(HUP), Rearm(FD_WRITE), Ready(W)},
     "Send Send(10054)",
     kRemoved},
    {"a draining socket's own error is its failed write's",
     false,
     kAllNotifications,
     SocketRole::Draining,
     {Pending(WSAECONNABORTED), Ready(W | ERR)},
     "Send(10053)",
     kRemoved},
    {"ending a draining socket is a failed write, not a second close",
     false,
     kAllNotifications,
     SocketRole::Draining,
     {End(WSAETIMEDOUT), Ready(W)},
     "Send(10060)",
     kRemoved},
    {"the system applies the rules: every report is delivered",
     true,
     kAllNotifications,
     SocketRole::Stream,
     {Ready(R), Ready(R), Ready(U), Ready(W), Ready(W)},
     "Receive Receive OutOfBand Send Send",
     int(PC | R | U | W)},
    {"the system's close is delivered as it comes",
     true,
     kAllNotifications,
     SocketRole::Stream,
     {Bytes(5), Ready(PC), Ready(R)},
     "Close(0)",
     kRemoved},
    {"the system sends the connection's first write notification itself",
     true,
     kAllNotifications,
     SocketRole::Connecting,
     {Ready(W), Ready(W)},
     "Connected Connect(0) Send",
     int(PC | R | U | W)},
    {"the error that came with the system's report is the outcome",
     true,
     kAllNotifications,
     SocketRole::Connecting,
     {Ready(W, WSAECONNREFUSED)},
     "Connect(10061)",
     kRemoved},
    {"the system sends an accepted connection's first write notification itself",
     true,
     kAllNotifications,
     SocketRole::Accepted,
     {Ready(R), Ready(W)},
     "Receive Send",
     int(PC | R | U | W)},
    {"the system's accept notifications need no re-arming",
     true,
     kAllNotifications,
     SocketRole::Listening,
     {Ready(R), Ready(R)},
     "Accept Accept",
     int(R)},
    {"the system's draining socket is asked for write readiness alone",
     true,
     kAllNotifications,
     SocketRole::Draining,
     {Ready(W), Ready(W)},
     "Send Send",
     int(W)},
};

void PrintTo(const RulesCase& c, std::ostream* os) { *os << c.name; }

// A parameterised test's name from its case's: letters and digits kept, the rest '_'.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param)
{
    std::string name;
    for (const char* p = param.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

class Rules : public ::testing::TestWithParam<RulesCase> {};

TEST_P(Rules, TurnEventsIntoNotifications)
{
    const RulesCase& c = GetParam();
    Fixture f(c.systemRearms);
    TestSocket& socket = f.Open(kSocket, c.mask);
    ASSERT_TRUE(f.registry.Watch(socket.reg, c.role));
    for (const Op& op : c.ops) {
        switch (op.kind) {
        case Op::Ready:
            f.poller.Ready(kSocket, unsigned(op.value), op.error);
            f.Turn();
            break;
        case Op::Rearm: f.registry.Rearm(socket.reg, op.value, op.error); break;
        case Op::Bytes: f.facts.bytesWaiting = int(op.value); break;
        case Op::Pending: f.facts.pendingError = int(op.value); break;
        case Op::End: f.registry.End(socket.reg, op.error); break;
        }
    }
    std::string log = f.log;
    if (!log.empty())
        log.pop_back();
    EXPECT_EQ(log, c.expected);
    EXPECT_EQ(f.poller.Interest(kSocket), c.interest);
}

INSTANTIATE_TEST_SUITE_P(Table, Rules, ::testing::ValuesIn(kRulesCases), CaseName<RulesCase>);

// ---- Registrations ----------------------------------------------------------------------

TEST(SocketRegistry, AReportForAClosedSocketIsDroppedEvenWhenItsNumberIsReused)
{
    Fixture f;
    TestSocket& old = f.Watched(kSocket, SocketRole::Stream, "old:");
    const std::uint64_t oldId = old.reg->id;
    f.Close(old);
    TestSocket& fresh = f.Watched(kSocket, SocketRole::Stream, "new:");
    EXPECT_NE(fresh.reg->id, oldId);
    EXPECT_NE(fresh.reg->id, 0u);

    // A report queued for the old socket (as a window message may be), then the new one's.
    f.poller.ReportAs(oldId, R);
    f.Turn();
    EXPECT_EQ(f.log, "");
    f.poller.Ready(kSocket, R);
    f.Turn();
    EXPECT_EQ(f.log, "new:Receive ");
}

TEST(SocketRegistry, AHandlerMayCloseItsOwnSocketOrAnotherInTheSameRound)
{
    Fixture f;
    TestSocket& a = f.Watched(3, SocketRole::Stream, "a:");
    TestSocket& b = f.Watched(4, SocketRole::Stream, "b:");
    // a's receive handler closes a itself and b, whose report is already collected.
    a.hook = [&](Notification what) {
        if (what == Notification::Receive) {
            f.Close(a);
            f.Close(b);
        }
    };
    f.poller.Ready(3, R | W);
    f.poller.Ready(4, R | W);
    f.Turn();
    EXPECT_EQ(f.log, "a:Receive ");
    EXPECT_TRUE(f.poller.watched.empty());
}

// closeHandled follows a close whose handler left the socket registered, and no other
// notification; after a handler that closed its socket, nothing follows.
TEST(SocketRegistry, CloseHandledFollowsACloseThatLeftTheSocketOpen)
{
    Fixture f;
    auto handled = [](void* context) {
        auto& self = *static_cast<TestSocket*>(context);
        *self.log += self.name + "Handled ";
    };
    TestSocket kept{"kept:", &f.log}, closing{"closing:", &f.log};
    kept.reg = f.registry.Register(3, kAllNotifications, {&TestSocket::Deliver, &kept, handled});
    closing.reg =
        f.registry.Register(4, kAllNotifications, {&TestSocket::Deliver, &closing, handled});
    ASSERT_TRUE(f.registry.Watch(kept.reg, SocketRole::Stream));
    ASSERT_TRUE(f.registry.Watch(closing.reg, SocketRole::Stream));
    closing.hook = [&](Notification what) {
        if (what == Notification::Close)
            f.Close(closing);
    };
    f.poller.Ready(3, R | W);
    f.Turn();
    EXPECT_EQ(f.log, "kept:Receive kept:Send ");
    f.log.clear();
    f.poller.Ready(3, PC);
    f.poller.Ready(4, PC);
    f.Turn();
    EXPECT_EQ(f.log, "kept:Close(0) kept:Handled closing:Close(0) ");
    SocketRegistry::Release(kept.reg);
}

TEST(SocketRegistry, ARearmInsideTheHandlerCostsNoInterestChange)
{
    Fixture f;
    TestSocket& socket = f.Watched(kSocket, SocketRole::Stream);
    socket.hook = [&](Notification) { f.registry.Rearm(socket.reg, FD_READ | FD_OOB, 0); };
    f.poller.Ready(kSocket, R);
    f.Turn();
    EXPECT_EQ(f.log, "Receive ");
    EXPECT_EQ(f.poller.modifies, 0);
    EXPECT_EQ(f.poller.Interest(kSocket), int(PC | R | U | W));
}

TEST(SocketRegistry, ANestedRoundsFresherNewsWinsOverTheOuterRounds)
{
    Fixture f;
    TestSocket& a = f.Watched(3, SocketRole::Stream, "a:");
    TestSocket& b = f.Watched(4, SocketRole::Stream, "b:");
    // a reads in its handler, which re-arms it; b's handler turns the loop, in which a's
    // news is reported afresh.
    a.hook = [&](Notification) { f.registry.Rearm(a.reg, FD_READ, 0); };
    b.hook = [&](Notification) {
        f.poller.Ready(3, R);
        f.Turn();
    };
    f.poller.Ready(4, R);
    f.poller.Ready(3, R);
    f.Turn();
    // The outer round's report of a is older than the nested round's: it is dropped.
    EXPECT_EQ(f.log, "b:Receive a:Receive ");
}

TEST(SocketRegistry, ARefusedInterestChangeIsReportedAsTheSocketsEnd)
{
    Fixture f;
    f.Watched(kSocket, SocketRole::Stream);
    f.poller.refuse = true;
    f.poller.Ready(kSocket, R);
    f.Turn();
    EXPECT_EQ(f.log, "Receive Close(10055) ");
    EXPECT_EQ(f.poller.Interest(kSocket), kRemoved);

    // From outside a handler: the caller's last error stays its own, and the end is
    // reported at the end of the next round, which does not wait for other news.
    f.log.clear();
    TestSocket& other = f.Open(8, kAllNotifications);
    f.poller.refuse = false;
    ASSERT_TRUE(f.registry.Watch(other.reg, SocketRole::Stream));
    f.poller.Ready(8, W);
    f.Turn();
    f.poller.refuse = true;
    WSASetLastError(WSAEWOULDBLOCK);
    f.registry.Rearm(other.reg, FD_WRITE, 0);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(f.registry.MillisecondsToNextDeadline(-1), 0);
    f.Turn();
    EXPECT_EQ(f.log, "Send Close(10055) ");
}

TEST(SocketRegistry, ARefusedWatchFailsTheCall)
{
    Fixture f;
    TestSocket& socket = f.Open(kSocket, kAllNotifications);
    f.poller.refuse = true;
    WSASetLastError(0);
    EXPECT_FALSE(f.registry.Watch(socket.reg, SocketRole::Listening));
    EXPECT_EQ(WSAGetLastError(), WSAENOBUFS);
    EXPECT_EQ(f.poller.Interest(kSocket), kRemoved);
}

TEST(SocketRegistry, ADeferredRearmWaitsForItsTime)
{
    Fixture f;
    TestSocket& socket = f.Watched(kSocket, SocketRole::Listening);
    f.poller.Ready(kSocket, R);
    f.Turn();
    ASSERT_EQ(f.poller.Interest(kSocket), 0);

    f.registry.RearmLater(socket.reg, FD_ACCEPT, std::chrono::minutes(1));
    const int waitMs = f.registry.MillisecondsToNextDeadline(-1);
    EXPECT_GT(waitMs, 50000);
    EXPECT_LE(waitMs, 60000);
    EXPECT_EQ(f.registry.MillisecondsToNextDeadline(20), 20);
    f.Turn();
    EXPECT_EQ(f.poller.Interest(kSocket), 0);

    Fixture g;
    TestSocket& due = g.Watched(kSocket, SocketRole::Listening);
    g.poller.Ready(kSocket, R);
    g.Turn();
    g.registry.RearmLater(due.reg, FD_ACCEPT, std::chrono::milliseconds(0));
    EXPECT_EQ(g.registry.MillisecondsToNextDeadline(-1), 0);
    g.Turn();
    EXPECT_EQ(g.poller.Interest(kSocket), int(R));
    // A deferred re-arm of a socket closed meanwhile is dropped.
    g.poller.Ready(kSocket, R);
    g.Turn();
    g.registry.RearmLater(due.reg, FD_ACCEPT, std::chrono::milliseconds(0));
    g.Close(due);
    g.Turn();
    EXPECT_EQ(g.log, "Accept Accept ");
}

// A system that re-enables notifications itself does so only in the call that takes one, and
// a deferred re-arm follows a call that took none (a read put off for want of memory): the
// poller is asked to look at the socket again, once the time has come.
TEST(SocketRegistry, ADeferredRearmHasASystemThatRearmsLookAgain)
{
    Fixture f(true);
    TestSocket& socket = f.Watched(kSocket, SocketRole::Stream);
    const int before = f.poller.modifies;
    const int interest = f.poller.Interest(kSocket);
    f.registry.RearmLater(socket.reg, FD_READ, std::chrono::minutes(1));
    f.Turn();
    EXPECT_EQ(f.poller.modifies, before);
    f.registry.RearmLater(socket.reg, FD_READ, std::chrono::milliseconds(0));
    f.Turn();
    EXPECT_EQ(f.poller.modifies, before + 1);
    // With the whole event mask, as before.
    EXPECT_EQ(f.poller.Interest(kSocket), interest);
}

// A read re-enables the read notification wherever it is made: inside the socket's own
// handler the registration is only marked, and its dispatch applies the mark before it asks
// the rules again; anywhere else the loop is told at once, or posted to from another thread.
// Either way the socket hears just what it heard when every read told the loop, which each
// case checks against that path too.
struct ReadCase {
    const char* name;
    enum Where {
        OwnHandler,
        OwnHandlerThenTurn,
        OutsideAnyDispatch,
        OtherSocketsHandler,
        OtherThread
    } where;
    int connectionError;    // the read's
    unsigned laterReport;   // what the system reports of a after the read
    std::string expected;   // the notifications in order ("turned" once a nested round is over)
    int interestAfterRead;  // a's interest when the read returns
    int posts;              // work posted to the loop by the read
};

const ReadCase kReadCases[] = {
    {"a read in its own handler brings the next read notification", ReadCase::OwnHandler, 0, R,
     "a:Receive a:Receive", int(PC | R | U | W), 0},
    {"a handler that reads and turns the loop hears the fresher report there",
     ReadCase::OwnHandlerThenTurn, 0, R, "a:Receive a:Receive turned", int(PC | R | U | W), 0},
    {"a read outside any dispatch re-arms at once", ReadCase::OutsideAnyDispatch, 0, R,
     "a:Receive a:Receive", int(PC | R | U | W), 0},
    {"a read in another socket's handler re-arms at once", ReadCase::OtherSocketsHandler, 0, R,
     "a:Receive b:Receive a:Receive", int(PC | R | U | W), 0},
    {"a read on another thread is posted to the loop", ReadCase::OtherThread, 0, R,
     "a:Receive a:Receive", int(PC | R | U | W), 1},
    {"a read that ended the connection gives the close its error", ReadCase::OwnHandler,
     WSAECONNRESET, PC | HUP, "a:Receive a:Close(10054)", int(PC | R | U | W), 0},
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadRearms : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadRearms, BringWhatEveryReadTellingTheLoopBrought)
{
    const ReadCase& c = GetParam();
    using ReadCall = void (*)(SocketRegistration*, int);
    const ReadCall afterRead = [](SocketRegistration* reg, int error) {
        RearmAfterRead(reg, error);
    };
    const ReadCall toldAtOnce = [](SocketRegistration* reg, int error) {
        RearmSocket(reg, FD_READ | FD_OOB, error);
    };
    for (const ReadCall read : {afterRead, toldAtOnce}) {
        SCOPED_TRACE(read == afterRead ? "RearmAfterRead" : "RearmSocket");
        Fixture f;
        TestSocket& a = f.Watched(3, SocketRole::Stream, "a:");
        TestSocket& b = f.Watched(4, SocketRole::Stream, "b:");
        int interestAfterRead = -2;
        auto readA = [&] {
            read(a.reg, c.connectionError);
            interestAfterRead = f.poller.Interest(3);
        };
        bool first = true;
        a.hook = [&](Notification) {
            if (!first)
                return;
            first = false;
            switch (c.where) {
            case ReadCase::OwnHandler: readA(); break;
            case ReadCase::OwnHandlerThenTurn:
                readA();
                f.poller.Ready(3, R);
                f.Turn();
                f.log += "turned ";
                break;
            case ReadCase::OtherThread:
                std::thread([&] { read(a.reg, c.connectionError); }).join();
                interestAfterRead = f.poller.Interest(3);
                break;
            case ReadCase::OutsideAnyDispatch:
            case ReadCase::OtherSocketsHandler: break;
            }
        };
        b.hook = [&](Notification) { readA(); };
        f.poller.Ready(3, R);
        f.Turn();
        if (c.where == ReadCase::OutsideAnyDispatch)
            readA();
        if (c.where == ReadCase::OtherSocketsHandler) {
            f.poller.Ready(4, R);
            f.Turn();
        }
        EXPECT_EQ(int(g_posted.size()), c.posts);
        std::vector<std::function<void()>> posted;
        posted.swap(g_posted);
        for (auto& fn : posted)
            fn();
        f.poller.Ready(3, c.laterReport);
        f.Turn();
        std::string log = f.log;
        log.pop_back();
        EXPECT_EQ(log, c.expected);
        EXPECT_EQ(interestAfterRead, c.interestAfterRead);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReadRearms, ::testing::ValuesIn(kReadCases), CaseName<ReadCase>);

// After an accept inside the handler, a report leads to further accept notifications while
// the socket tells that connections wait, at most 64 of them; never without an accept, nor
// where the system applies the rules (it reports each connection itself). The socket is
// asked again only once as many have been offered as it last counted.
struct AcceptCase {
    const char* name;
    bool systemRearms;
    int waiting;   // connections waiting when the report comes
    bool accepts;  // the handler accepts one each time
    int expected;  // accept notifications from the one report
    int asks;      // questions to the socket
};

const AcceptCase kAcceptCases[] = {
    {"each waiting connection is offered", false, 3, true, 3, 2},
    {"a handler that does not accept gets one", false, 3, false, 1, 0},
    {"a burst yields to the other sockets after 64", false, 1000, true, 64, 1},
    {"a socket that does not tell gets one", false, -1, true, 1, 1},
    {"the system's own notifications are not added to", true, 3, true, 1, 0},
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class Accepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(Accepts, FollowTheWaitingConnections)
{
    const AcceptCase& c = GetParam();
    Fixture f(c.systemRearms);
    TestSocket& listener = f.Watched(kSocket, SocketRole::Listening);
    // "Does not tell" is the system's 0; the count itself stays above it until then.
    f.facts.connectionsWaiting = c.waiting < 0 ? 0 : c.waiting;
    int accepted = 0;
    listener.hook = [&](Notification) {
        if (!c.accepts)
            return;
        ++accepted;
        if (c.waiting > 0)
            --f.facts.connectionsWaiting;
        f.registry.Rearm(listener.reg, FD_ACCEPT, 0);
    };
    f.poller.Ready(kSocket, R);
    f.Turn();
    std::string expected;
    for (int i = 0; i < c.expected; ++i)
        expected += "Accept ";
    EXPECT_EQ(f.log, expected);
    EXPECT_EQ(f.facts.connectionQueries, c.asks);
    // The interest changes only when the handler leaves the notification disabled.
    const bool armed = c.accepts || c.systemRearms;
    EXPECT_EQ(f.poller.modifies, armed ? 0 : 1);
    EXPECT_EQ(f.poller.Interest(kSocket), armed ? int(R) : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, Accepts, ::testing::ValuesIn(kAcceptCases), CaseName<AcceptCase>);

// An accepted connection's known write notification comes at the end of the round that
// accepted it, and not at all once it has been closed there.
TEST(SocketRegistry, AnAcceptedConnectionsWriteNotificationEndsItsRound)
{
    Fixture f;
    TestSocket& kept = f.Open(3, kAllNotifications, "kept:");
    TestSocket& closed = f.Open(4, kAllNotifications, "closed:");
    ASSERT_TRUE(f.registry.Watch(kept.reg, SocketRole::Accepted));
    ASSERT_TRUE(f.registry.Watch(closed.reg, SocketRole::Accepted));
    EXPECT_EQ(f.registry.MillisecondsToNextDeadline(-1), 0);
    f.Close(closed);
    f.Turn();
    EXPECT_EQ(f.log, "kept:Send ");
    EXPECT_EQ(f.registry.MillisecondsToNextDeadline(-1), -1);
    EXPECT_EQ(f.poller.modifies, 0);
}

TEST(SocketRegistry, RegistrationsOutliveTheirLoop)
{
    std::string log;
    TestSocket socket;
    socket.log = &log;
    {
        FakePoller poller(false);
        FakeFacts facts(log);
        SocketRegistry registry(poller, facts.Callbacks());
        socket.reg = registry.Register(kSocket, kAllNotifications, socket.Target());
        ASSERT_TRUE(registry.Watch(socket.reg, SocketRole::Stream));
        // The descriptor is closed behind the socket's back and handed out again: the old
        // registration loses its loop.
        TestSocket second;
        second.log = &log;
        second.reg = registry.Register(kSocket, kAllNotifications, second.Target());
        EXPECT_EQ(socket.reg->registry, nullptr);
        EXPECT_EQ(second.reg->registry, &registry);
        SocketRegistry::Release(second.reg);
    }
    EXPECT_EQ(socket.reg->registry, nullptr);
    SocketRegistry::Release(socket.reg);
}

}  // namespace
