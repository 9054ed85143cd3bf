#pragma once

/// @file
/// CWinApp, the application class, and the framework's start-up calls.

#include <socketlib/platform/CString.h>
#include <socketlib/platform/Types.h>

/// A stand-in for the framework's application class: the start-up and shutdown hooks that
/// the library's load and unload call. Belongs to the loading thread.
class SOCKETLIB_API CWinApp {
public:
    /// The application object; lpszAppName is accepted and not used.
    explicit CWinApp(LPCTSTR lpszAppName = nullptr);
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    /// Start-up, as the library is loaded. Nonzero on success; the base returns TRUE.
    virtual BOOL InitInstance();
    /// Shutdown, as the library is unloaded; returns the exit code, 0 in the base.
    virtual int ExitInstance();
};

/// The framework's socket support start-up; nonzero on success.
SOCKETLIB_API BOOL AfxSocketInit(void* lpwsaData = nullptr);
#if !defined(_WIN32)
constexpr UINT MB_OK = 0;  ///< AfxMessageBox's style: one OK button.
constexpr int IDOK = 1;    ///< AfxMessageBox's result: OK.
#endif
/// Shows a message to the user (a message box on Windows, standard error elsewhere, in
/// UTF-8). Returns IDOK.
SOCKETLIB_API int AfxMessageBox(LPCTSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);
