#include <socketlib/platform/WinApp.h>

#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/os/TestSeams.h>

#include <atomic>

namespace {

std::atomic<socketlib::platform::MessageSinkForTesting> g_messageSink{nullptr};

}  // namespace

void socketlib::platform::SetMessageSinkForTesting(MessageSinkForTesting sink)
{
    g_messageSink.store(sink);
}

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
    // One load serves both the test and the call, so another thread clearing the sink in between
    // cannot cause a null call.
    if (socketlib::platform::MessageSinkForTesting sink = g_messageSink.load())
        sink(lpszText);
    else
        socketlib::platform::ShowMessage(lpszText);
    return IDOK;
}
