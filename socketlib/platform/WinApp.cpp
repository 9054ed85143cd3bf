#include <socketlib/platform/WinApp.h>

#include <socketlib/platform/Platform.h>

CWinApp::CWinApp(LPCTSTR /*lpszAppName*/) {}

CWinApp::~CWinApp() = default;

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

BOOL AfxSocketInit(void* /*lpwsaData*/)
{
    return socketlib::platform::InitSocketSupport() ? TRUE : FALSE;
}

int AfxMessageBox(LPCTSTR lpszText, UINT /*nType*/, UINT /*nIDHelp*/)
{
    socketlib::platform::ShowMessage(lpszText);
    return IDOK;
}
