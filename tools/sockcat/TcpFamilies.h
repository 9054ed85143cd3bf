#pragma once

// The two TCP families as sockcat and its demo use them: the connection and listening
// classes of each, how a connection is opened, how a message is sent, and the longest
// message the family carries.

#include <socketlib/tcp/ListenSocket.h>
#include <socketlib/tcp/ListenSocket2.h>
#include <socketlib/tcp/TcpSocket.h>
#include <socketlib/tcp/TcpSocket2.h>
#include <socketlib/wire/FrameWriter.h>
#include <socketlib/wire/InfoPack.h>

#include <cstddef>

namespace sockcat {

// Framed TCP: CTcpSocket connections under a CListenSocket.
struct FramedTcp {
    using Connection = CTcpSocket;
    using Listener = CListenSocket;
    static constexpr std::size_t kMaxMessage = socketlib::FRAME_MAX_MESSAGE;
    static int Send(Connection& c, DWORD dwDataLen, const BYTE* pData, WORD wDataType)
    {
        return c.SendData(dwDataLen, pData, wDataType);
    }
    static bool Open(Connection& c, const char* host, UINT port)
    {
        return c.Init(port, nullptr, host) == 1;
    }
};

using socketlib::kAllNotifications;

// Packet TCP: CTcpSocket2 connections under a CListenSocket2. A message goes out with
// SendDataEx, which keeps its data type (SendData would send type 0).
struct PacketTcp {
    using Connection = CTcpSocket2;
    using Listener = CListenSocket2;
    static constexpr std::size_t kMaxMessage = PACK_MAX_MESSAGE;
    static int Send(Connection& c, DWORD dwDataLen, const BYTE* pData, WORD wDataType)
    {
        return c.SendDataEx(dwDataLen, pData, wDataType);
    }
    static bool Open(Connection& c, const char* host, UINT port)
    {
        return c.Create(0, SOCK_STREAM, kAllNotifications, nullptr) && c.Connect(host, port);
    }
};

}  // namespace sockcat
