#pragma once

/// @file
/// Everything a host program uses, in one include: the endpoint classes, the wire records
/// and their constants, and the Winsock and Win32 vocabulary that they are written in.
#include <socketlib/Version.h>
#include <socketlib/module/SocketLibApp.h>
#include <socketlib/platform/EventLoop.h>
#include <socketlib/platform/EventLoopThread.h>
#include <socketlib/platform/Interlocked.h>
#include <socketlib/platform/Win32.h>
#include <socketlib/platform/Winsock.h>
#include <socketlib/tcp/ListenSocket.h>
#include <socketlib/tcp/ListenSocket2.h>
#include <socketlib/tcp/TcpSocket.h>
#include <socketlib/tcp/TcpSocket2.h>
#include <socketlib/udp/UdpMode.h>
#include <socketlib/udp/UdpSocket.h>
#include <socketlib/udp/UdpSocket2.h>
#include <socketlib/wire/DataHead.h>
#include <socketlib/wire/InfoPack.h>
