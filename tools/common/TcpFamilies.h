#pragma once

// The two TCP families side by side, for code that drives both alike (sockcat and its demo,
// the soak, the benchmarks, and through tests/support the fault and TCP tests): the
// connection and listening classes of each, its name, the longest message it carries, how a
// connection is opened and how a message is sent. Header only.

#include <socketlib/tcp/ListenSocket.h>
#include <socketlib/tcp/ListenSocket2.h>
#include <socketlib/tcp/TcpSocket.h>
#include <socketlib/tcp/TcpSocket2.h>
#include <socketlib/wire/FrameWriter.h>
#include <socketlib/wire/InfoPack.h>

#include <cstddef>
#include <type_traits>

namespace tools {

// Framed TCP: CTcpSocket connections under a CListenSocket.
struct FramedTcp {
    using Connection = CTcpSocket;
    using Listener = CListenSocket;
    static constexpr const char* kName = "Framed";
    static constexpr std::size_t kMaxMessage = socketlib::FRAME_MAX_MESSAGE;
    static bool Open(Connection& c, const char* host, UINT port)
    {
        return c.Init(port, nullptr, host) == 1;
    }
    static int Send(Connection& c, DWORD dwDataLen, const BYTE* pData, WORD wDataType)
    {
        return c.SendData(dwDataLen, pData, wDataType);
    }
};

// Packet TCP: CTcpSocket2 connections under a CListenSocket2. A message goes out with
// SendDataEx, which keeps its data type (SendData would send type 0).
struct PacketTcp {
    using Connection = CTcpSocket2;
    using Listener = CListenSocket2;
    static constexpr const char* kName = "Packet";
    static constexpr std::size_t kMaxMessage = PACK_MAX_MESSAGE;
    static bool Open(Connection& c, const char* host, UINT port)
    {
        return c.Create(0, SOCK_STREAM, socketlib::kAllNotifications, nullptr) &&
               c.Connect(host, port);
    }
    static int Send(Connection& c, DWORD dwDataLen, const BYTE* pData, WORD wDataType)
    {
        return c.SendDataEx(dwDataLen, pData, wDataType);
    }
};

// The family of a connection class or of a class derived from one.
template <class Connection>
using TcpFamilyOf =
    std::conditional_t<std::is_base_of_v<CTcpSocket2, Connection>, PacketTcp, FramedTcp>;

}  // namespace tools
