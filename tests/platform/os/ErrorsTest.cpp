#include <socketlib/platform/os/Platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace {

TEST(Errors, SystemErrorsMapToWinsockCodes)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Winsock's errors are the system's own there: nothing is translated";
#else
    // Only a backend whose system errors are not Winsock's translates them.
    using socketlib::platform::WinsockErrorFromErrno;
    const struct {
        int errnoValue;
        int expected;
    } cases[] = {
        {0, 0},
        {EAGAIN, WSAEWOULDBLOCK},
        {EWOULDBLOCK, WSAEWOULDBLOCK},
        {EINTR, WSAEINTR},
        {EINPROGRESS, WSAEINPROGRESS},
        {EALREADY, WSAEALREADY},
        {EMSGSIZE, WSAEMSGSIZE},
        {ECONNREFUSED, WSAECONNREFUSED},
        {ECONNRESET, WSAECONNRESET},
        {EPIPE, WSAECONNRESET},
        {ECONNABORTED, WSAECONNABORTED},
        {EADDRINUSE, WSAEADDRINUSE},
        {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
        {EBADF, WSAENOTSOCK},
        {ENOTSOCK, WSAENOTSOCK},
        {EINVAL, WSAEINVAL},
        {EFAULT, WSAEFAULT},
        {EACCES, WSAEACCES},
        {ENOTCONN, WSAENOTCONN},
        {EISCONN, WSAEISCONN},
        {ESHUTDOWN, WSAESHUTDOWN},
        {ETIMEDOUT, WSAETIMEDOUT},
        {EHOSTUNREACH, WSAEHOSTUNREACH},
        {EHOSTDOWN, WSAEHOSTDOWN},
        {ENETUNREACH, WSAENETUNREACH},
        {ENETDOWN, WSAENETDOWN},
        {ENETRESET, WSAENETRESET},
        {EMFILE, WSAEMFILE},
        {ENFILE, WSAEMFILE},
        {ENOBUFS, WSAENOBUFS},
        {ENOMEM, WSAENOBUFS},
        {EAFNOSUPPORT, WSAEAFNOSUPPORT},
        {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
        {EOPNOTSUPP, WSAEOPNOTSUPP},
        {ENOPROTOOPT, WSAENOPROTOOPT},
        {EDESTADDRREQ, WSAEDESTADDRREQ},
        // A number without a closer Winsock code still reads as a failure.
        {EIO, WSAEINVAL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WinsockErrorFromErrno(c.errnoValue), c.expected) << "errno " << c.errnoValue;
#endif
}

TEST(Errors, LastErrorIsOnePerThreadValueSharedByBothReaders)
{
    // Each thread sets its own value while the other holds its own; nothing but the two sets
    // and the reads run between them (starting or joining a thread may set it on Windows).
    std::atomic<int> step{0};
    int seenByOther = -1;
    std::thread other([&] {
        WSASetLastError(WSAEWOULDBLOCK);
        step = 1;
        while (step != 2) {
        }
        seenByOther = WSAGetLastError();
    });
    while (step != 1) {
    }
    WSASetLastError(WSAECONNRESET);
    step = 2;
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    EXPECT_EQ(GetLastError(), DWORD(WSAECONNRESET));
    other.join();
    EXPECT_EQ(seenByOther, WSAEWOULDBLOCK);
    WSASetLastError(0);
}

}  // namespace
