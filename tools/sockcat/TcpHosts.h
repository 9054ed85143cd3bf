#pragma once

// sockcat's TCP hosts: a connection subclass that writes out (and echoes) what it receives,
// a listening-socket subclass that accepts every client into one, and the two commands
// built from them. One template serves both TCP families; a family names its classes and
// its send operation. All objects belong to the loop thread (the main thread).

#include "ErrorText.h"
#include "Session.h"

#include <tools/common/TcpFamilies.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sockcat {

// How a send of one message went.
enum class SendOutcome { Whole, Dropped, Short };

// One connection: everything it receives goes to the session; --echo answers on it. Owned
// by the server's client list (listen) or by RunConnect (connect); owns its name and its
// close callback, which is given OnClose's error code.
template <class Family>
class HostConnection final : public Family::Connection {
public:
    HostConnection(Session& session, std::string name, std::function<void(int)> onClose)
        : m_session(session),
          m_name(std::move(name)),
          m_onClose(std::move(onClose))
    {
    }

    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        m_session.Received(wDataType, pData, dwDataLen,
                           [&] { SendAndReport(dwDataLen, pData, wDataType); });
        return 1;
    }
    void OnClose(int nErrorCode) override
    {
        // Under Wine, the close that follows this end's half-close can come before the last
        // bytes have been read (Windows and Linux offer them first): they are read now.
        char byte = 0;
        while (this->Receive(&byte, 1, MSG_PEEK) == 1)
            this->OnReceive(0);
        if (nErrorCode == WSAETIMEDOUT)
            TellTimeLimit();
        m_onClose(nErrorCode);
    }

    // Sends one message with the family's send operation and tells how it went.
    SendOutcome SendAndReport(DWORD dwDataLen, const BYTE* pData, WORD wDataType)
    {
        const S_SOCKSTATS before = this->GetStats();
        Family::Send(*this, dwDataLen, pData, wDataType);
        return TellSend(before, dwDataLen);
    }
    // After a send of dwDataLen bytes that began with the counts `before`: a send that is
    // not whole is reported; of the drops of a full send queue, only the first, since a
    // stalled peer meets one for each message (queue_dropped counts them all).
    SendOutcome TellSend(const S_SOCKSTATS& before, DWORD dwDataLen)
    {
        const S_SOCKSTATS after = this->GetStats();
        if (after.ullQueueDropped == before.ullQueueDropped)
            return TellShortSend(m_name, before, after, dwDataLen) ? SendOutcome::Whole
                                                                   : SendOutcome::Short;
        if (!m_toldDrop)
            std::fprintf(stderr,
                         "sockcat: %s: send queue full: messages that do not fit are dropped "
                         "whole (queue_dropped counts them)\n",
                         m_name.c_str());
        m_toldDrop = true;
        return SendOutcome::Dropped;
    }
    // Runs `then` once the send queue is empty (at once without a queue), unless the
    // connection ends first: the peer gets everything queued before what `then` does.
    void AfterQueue(std::function<void()> then)
    {
        m_session.When(
            [this] { return this->GetSendQueueBytes() == 0 || this->m_hSocket == INVALID_SOCKET; },
            [this, then = std::move(then)] {
                if (this->m_hSocket != INVALID_SOCKET)
                    then();
            });
    }
    const std::string& Name() const { return m_name; }

private:
    // Which time limit ended the connection: its counts tell.
    void TellTimeLimit()
    {
        const Options& o = m_session.GetOptions();
        if (this->GetStats().ullSendStalled != 0)
            std::fprintf(stderr,
                         "sockcat: %s: connection ended: its sends made no progress for %u ms\n",
                         m_name.c_str(), static_cast<unsigned>(o.sendTimeoutMs));
        else
            std::fprintf(stderr,
                         "sockcat: %s: connection ended: part of a message came, then nothing "
                         "for %u ms\n",
                         m_name.c_str(), static_cast<unsigned>(o.receiveTimeoutMs));
    }

    Session& m_session;
    std::string m_name;
    std::function<void(int)> m_onClose;
    bool m_toldDrop = false;  // the first drop of a full queue has been told
};

// The server: accepts every pending connection, in order, and sends input to the clients.
// It owns every client it has listed (the library's client list deletes them with it).
template <class Family>
class HostServer final : public Family::Listener {
public:
    using Client = HostConnection<Family>;

    // onEnoughClients runs once the clientsWanted-th client has been accepted. With `once`
    // the server stops listening after its first client, and the run ends when that
    // client's connection has.
    HostServer(Session& session, unsigned clientsWanted, bool once,
               std::function<void()> onEnoughClients)
        : m_session(session),
          m_clientsWanted(clientsWanted),
          m_once(once),
          m_onEnoughClients(std::move(onEnoughClients))
    {
    }

