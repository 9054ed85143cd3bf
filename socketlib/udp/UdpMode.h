#pragma once

/// @file
/// How a multicast endpoint takes part in its group: the nMode argument of
/// CUdpSocket::Init and CUdpSocket2::Init.

constexpr int UDP_RECV_ONLY = 0;  ///< receives; no send buffer is set up
constexpr int UDP_SEND_ONLY = 1;  ///< sends; no receive thread
constexpr int UDP_SEND_RECV = 2;  ///< both; receives its own datagrams too
