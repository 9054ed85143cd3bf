#pragma once

#include <socketlib/platform/CString.h>
#include <socketlib/platform/Types.h>

// A stand-in for the framework's application class: the start-up and shutdown hooks that
// the library's load and unload call. Belongs to the loading thread.
class SOCKETLIB_API CWinApp {
public:
    explicit CWinApp(LPCTSTR lpszAppName = nullptr);
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    virtual BOOL InitInstance();
    virtual int ExitInstance();
};

// The framework's socket support start-up; nonzero on success.
SOCKETLIB_API BOOL AfxSocketInit(void* lpwsaData = nullptr);
// Shows a message to the user (platform::ShowMessage: a message box on Windows, standard
// error elsewhere, in UTF-8). Returns IDOK.
#if !defined(_WIN32)
constexpr UINT MB_OK = 0;
constexpr int IDOK = 1;
#endif
SOCKETLIB_API int AfxMessageBox(LPCTSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);