    void OnAccept(int) override
    {
        const unsigned number = m_accepted + 1;
        const std::string name = "client " + std::to_string(number);
        auto* client = new Client(m_session, name, [this, name](int error) {
            if (error != WSAETIMEDOUT)
                std::fprintf(stderr, "sockcat: %s closed the connection\n", name.c_str());
            if (m_once)
                m_session.ConnectionEnded(name, error);
        });
        this->HandleAccept(client);
        if (client->m_hSocket == INVALID_SOCKET) {
            delete client;  // not accepted, so not listed: still ours
            return;
        }
        m_accepted = number;
        CString address;
        UINT port = 0;
        // A peer that reset its connection while it waited to be accepted has no address left.
        if (client->GetPeerName(address, port))
            std::fprintf(stderr, "sockcat: %s connected from %s:%u\n", name.c_str(),
                         static_cast<const char*>(address), port);
        else
            std::fprintf(stderr, "sockcat: %s connected but was gone before it was accepted (%s)\n",
                         name.c_str(), DescribeError(WSAGetLastError()).c_str());
        if (m_once)
            this->Close();  // no other client: the port is free again
        if (m_accepted == m_clientsWanted)
            m_onEnoughClients();
    }

    // Ends the sending side of every client's connection: each peer reads the end of the
    // stream after what was sent to it.
    void EndSending()
    {
        ForEachClient([](Client& c) { c.AfterQueue([&c] { c.ShutDown(CAsyncSocket::sends); }); });
    }

    // True when no client has anything queued (an ended connection has nothing).
    bool QueuesEmpty()
    {
        bool empty = true;
        ForEachClient([&](Client& c) { empty = empty && c.GetSendQueueBytes() == 0; });
        return empty;
    }

    // Type 0 goes to all clients at once; any other type to each client in accept order.
    void SendInput(const Message& message)
    {
        const auto length = static_cast<DWORD>(message.bytes.size());
        if (message.type == 0) {
            // One call sends to every client: each client's own counts tell its outcome.
            std::vector<std::pair<Client*, S_SOCKSTATS>> before;
            ForEachClient([&](Client& c) { before.emplace_back(&c, c.GetStats()); });
            // The design's sends take BYTE*; sockcat's connections only read the message.
            this->SendDataAllClient(length, const_cast<BYTE*>(message.bytes.data()));
            for (const auto& [client, stats] : before)
                client->TellSend(stats, length);
            return;
        }
        ForEachClient(
            [&](Client& c) { c.SendAndReport(length, message.bytes.data(), message.type); });
    }

private:
    template <class Fn>
    void ForEachClient(Fn&& fn)
    {
        POSITION pos = this->m_listClients.GetHeadPosition();
        while (pos) {
            if (auto* client =
                    static_cast<typename Family::Connection*>(this->m_listClients.GetNext(pos)))
                fn(*static_cast<Client*>(client));
        }
    }

    Session& m_session;
    unsigned m_clientsWanted;
    bool m_once;
    unsigned m_accepted = 0;
    std::function<void()> m_onEnoughClients;
};

template <class Family>
int RunListen(Session& session)
{
    const Options& options = session.GetOptions();
    InputReader::Format format;
    if (!InputFormatOf(options, Family::kMaxMessage, format))
        return 1;
    InputPump* input = nullptr;
    HostServer<Family> server(session, options.once ? 1 : options.clients, options.once,
                              [&input] { input->Start(); });
    const char* bind = options.bindAddress.empty() ? nullptr : options.bindAddress.c_str();
    if (!server.Create(options.port, SOCK_STREAM, socketlib::kAllNotifications, bind) ||
        !server.Listen()) {
        std::fprintf(stderr, "sockcat: cannot listen on %s:%u: %s\n", bind ? bind : "*",
                     static_cast<unsigned>(options.port), DescribeError(WSAGetLastError()).c_str());
        return 1;
    }
    // Each client gets them before it is accepted.
    server.SetClientLimits(options.sendQueueBytes, options.sendTimeoutMs, options.receiveTimeoutMs);
    session.WatchStats([&server] { return server.GetStats(); });
    CString address;
    UINT port = 0;
    server.GetSockName(address, port);
    std::fprintf(stderr, "sockcat: listening on %s:%u\n", static_cast<const char*>(address), port);

    InputPump pump(
        session, format, [&server](const Message& message) { server.SendInput(message); },
        [&] {
            // The one client learns that the input is over, unless there was none to send:
            // a listener started with no input (`< /dev/null`, a background job) only
            // receives, and its client ends the connection.
            if (options.once && input->Sent() != 0)
                server.EndSending();
        });
    input = &pump;
    if (options.clients == 0 && !options.once)
        pump.Start();
    const int code = pump.Stop(session.Run());
    // What the clients' queues hold goes out first (an --echo of the last message, say),
    // unless their connections end or a stop is requested.
    session.RunUntil([&server] { return server.QueuesEmpty(); });
    return code;
}

