#pragma once

/// @file
/// The library's application object, theApp.

#include <socketlib/platform/WinApp.h>

/// The library's one application object: built when the library is loaded, it starts the
/// socket layer and records the machine's IPv4 address before any host code runs, and
/// releases the socket layer when the library is unloaded. Its members are written during
/// start-up only and read from any thread afterwards.
class SOCKETLIB_API CSocketLibApp : public CWinApp {
public:
    /// Made once, as the library is loaded: `theApp`.
    CSocketLibApp();

    /// Start-up: starts the socket layer and records the local address; on failure shows
    /// its messages and returns FALSE, after which every endpoint refuses to open.
    BOOL InitInstance() override;
    /// Shutdown, as the library is unloaded: releases the socket layer. Returns 0.
    int ExitInstance() override;
    /// The dotted text of the first IPv4 address of this host's name, or an empty string.
    CString GetLocalIP();

    DWORD m_dwLocalIP;     ///< network byte order; the sender address of every packet
    CString m_strLocalIP;  ///< the same address as text; empty when none was found
};

/// The application object. Start-up has run by the time any host code runs.
extern SOCKETLIB_API CSocketLibApp theApp;
