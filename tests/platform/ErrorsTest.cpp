/*
 * Checks the error layer that gives system failures Winsock's codes: the translation of errno
 * values, and the last-error value that WSASetLastError stores and both WSAGetLastError and
 * GetLastError read. The translation is tested as a pure function, the stored value across two
 * threads.
 */
#include <socketlib/platform/Platform.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

using socketlib::platform::WinsockErrorFromErrno;

TEST(Errors, SystemErrorsMapToWinsockCodes)
{
    // Several errno values may share one code: EPIPE and ECONNRESET both give WSAECONNRESET,
    // EMFILE and ENFILE both WSAEMFILE. Zero stays zero, so success is not turned into an error.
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
}

TEST(Errors, LastErrorIsOnePerThreadValueSharedByBothReaders)
{
    WSASetLastError(WSAECONNRESET);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    EXPECT_EQ(GetLastError(), DWORD(WSAECONNRESET));

    // Starts at -1 so that the 0 expected below proves that the thread ran and began with no error
    // of its own.
    int seenByOther = -1;
    std::thread other([&seenByOther] {
        seenByOther = WSAGetLastError();
        WSASetLastError(WSAEWOULDBLOCK);
    });
    other.join();
    EXPECT_EQ(seenByOther, 0);
    // The other thread's WSAEWOULDBLOCK must not replace this thread's value.
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    WSASetLastError(0);
}

}  // namespace