template <class Family>
int RunConnect(Session& session)
{
    const Options& options = session.GetOptions();
    InputReader::Format format;
    if (!InputFormatOf(options, Family::kMaxMessage, format))
        return 1;
    HostConnection<Family> connection(session, "server", [&session](int error) {
        // A time limit that ended the connection has been told, and is a failure.
        if (error == WSAETIMEDOUT) {
            session.Finish(1);
            return;
        }
        std::fprintf(stderr, "sockcat: the server closed the connection\n");
        session.ConnectionEnded("server", error);
    });
    // The resolver would only say that it found no IPv4 address.
    const bool ipv6 = options.host.find(':') != std::string::npos;
    if (options.connectTimeoutMs)
        connection.SetConnectTimeout(*options.connectTimeoutMs);
    connection.SetSendQueue(options.sendQueueBytes);
    connection.SetSendTimeout(options.sendTimeoutMs);
    connection.SetReceiveTimeout(options.receiveTimeoutMs);
    // The connect blocks this thread: a request to end meanwhile ends the process at once.
    session.ExitAtOnceOnStop(true);
    if (!ipv6)
        std::fprintf(stderr, "sockcat: connecting to %s:%u\n", options.host.c_str(),
                     static_cast<unsigned>(options.port));
    const bool connected = !ipv6 && Family::Open(connection, options.host.c_str(), options.port);
    const int error = WSAGetLastError();
    session.ExitAtOnceOnStop(false);
    if (!connected) {
        std::fprintf(stderr, "sockcat: cannot connect to %s:%u: %s\n", options.host.c_str(),
                     static_cast<unsigned>(options.port),
                     ipv6 ? "IPv4 only" : DescribeError(error).c_str());
        return 1;
    }
    session.WatchStats([&connection] { return connection.GetStats(); });
    std::fprintf(stderr, "sockcat: connected to %s:%u\n", options.host.c_str(),
                 static_cast<unsigned>(options.port));

    unsigned shortSends = 0;  // input messages that did not go out whole
    InputPump pump(
        session, format,
        [&](const Message& message) {
            if (connection.SendAndReport(static_cast<DWORD>(message.bytes.size()),
                                         message.bytes.data(), message.type) == SendOutcome::Short)
                ++shortSends;
        },
        [&] {
            // As netcat does: the server reads the end of the stream, and the run goes on
            // until the server closes. With --echo the connection still has to answer.
            // With a send queue, after everything queued.
            if (options.echo)
                return;
            if (const DWORD queued = connection.GetSendQueueBytes(); queued != 0)
                std::fprintf(stderr,
                             "sockcat: end of input: the sending side closes once the %u bytes "
                             "queued have gone out\n",
                             static_cast<unsigned>(queued));
            connection.AfterQueue([&connection] {
                if (connection.ShutDown(CAsyncSocket::sends))
                    std::fprintf(stderr, "sockcat: end of input: the sending side is closed\n");
            });
        });
    pump.Start();
    int code = pump.Stop(session.Run());
    // What is still queued goes out first, unless the connection ends (its send time limit
    // ends one whose queue does not move) or a stop is requested; then the close drops the
    // rest, and counts it.
    session.RunUntil([&connection] {
        return connection.GetSendQueueBytes() == 0 || connection.m_hSocket == INVALID_SOCKET;
    });
    connection.Close();
    const ULONGLONG dropped = connection.GetStats().ullQueueDropped;
    if (dropped != 0) {
        std::fprintf(stderr, "sockcat: %llu message%s dropped from the send queue\n",
                     static_cast<unsigned long long>(dropped), dropped == 1 ? " was" : "s were");
        if (code == 0)
            code = kExitInputUnsent;
    }
    if (shortSends != 0) {
        std::fprintf(stderr, "sockcat: %u input message%s not sent whole\n", shortSends,
                     shortSends == 1 ? " was" : "s were");
        if (code == 0)
            code = kExitInputUnsent;
    }
    return code;
}

}  // namespace sockcat
