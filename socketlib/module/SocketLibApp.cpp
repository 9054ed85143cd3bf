#include <socketlib/module/SocketLibApp.h>

#include <socketlib/platform/os/Platform.h>

namespace {

// The library's string resource 101 and the start-up literal, as shown to the user.
const char kPortInitFailed[] = "Windows 通信端口初始化失败。";
const char kWinSockInitFailed[] = "WinSock 2.2初始化错误。";

}  // namespace

CSocketLibApp::CSocketLibApp() : CWinApp(nullptr), m_dwLocalIP(0) {}

BOOL CSocketLibApp::InitInstance()
{
    if (!AfxSocketInit(nullptr)) {
        AfxMessageBox(kPortInitFailed, MB_OK, 101);
        return FALSE;
    }
    if (socketlib::platform::StartSocketLayer(0x0202) != 0) {
        AfxMessageBox(kWinSockInitFailed, MB_OK, 0);
        AfxMessageBox(kPortInitFailed, MB_OK, 101);
        return FALSE;
    }
    m_strLocalIP = GetLocalIP();
    m_dwLocalIP = socketlib::platform::TextToIPv4(m_strLocalIP);
    return TRUE;
}

int CSocketLibApp::ExitInstance()
{
    socketlib::platform::StopSocketLayer();
    return CWinApp::ExitInstance();
}

CString CSocketLibApp::GetLocalIP()
{
    std::string name;
    if (!socketlib::platform::GetHostName(name))
        return CString();
    DWORD ip = 0;
    if (!socketlib::platform::ResolveFirstIPv4(name, ip))
        return CString();
    return CString(socketlib::platform::IPv4ToText(ip));
}

CSocketLibApp theApp;

namespace {

// Ties start-up to the library's load and shutdown to its unload. Defined after theApp in
// this file, so theApp is built before start-up runs and destroyed after shutdown. A failed
// start-up leaves the socket layer stopped, and the platform's entry point refuses the load
// where it can.
struct LibraryLifetime {
    LibraryLifetime()
    {
        if (!theApp.InitInstance())
            theApp.ExitInstance();
        else
            started = true;
        socketlib::platform::SetLibraryStartupResult(started);
    }
    ~LibraryLifetime()
    {
        if (started)
            theApp.ExitInstance();
    }
    bool started = false;
};

LibraryLifetime s_lifetime;

}  // namespace
