#include <socketlib/platform/Win32.h>

#include <gtest/gtest.h>

#include <atomic>

// Where the stand-ins for the Win32 calls differ from Windows, as their header says. These
// cases describe the stand-ins alone: on Windows the same calls behave as Windows does.

namespace {

constexpr DWORD kGenerousMs = 20000;

DWORD WINAPI WaitOnEvent(LPVOID pParam)
{
    return WaitForSingleObject(static_cast<HANDLE>(pParam), INFINITE);
}

TEST(Win32Thread, ARunningThreadCannotBeSuspendedFromOutside)
{
    HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE h = CreateThread(nullptr, 0, WaitOnEvent, gate, 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(SuspendThread(h), static_cast<DWORD>(-1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(WaitForSingleObject(h, 10), WAIT_TIMEOUT);
    SetEvent(gate);
    EXPECT_EQ(WaitForSingleObject(h, kGenerousMs), WAIT_OBJECT_0);
    CloseHandle(h);
    CloseHandle(gate);
}

struct WaitOnSelf {
    std::atomic<HANDLE> h{nullptr};
    std::atomic<DWORD> result{0};
    std::atomic<int> error{0};
};

DWORD WINAPI WaitForItself(LPVOID pParam)
{
    auto* self = static_cast<WaitOnSelf*>(pParam);
    self->result = WaitForSingleObject(self->h.load(), INFINITE);
    self->error = static_cast<int>(GetLastError());
    return 0;
}

TEST(Win32Thread, WaitingForItselfWithoutLimitFails)
{
    WaitOnSelf self;
    HANDLE h = CreateThread(nullptr, 0, WaitForItself, &self, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(h, nullptr);
    self.h = h;
    ResumeThread(h);
    ASSERT_EQ(WaitForSingleObject(h, kGenerousMs), WAIT_OBJECT_0);
    EXPECT_EQ(self.result.load(), WAIT_FAILED);
    EXPECT_EQ(self.error.load(), ERROR_INVALID_PARAMETER);
    CloseHandle(h);
}

TEST(Win32Event, NamedEventsAreNotSupported)
{
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "named"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

}  // namespace
