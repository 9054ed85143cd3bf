#pragma once

/// @file
/// The part of the Win32 thread and synchronisation interface that the multicast endpoints
/// and their hosts use: threads created suspended and resumed, a thread suspending itself,
/// waits with time-outs on threads and events, events, critical sections and Sleep. On
/// Windows the system headers declare all of it; elsewhere the same names are declared here
/// with the same meaning, so host code written against them compiles unchanged.
///
/// What differs from Windows, all of it outside what the endpoints rely on:
/// - SuspendThread works on the calling thread itself, and on a thread that is suspended
///   already (it raises the count); a running thread cannot be stopped from outside, and
///   asking for that fails with ERROR_NOT_SUPPORTED.
/// - Events have no names; CreateEventA with a name fails with ERROR_NOT_SUPPORTED.
/// - Security attributes and the stack size of CreateThread are ignored.
///
/// Handles are reference counted as Windows counts them: a thread runs on after CloseHandle
/// of its handle, and an object lives until its last handle is closed and, for a thread,
/// until it has ended. Every call may be made from any thread.

#include <socketlib/platform/Interlocked.h>
#include <socketlib/platform/Types.h>

#if !defined(_WIN32)

#  include <cstddef>

/// The calling convention of thread procedures; the default one here.
#  define WINAPI

typedef void* LPVOID;        ///< An untyped pointer.
typedef DWORD* LPDWORD;      ///< A pointer to a DWORD.
typedef std::size_t SIZE_T;  ///< A size in bytes.
typedef const char* LPCSTR;  ///< 8-bit text, zero-terminated.
typedef HANDLE WSAEVENT;     ///< A Winsock event: an event handle.

/// The security attributes of CreateThread and CreateEventA, accepted and not used.
struct SECURITY_ATTRIBUTES {
    DWORD nLength;                ///< The size of the structure.
    LPVOID lpSecurityDescriptor;  ///< Not used.
    BOOL bInheritHandle;          ///< Not used.
};
/// A pointer to SECURITY_ATTRIBUTES.
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

/// A thread procedure: runs on the new thread with CreateThread's lpParameter; what it
/// returns is the thread's exit code.
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);

/// A recursive lock, as on Windows: the owning thread may enter it again, and leaves it as
/// often as it entered. The storage is opaque; only the functions below touch it.
struct CRITICAL_SECTION {
    alignas(16) unsigned char opaque[64];  ///< The lock; for the calls below only.
};
/// A pointer to a CRITICAL_SECTION.
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

constexpr DWORD INFINITE = 0xFFFFFFFF;          ///< A wait without a time limit.
constexpr DWORD WAIT_OBJECT_0 = 0;              ///< The wait ended: the object is signalled.
constexpr DWORD WAIT_TIMEOUT = 258;             ///< The wait's time ran out first.
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;       ///< The wait failed (a bad handle).
constexpr DWORD CREATE_SUSPENDED = 0x00000004;  ///< CreateThread: wait for ResumeThread.
constexpr DWORD STILL_ACTIVE = 259;             ///< GetExitCodeThread: the thread runs.
constexpr int ERROR_INVALID_HANDLE = 6;         ///< Not a handle, or a closed one.
constexpr int ERROR_NOT_SUPPORTED = 50;         ///< Not supported here (see above).
constexpr int ERROR_INVALID_PARAMETER = 87;     ///< An argument is not valid.
/// No event: what WSACreateEvent returns when it fails.
#  define WSA_INVALID_EVENT (static_cast<WSAEVENT>(nullptr))

extern "C" {

// ---- Threads ------------------------------------------------------------------------------

/// Starts a thread that runs lpStartAddress(lpParameter); with CREATE_SUSPENDED it waits,
/// before running any of it, until ResumeThread. The identifier goes to *lpThreadId when that
/// is not null. Null on failure.
SOCKETLIB_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                  LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                  DWORD dwCreationFlags, LPDWORD lpThreadId);
/// Lowers the thread's suspend count by one; at 0 the thread runs. Returns the count as it
/// was (0: the thread was not suspended, and nothing changes), or (DWORD)-1 on failure.
/// Does not block.
SOCKETLIB_API DWORD ResumeThread(HANDLE hThread);
/// Raises the thread's suspend count by one and returns the count as it was, or (DWORD)-1.
/// A thread that suspends itself blocks here until its count is back to 0.
SOCKETLIB_API DWORD SuspendThread(HANDLE hThread);
/// The thread's exit code, or STILL_ACTIVE while it runs. FALSE for a bad handle.
SOCKETLIB_API BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
/// A number that identifies the calling thread among the live threads of the process; never 0.
SOCKETLIB_API DWORD GetCurrentThreadId();

// ---- Events -------------------------------------------------------------------------------

/// A manual-reset event stays signalled until ResetEvent; an auto-reset event releases one
/// waiter and resets itself. lpEventAttributes is ignored; lpName must be null.
SOCKETLIB_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                  BOOL bInitialState, LPCSTR lpName);
/// Signals the event. FALSE for a bad handle.
SOCKETLIB_API BOOL SetEvent(HANDLE hEvent);
/// Makes the event not signalled. FALSE for a bad handle.
SOCKETLIB_API BOOL ResetEvent(HANDLE hEvent);

/// A Winsock event object: a manual-reset event, created not signalled;
/// WSA_INVALID_EVENT on failure.
SOCKETLIB_API WSAEVENT WSACreateEvent();
/// Releases a Winsock event, as CloseHandle does.
SOCKETLIB_API BOOL WSACloseEvent(WSAEVENT hEvent);
/// Signals a Winsock event, as SetEvent does.
SOCKETLIB_API BOOL WSASetEvent(WSAEVENT hEvent);
/// Makes a Winsock event not signalled, as ResetEvent does.
SOCKETLIB_API BOOL WSAResetEvent(WSAEVENT hEvent);

// ---- Handles and waits --------------------------------------------------------------------

/// Blocks until the object is signalled (a thread: it has ended; an event: it is set) or
/// dwMilliseconds have passed (INFINITE: no limit; 0: only looks). WAIT_OBJECT_0,
/// WAIT_TIMEOUT, or WAIT_FAILED for a bad handle. A thread that waits for its own end without
/// a time limit fails at once (ERROR_INVALID_PARAMETER) rather than hanging for ever.
SOCKETLIB_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
/// Releases the handle. FALSE for a bad handle.
SOCKETLIB_API BOOL CloseHandle(HANDLE hObject);

// ---- Critical sections --------------------------------------------------------------------

/// Makes the lock ready for use.
SOCKETLIB_API void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
/// Takes the lock, waiting while another thread holds it; the holder may take it again.
SOCKETLIB_API void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
/// Gives back one Enter of the lock by the calling thread, which holds it.
SOCKETLIB_API void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
/// Releases the lock, which no thread holds.
SOCKETLIB_API void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---- Time and errors ----------------------------------------------------------------------

/// Blocks the calling thread for dwMilliseconds; 0 gives up the rest of its time slice.
SOCKETLIB_API void Sleep(DWORD dwMilliseconds);
/// Sets the calling thread's last error (the value that GetLastError and WSAGetLastError read).
SOCKETLIB_API void SetLastError(DWORD dwErrCode);

}  // extern "C"

#endif  // !_WIN32
