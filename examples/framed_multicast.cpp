// A framed multicast receiver and sender. Each message leaves as two datagrams, its 8-byte
// header and then the message, to every member of an IPv4 multicast group.
//
//   framed_multicast receive GROUP PORT COUNT   joins, prints COUNT messages, leaves
//   framed_multicast send GROUP PORT            sends three messages to the group
//
// Both use the loopback interface (127.0.0.1), so nothing leaves this machine; run them in
// a network namespace whose lo carries the multicast range (see the README). PORT 0 for
// the receiver takes a free port, which it prints.

#include "ExampleSupport.h"

#include <socketlib/SocketLib.h>

#include <cstdio>
#include <string>

namespace {

// A member that only receives. HandleData runs on the endpoint's own receive thread.
class Receiver : public CUdpSocket {
public:
    // The Close rule: a class that overrides a hook closes in its own destructor, so the
    // receive thread has ended before this part of the object goes.
    ~Receiver() override { Close(); }

    example::MessageCount m_received;  // raised on the receive thread

protected:
    // On the receive thread; pData is lent for this call only.
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        std::printf("type %u, %u bytes from %s: %.*s\n", unsigned(wDataType), unsigned(dwDataLen),
                    inet_ntoa(m_addrFrom.sin_addr), int(dwDataLen < 40 ? dwDataLen : 40),
                    reinterpret_cast<const char*>(pData));
        std::fflush(stdout);
        m_received.Add();
        return 1;
    }
};

int Receive(DWORD group, UINT port, int count)
{
    Receiver receiver;
    return example::ReceiveMessages(receiver, group, port, count);
}

int Send(DWORD group, UINT port)
{
    CUdpSocket sender;  // no hook overridden: the base destructor's Close is enough
    if (!sender.Init(port, group, UDP_SEND_ONLY, inet_addr("127.0.0.1"))) {
        std::fprintf(stderr, "cannot open: error %d\n", WSAGetLastError());
        return 1;
    }
    const std::string messages[] = {"hello", std::string(20000, 'x'), ""};
    WORD type = 1;
    for (const std::string& message : messages) {
        // The message bytes sent; 0 when not even the header went out. A message must fit
        // one datagram: at most UDP_MAX_DATAGRAM (65,507) bytes.
        const int sent = sender.SendData(DWORD(message.size()),
                                         reinterpret_cast<const BYTE*>(message.data()), type++);
        if (sent < int(message.size())) {
            std::fprintf(stderr, "send failed: error %d\n", WSAGetLastError());
            return 1;
        }
    }
    std::printf("sent 3 messages\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return example::MulticastMain(argc, argv, Receive, Send); }
