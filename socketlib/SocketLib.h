#pragma once

// Everything a host program uses, in one include.
#include <socketlib/module/SocketLibApp.h>
#include <socketlib/platform/EventLoop.h>
#include <socketlib/platform/EventLoopThread.h>
#include <socketlib/platform/Win32.h>
#include <socketlib/tcp/ListenSocket.h>
#include <socketlib/tcp/ListenSocket2.h>
#include <socketlib/tcp/TcpSocket.h>
#include <socketlib/tcp/TcpSocket2.h>
#include <socketlib/udp/UdpSocket.h>
#include <socketlib/udp/UdpSocket2.h>
