#pragma once

// What the two listening sockets do alike with their list of accepted clients. Private to
// the library; the listeners and their client classes name ClientList a friend.
//
// A client that a listener accepted knows it and its place in m_listClients (m_pListener,
// m_posListed), so that a listed client deleted by anyone (its own handler, the host, the
// listener) leaves the list as it goes: its destructor calls Leave, and no freed pointer
// stays listed. Besides the list the listener keeps m_counters (its accepts and the counts
// of the clients that have left) and m_pWalks, the walks over the list under way. A client
// that leaves while a walk runs (deleted inside a send, or by another client's destructor)
// moves the walk on past itself, so a walk reaches every client still listed once, in
// order, and never a freed one. All of it belongs to the listener's thread, as its clients
// do; a debug build checks that clients leave there.

#include <socketlib/platform/PtrList.h>
#include <socketlib/platform/Types.h>
#include <socketlib/wire/SocketStats.h>

namespace socketlib {
namespace detail {

// A walk over a listener's list under way: next is the position it visits next, which a
// leaving entry moves on. Walks nest (a send may start another); slot is the listener's
// m_pWalks. A listener destroyed inside a walk (by a client's send or destructor) marks
// every walk under way ended, and each ends without touching the listener again.
struct ClientWalk {
    ClientWalk(ClientWalk*& walks, POSITION head) : slot(walks), next(head), outer(walks)
    {
        slot = this;
    }
    ~ClientWalk()
    {
        if (!listenerGone)
            slot = outer;
    }
    ClientWalk(const ClientWalk&) = delete;
    ClientWalk& operator=(const ClientWalk&) = delete;

    // Another client to visit, on a listener that still exists.
    bool Going() const { return !listenerGone && next; }

    ClientWalk*& slot;
    POSITION next;
    ClientWalk* outer;
    bool listenerGone = false;
};

class ClientList {
public:
    // Accepts one pending connection into pClient and lists it at the tail, counting the
    // outcome; on failure pClient stays the caller's. A client already listed here keeps
    // its place; one listed by another listener is refused (WSAEINVAL): it is that
    // listener's to delete.
    template <class Listener, class Client>
    static void Accept(Listener& listener, Client* pClient)
    {
        if (pClient->m_pListener && pClient->m_pListener != &listener) {
            WSASetLastError(WSAEINVAL);
            listener.m_counters.Add(Stat::AcceptFailed);
        } else if (listener.Accept(*pClient, nullptr, nullptr)) {
            if (!pClient->m_pListener) {
                pClient->m_posListed = listener.m_listClients.AddTail(pClient);
                pClient->m_pListener = &listener;
            }
            listener.m_counters.Add(Stat::Accepted);
        } else {
            listener.m_counters.Add(Stat::AcceptFailed);
        }
    }

    // A client being deleted: it leaves its listener's list, if it is on one, and the
    // listener keeps its counts as those of a client that has ended.
    template <class Client>
    static void Leave(Client& client)
    {
        if (client.m_pListener)
            Release(*client.m_pListener, client.m_posListed, &client);
    }

    // The listener's destruction: ends the walks under way, then deletes every listed
    // client through its virtual destructor, head to tail, each taken off the list first,
    // until the list is empty (a destructor may delete other clients).
    template <class Client, class Listener>
    static void DeleteAll(Listener& listener)
    {
        for (ClientWalk* walk = listener.m_pWalks; walk; walk = walk->outer)
            walk->listenerGone = true;
        listener.m_pWalks = nullptr;
        while (POSITION at = listener.m_listClients.GetHeadPosition()) {
            POSITION pos = at;
            auto* client = static_cast<Client*>(listener.m_listClients.GetNext(pos));
            Unlink(listener, at, client);
            delete client;
        }
    }

    // Deletes every listed client whose connection has ended (it has no socket: given back
    // when the connection ended, or closed by the host); the others keep their places and
    // the listener keeps the deleted ones' counts. Returns how many were deleted.
    template <class Client, class Listener>
    static int DeleteEnded(Listener& listener)
    {
        int deleted = 0;
        ClientWalk walk(listener.m_pWalks, listener.m_listClients.GetHeadPosition());
        while (walk.Going()) {
            const POSITION at = walk.next;
            auto* client = static_cast<Client*>(listener.m_listClients.GetNext(walk.next));
            if (client && client->m_hSocket == INVALID_SOCKET) {
                Release(listener, at, client);
                delete client;
                ++deleted;
            }
        }
        return deleted;
    }

    // Calls send(client) for every listed client in order of acceptance, skipping null
    // entries; the result is the last client's, 0 when none was sent to. A client that is
    // deleted inside send is not touched again, nor is one deleted before its turn.
    template <class Client, class Listener, class Send>
    static int SendToEach(Listener& listener, Send send)
    {
        int result = 0;
        ClientWalk walk(listener.m_pWalks, listener.m_listClients.GetHeadPosition());
        while (walk.Going()) {
            if (auto* client = static_cast<Client*>(listener.m_listClients.GetNext(walk.next)))
                result = send(*client);
        }
        return result;
    }

    // A listener's totals: its own counts and every listed client's counts summed, with the
    // listed clients whose connection has ended counted.
    template <class Client, class Listener>
    static S_SOCKSTATS Sum(const Listener& listener)
    {
        S_SOCKSTATS total = listener.m_counters.Snapshot();
        POSITION pos = listener.m_listClients.GetHeadPosition();
        while (pos) {
            if (auto* client = static_cast<const Client*>(listener.m_listClients.GetNext(pos))) {
                AddStats(total, client->GetStats());
                if (client->ConnectionEnded())
                    ++total.ullEnded;
            }
        }
        return total;
    }

private:
    // Takes the entry at `at` off the list and keeps its client's counts in the listener's
    // own, as an ended client's.
    template <class Listener, class Client>
    static void Release(Listener& listener, POSITION at, Client* client)
    {
        const S_SOCKSTATS counts = client->GetStats();
        listener.m_counters.AddAll(counts);
        listener.m_counters.Add(Stat::Ended);
        Unlink(listener, at, client);
    }

    // Takes the entry at `at` off the list, moving every walk under way past it; the client
    // there (null, or one the host listed itself) forgets its place if it held it here.
    template <class Listener, class Client>
    static void Unlink(Listener& listener, POSITION at, Client* client)
    {
        listener.AssertOwnerThread("a listed client leaving its listener's list");
        for (ClientWalk* walk = listener.m_pWalks; walk; walk = walk->outer) {
            if (walk->next == at)
                listener.m_listClients.GetNext(walk->next);
        }
        listener.m_listClients.RemoveAt(at);
        if (client && client->m_pListener == &listener) {
            client->m_pListener = nullptr;
            client->m_posListed = nullptr;
        }
    }
};

}  // namespace detail
}  // namespace socketlib
