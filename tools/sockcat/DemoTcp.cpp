// The TCP demo kinds, one template for both families:
//   echo     a client sends each sample and waits for it to come back; the server checks
//            every message it receives and echoes it with its data type.
//   fan-out  a server sends to three clients: a greeting that names each client's place in
//            the accept order, then the samples (type 0 through SendDataAllClient, other
//            types through each listed client's own send, in accept order).
// The server end and the client end run on two threads, each with its own loop; the server
// listens on 127.0.0.1 port 0 and hands the port the system chose to the client end.

#include "DemoHarness.h"

#include <tools/common/TcpFamilies.h>

#include <memory>
#include <string>

namespace sockcat::demo {

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr WORD kGreetingType = 1;

std::string Describe(std::size_t index, WORD type, std::size_t length)
{
    return "message " + std::to_string(index + 1) + " (" + std::to_string(length) +
           " bytes, type " + std::to_string(type) + ")";
}

// A connection that checks every message it receives against the list it expects, in
// order, and echoes it when asked. It owns its copy of that list and belongs to the end
// thread that made or accepted it.
template <class Family>
class CheckingConnection final : public Family::Connection {
public:
    CheckingConnection(Run& run, std::string name, std::vector<Sample> expected, bool echo)
        : m_run(run),
          m_name(std::move(name)),
          m_expected(std::move(expected)),
          m_echo(echo)
    {
    }

    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        if (m_next >= m_expected.size()) {
            m_run.Fail(m_name + ": unexpected " + Describe(m_next, wDataType, dwDataLen));
        } else if (!SameMessage(m_expected[m_next], wDataType, pData, dwDataLen)) {
            const Sample& want = m_expected[m_next];
            m_run.Fail(m_name + ": " + Describe(m_next, wDataType, dwDataLen) + " is not the " +
                       Describe(m_next, want.type, want.bytes.size()) + " that was sent");
        } else {
            m_run.Checked(dwDataLen);
        }
        ++m_next;
        if (m_echo)
            SendChecked(dwDataLen, pData, wDataType);
        return 1;
    }
    void OnClose(int) override { m_closed = true; }

    bool SendChecked(DWORD dwDataLen, const BYTE* pData, WORD wDataType)
    {
        const int sent = Family::Send(*this, dwDataLen, pData, wDataType);
        if (sent == static_cast<int>(dwDataLen))
            return true;
        m_run.Fail(m_name + ": sent " + std::to_string(sent) + " of " + std::to_string(dwDataLen) +
                   " bytes");
        return false;
    }

    std::size_t Received() const { return m_next; }
    bool AllReceived() const { return m_next >= m_expected.size(); }
    bool Closed() const { return m_closed; }

private:
    Run& m_run;
    std::string m_name;
    std::vector<Sample> m_expected;
    bool m_echo;
    std::size_t m_next = 0;
    bool m_closed = false;
};

// A server that accepts every pending connection into a connection of `make`, and owns
// every connection it has listed. It belongs to the server end's thread.
template <class Family>
class DemoServer final : public Family::Listener {
public:
    using Client = CheckingConnection<Family>;
    explicit DemoServer(std::function<Client*(int index)> make) : m_make(std::move(make)) {}

    void OnAccept(int) override
    {
        Client* client = m_make(m_accepted);
        this->HandleAccept(client);
        if (client->m_hSocket == INVALID_SOCKET)
            delete client;
        else
            ++m_accepted;
    }

    // Listens on 127.0.0.1 and a port of the system's choice; 0 when that fails.
    UINT Open()
    {
        CString address;
        UINT port = 0;
        if (!this->Create(0, SOCK_STREAM, socketlib::kAllNotifications, "127.0.0.1") ||
            !this->Listen() || !this->GetSockName(address, port))
            return 0;
        return port;
    }

    int Accepted() const { return m_accepted; }
    // The listed clients, in accept order.
    std::vector<Client*> Clients()
    {
        std::vector<Client*> clients;
        POSITION pos = this->m_listClients.GetHeadPosition();
        while (pos)
            clients.push_back(static_cast<Client*>(
                static_cast<typename Family::Connection*>(this->m_listClients.GetNext(pos))));
        return clients;
    }
    bool AllClosed()
    {
        for (Client* client : Clients())
            if (!client->Closed())
                return false;
        return true;
    }

private:
    std::function<Client*(int)> m_make;
    int m_accepted = 0;
};

template <class Family>
Outcome RunEcho(const std::vector<Sample>& samples, std::chrono::seconds limit, bool& stuck)
{
    using Client = CheckingConnection<Family>;
    std::promise<UINT> portPromise;
    std::future<UINT> portFuture = portPromise.get_future();

    auto serverEnd = [&](Run& run) {
        DemoServer<Family> server([&](int) { return new Client(run, "server", samples, true); });
        const UINT port = server.Open();
        portPromise.set_value(port);
        if (port == 0) {
            run.Fail("cannot listen on 127.0.0.1");
            return;
        }
        run.PumpUntil([&] { return server.Accepted() == 1 && server.AllClosed(); },
                      "the client to finish");
        run.Count(server.GetStats());
    };
    auto clientEnd = [&](Run& run) {
        UINT port = 0;
        if (!run.Await(portFuture, port, "the server's port") || port == 0)
            return;
        Client client(run, "client", samples, false);
        if (!Family::Open(client, "127.0.0.1", port)) {
            run.Fail("cannot connect to 127.0.0.1:" + std::to_string(port));
            return;
        }
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const Sample& s = samples[i];
            if (!client.SendChecked(static_cast<DWORD>(s.bytes.size()), s.bytes.data(), s.type) ||
                !run.PumpUntil([&] { return client.Received() > i; }, "an echo"))
                return;
        }
        run.Count(client.GetStats());
        client.Close();
    };
    return RunEnds(limit, serverEnd, clientEnd, stuck);
}

