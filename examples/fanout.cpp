// A fan-out server: one source, many viewers, and no viewer that can hold up the others.
//
//   fanout server PORT VIEWERS MESSAGES   once VIEWERS viewers are connected, sends them
//                                         MESSAGES frames of 64 KiB; ends when all have left
//   fanout viewer HOST PORT MESSAGES      prints MESSAGES frames, then leaves
//
// The listener sets limits for all of its clients before it accepts any: each gets a send
// queue of its own, so that SendDataAllClient returns at once and a viewer that reads slowly
// only fills its own queue (a frame that does not fit is dropped, for that viewer alone), and
// a send time limit, so that a viewer that stops reading altogether is cut off.

#include "ExampleSupport.h"

#include <socketlib/SocketLib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr DWORD kFrameBytes = 64 * 1024;

// One viewer's connection, owned by the listener.
class Viewer : public CTcpSocket {
public:
    explicit Viewer(example::ClientsToServe& viewers) : m_viewers(viewers) {}
    // The viewer has gone, or a time limit cut it off (nErrorCode WSAETIMEDOUT).
    void OnClose(int nErrorCode) override
    {
        if (nErrorCode == WSAETIMEDOUT)
            std::printf("a viewer stopped reading and was cut off\n");
        m_viewers.Left();
    }

private:
    example::ClientsToServe& m_viewers;
};

class FanOutServer : public CListenSocket {
public:
    FanOutServer(int viewers, int messages)
        : m_viewers(viewers),
          m_expected(viewers),
          m_messages(messages)
    {
        // Each client: at most 1 MiB queued (fifteen of these frames), and cut off after 5 s in
        // which its queue has not moved; no receive time limit.
        SetClientLimits(1024 * 1024, 5000, 0);
    }

    void OnAccept(int) override
    {
        auto* viewer = new Viewer(m_viewers);
        HandleAccept(viewer);  // the limits are the viewer's before it is listed
        if (viewer->m_hSocket == INVALID_SOCKET) {
            delete viewer;
            return;
        }
        if (m_listClients.GetCount() == m_expected)
            Broadcast();
    }

private:
    void Broadcast()
    {
        std::vector<BYTE> frame(kFrameBytes, 'v');
        for (int i = 0; i < m_messages; ++i)
            SendDataAllClient(kFrameBytes, frame.data());  // queued for each viewer: at once
        const S_SOCKSTATS stats = GetStats();
        std::printf("%d frames queued for %d viewers; %llu dropped, queue peak %llu bytes\n",
                    m_messages, m_expected, static_cast<unsigned long long>(stats.ullQueueDropped),
                    static_cast<unsigned long long>(stats.ullQueuePeak));
        std::fflush(stdout);
    }

    example::ClientsToServe m_viewers;
    int m_expected;
    int m_messages;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "server") == 0) {
        FanOutServer server(std::atoi(argv[3]), std::atoi(argv[4]));
        return example::Serve(server, example::PortArgument(argv[2]), "fan-out server");
    }
    if (argc == 5 && std::strcmp(argv[1], "viewer") == 0) {
        example::PrintingClient<CTcpSocket> viewer(std::atoi(argv[4]));
        if (!viewer.Init(example::PortArgument(argv[3]), nullptr, argv[2])) {
            std::fprintf(stderr, "cannot connect: error %d\n", WSAGetLastError());
            return 1;
        }
        socketlib::EventLoop::Current().RunFor(30000);
        return viewer.m_received == std::atoi(argv[4]) ? 0 : 1;
    }
    std::fprintf(stderr,
                 "usage: fanout server PORT VIEWERS MESSAGES | fanout viewer HOST PORT MESSAGES\n");
    return 2;
}
