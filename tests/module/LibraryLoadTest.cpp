// The library refuses to load when its start-up fails: the loader reports that the DLL's
// initialisation failed, after both start-up messages, in order. The refusing copy is the
// library's own objects with StartupFailsAtLoad.cpp added.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

TEST(LibraryLoad, AFailedStartUpRefusesTheLoadAfterBothMessages)
{
    testing::internal::CaptureStderr();
    const HMODULE refused = LoadLibraryA(STARTUP_FAILS_DLL);
    const DWORD error = GetLastError();
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    if (refused)
        FreeLibrary(refused);
    EXPECT_EQ(messages, "message: WinSock 2.2初始化错误。\n"
                        "message: Windows 通信端口初始化失败。\n");
}

}  // namespace