template <class Family>
Outcome RunFanOut(const std::vector<Sample>& samples, std::chrono::seconds limit, bool& stuck)
{
    using Client = CheckingConnection<Family>;
    constexpr int kClients = 3;
    auto greeting = [](int index) {
        const std::string text = "you are client " + std::to_string(index + 1);
        return Sample{kGreetingType, std::vector<BYTE>(text.begin(), text.end())};
    };
    std::promise<UINT> portPromise;
    std::future<UINT> portFuture = portPromise.get_future();

    auto serverEnd = [&](Run& run) {
        DemoServer<Family> server([&](int index) {
            return new Client(run, "server's client " + std::to_string(index + 1), {}, false);
        });
        const UINT port = server.Open();
        portPromise.set_value(port);
        if (port == 0) {
            run.Fail("cannot listen on 127.0.0.1");
            return;
        }
        if (!run.PumpUntil([&] { return server.Accepted() == kClients; }, "three clients"))
            return;
        const std::vector<Client*> clients = server.Clients();
        for (int i = 0; i < kClients; ++i) {
            const Sample g = greeting(i);
            if (!clients[i]->SendChecked(static_cast<DWORD>(g.bytes.size()), g.bytes.data(),
                                         g.type))
                return;
        }
        for (const Sample& s : samples) {
            const auto length = static_cast<DWORD>(s.bytes.size());
            if (s.type == 0) {
                // The design's sends take BYTE*; the demo's connections only read the message.
                const int sent =
                    server.SendDataAllClient(length, const_cast<BYTE*>(s.bytes.data()));
                if (sent != static_cast<int>(length)) {
                    run.Fail("SendDataAllClient sent " + std::to_string(sent) + " of " +
                             std::to_string(length) + " bytes");
                    return;
                }
                continue;
            }
            for (Client* client : clients)
                if (!client->SendChecked(length, s.bytes.data(), s.type))
                    return;
        }
        run.PumpUntil([&] { return server.AllClosed(); }, "the clients to finish");
        run.Count(server.GetStats());
    };
    auto clientEnd = [&](Run& run) {
        UINT port = 0;
        if (!run.Await(portFuture, port, "the server's port") || port == 0)
            return;
        // Each connect returns once the connection is made, so they are accepted in this order.
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < kClients; ++i) {
            std::vector<Sample> expected{greeting(i)};
            expected.insert(expected.end(), samples.begin(), samples.end());
            clients.push_back(
                std::make_unique<Client>(run, "client " + std::to_string(i + 1), expected, false));
            if (!Family::Open(*clients.back(), "127.0.0.1", port)) {
                run.Fail("cannot connect to 127.0.0.1:" + std::to_string(port));
                return;
            }
        }
        run.PumpUntil(
            [&] {
                for (const auto& client : clients)
                    if (!client->AllReceived())
                        return false;
                return true;
            },
            "the messages");
        for (const auto& client : clients) {
            run.Count(client->GetStats());
            client->Close();
        }
    };
    return RunEnds(limit, serverEnd, clientEnd, stuck);
}

}  // namespace

std::vector<Kind> TcpKinds()
{
    // Empty, small, just over the reader's first buffer, 1 MiB and a few MiB; data types
    // from 0 to 65535.
    static const std::vector<Sample> framedEcho = {
        MakeSample(7, 0, 1),
        MakeSample(0, 5, 2),
        MakeSample(65535, 4097, 3),
        MakeSample(802, kMiB, 4),
        MakeSample(0x1234, 3 * kMiB + 3, 5),
    };
    static const std::vector<Sample> framedFanOut = {
        MakeSample(0, 0, 11),
        MakeSample(9, 17, 12),
        MakeSample(0, 65536, 13),
        MakeSample(65535, kMiB, 14),
    };
    // The packet family pauses 5 ms after every full packet of 2984 bytes (1 MiB takes
    // 1.8 s each way), so its samples stay near the packet boundaries and at most 1 MiB.
    static const std::vector<Sample> packetEcho = {
        MakeSample(7, 0, 21),       MakeSample(0, 5, 22),
        MakeSample(1, 2983, 23),    MakeSample(2, 2984, 24),
        MakeSample(3, 2985, 25),    MakeSample(0x0102, 2 * 2984 + 32, 26),
        MakeSample(802, 65536, 27), MakeSample(65535, kMiB + 1, 28),
    };
    static const std::vector<Sample> packetFanOut = {
        MakeSample(0, 0, 31),
        MakeSample(9, 2984, 32),
        MakeSample(0, 2985, 33),
        MakeSample(65535, 65536, 34),
    };
    return {
        {"framed tcp echo",
         [](bool& stuck) {
             return RunEcho<tools::FramedTcp>(framedEcho, std::chrono::seconds(60), stuck);
         }},
        {"framed tcp fan-out x3",
         [](bool& stuck) {
             return RunFanOut<tools::FramedTcp>(framedFanOut, std::chrono::seconds(60), stuck);
         }},
        {"packet tcp echo",
         [](bool& stuck) {
             return RunEcho<tools::PacketTcp>(packetEcho, std::chrono::seconds(60), stuck);
         }},
        {"packet tcp fan-out x3",
         [](bool& stuck) {
             return RunFanOut<tools::PacketTcp>(packetFanOut, std::chrono::seconds(60), stuck);
         }},
    };
}

}  // namespace sockcat::demo
