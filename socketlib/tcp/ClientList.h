#pragma once

// What the two listening sockets do alike with their list of accepted clients. Private to
// the library.

#include <socketlib/platform/PtrList.h>
#include <socketlib/platform/Types.h>
#include <socketlib/wire/SocketStats.h>

namespace socketlib {
namespace detail {

// Deletes every listed client through its virtual destructor, head to tail, then empties
// the list.
template <class Client>
void DeleteClients(CPtrList& list)
{
    POSITION pos = list.GetHeadPosition();
    while (pos)
        delete static_cast<Client*>(list.GetNext(pos));
    list.RemoveAll();
}

// Deletes every listed client whose connection has ended (it has no socket: given back when
// the connection ended, or closed by the host) and takes it off the list; the others keep
// their places. The deleted clients' counts move into the listener's own (own), so that its
// totals still count them. Returns how many were deleted.
template <class Client>
int DeleteEndedClients(CPtrList& list, StatsCounters& own)
{
    int deleted = 0;
    POSITION pos = list.GetHeadPosition();
    while (pos) {
        const POSITION at = pos;
        auto* client = static_cast<Client*>(list.GetNext(pos));
        if (client && client->m_hSocket == INVALID_SOCKET) {
            const S_SOCKSTATS counts = client->GetStats();
            for (int i = 0; i < kStatCount; ++i)
                own.Add(static_cast<Stat>(i), counts.*kStatFields[i].field);
            own.Add(Stat::Ended);
            list.RemoveAt(at);
            delete client;
            ++deleted;
        }
    }
    return deleted;
}

// Sends to every listed client in order of acceptance, skipping null entries; the result
// is the last client's, 0 when none was sent to.
template <class Client, class Send>
int SendToEach(const CPtrList& list, Send send)
{
    int result = 0;
    POSITION pos = list.GetHeadPosition();
    while (pos) {
        if (auto* client = static_cast<Client*>(list.GetNext(pos)))
            result = send(*client);
    }
    return result;
}

// A listening socket's totals: its own counts (accepts) and every listed client's counts
// summed, with the clients whose connection has ended counted.
template <class Client>
S_SOCKSTATS SumClientStats(const CPtrList& list, const StatsCounters& own)
{
    S_SOCKSTATS total = own.Snapshot();
    POSITION pos = list.GetHeadPosition();
    while (pos) {
        if (auto* client = static_cast<const Client*>(list.GetNext(pos))) {
            AddStats(total, client->GetStats());
            if (client->ConnectionEnded())
                ++total.ullEnded;
        }
    }
    return total;
}

// Accepts one pending connection into pClient and lists it, counting the outcome.
template <class Listener, class Client>
void AcceptAndList(Listener& listener, Client* pClient, CPtrList& list, StatsCounters& own)
{
    if (listener.Accept(*pClient, nullptr, nullptr)) {
        list.AddTail(pClient);
        own.Add(Stat::Accepted);
    } else {
        own.Add(Stat::AcceptFailed);
    }
}

}  // namespace detail
}  // namespace socketlib
