#pragma once

// Whether the tests run under Wine rather than on Windows itself. A case accepts a way in
// which Wine differs from Windows only when it finds itself under Wine: never on Windows,
// never elsewhere.

#if defined(_WIN32)
#  include <windows.h>
#endif

namespace testing_support {

// True when Wine's own ntdll is loaded: it alone has wine_get_version.
inline bool UnderWine()
{
#if defined(_WIN32)
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace testing_support
