#pragma once

// What the Linux-only tools (the soak and the benchmarks) read of their process and ask of
// the system beyond the library: memory and descriptor figures, whether they run in a
// network namespace of their own, a receive buffer larger than the system's limit. Neither
// tool is built for Windows, so this part of the layer has no Windows source. Any thread.

#include <socketlib/platform/Types.h>

namespace tools {

// Resident memory now (VmRSS) and its high-water mark (VmHWM), in kB; -1 where the system
// does not say.
long ResidentKb();
long PeakResidentKb();
// Brings the high-water mark down to the resident memory now, so that a later
// PeakResidentKb covers only what came after. Does nothing where the system does not offer
// it.
void ResetPeakResident();
// Bytes of the C heap in use now (small blocks and mapped ones), as the allocator counts
// them: steadier than resident memory, which keeps freed pages for a while.
long long HeapInUse();
// Gives the heap's free memory back to the system, so that resident memory shows what is
// in use.
void ReturnFreeHeap();
// Descriptors the process has open now; -1 where the system does not say.
int OpenDescriptors();

// True in a network namespace whose only interface is loopback: datagrams sent there reach
// no other host.
bool InNetworkNamespaceOfItsOwn();

// Makes the receive buffer of s `bytes` large, above the system's limit for unprivileged
// programs when the process may do so (SO_RCVBUFFORCE). False when it may not.
bool ForceReceiveBuffer(SOCKET s, int bytes);

}  // namespace tools
