#pragma once

// The seams through which the tests drive the multicast endpoints' races. Internal to the
// library: not installed; exported only so that the test programs can reach them.

#include <socketlib/platform/Export.h>

#include <functional>

class CUdpSocket2;

namespace socketlib {

// Points at which a packet endpoint's send side calls its seam: the send thread found
// nothing to send and is about to wait; it is about to send the message handed over; a
// hand-over is about to wait for the slot.
enum class SendSeam { ThreadIdle, ThreadSending, HandOverWaiting };

// Sets the seam of one endpoint, before its send thread first runs. The seam is called
// without any lock held.
SOCKETLIB_API void SetSendSeamForTesting(CUdpSocket2& endpoint, std::function<void(SendSeam)> seam);

}  // namespace socketlib
