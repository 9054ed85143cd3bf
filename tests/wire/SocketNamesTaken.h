#pragma once

// Forced in front of every wire source and header by the no-socket build check. Each name
// below is one that a socket header declares (winsock2.h, sys/socket.h, netinet/in.h, and
// the library's Types.h through them or by itself); declared here first as something else,
// it makes any socket header that a wire file reaches fail to compile.
enum class SOCKET {};
enum class sockaddr {};
enum class sockaddr_in {};
enum class in_addr {};
