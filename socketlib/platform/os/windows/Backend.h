#pragma once

// What the files of the Windows backend share among themselves.

#include <socketlib/platform/Types.h>

namespace socketlib {
namespace platform {

// Forgets that the reader of s was stopped (StopDatagramReader). CloseSocket calls it before
// it releases the handle, which Windows may give to the next socket made. Any thread.
void ForgetStoppedReader(SOCKET s);

// What a thread of the library leaves behind it, released as the thread ends (the DLL's
// entry point): its slot (ThreadSlot, which holds its loop), and the event of its datagram
// reads. Calling thread only.
void EndThreadSlot();
void EndThreadReadEvent();

}  // namespace platform
}  // namespace socketlib
