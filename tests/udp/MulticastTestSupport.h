#pragma once

// Helpers of the multicast tests, which run inside a network namespace of their own: plain
// sockets standing in for peers written from the wire formats alone (support/MulticastPeer.h),
// and recorders that wait on conditions with deadlines, under the suite's names.

#include "support/Bytes.h"
#include "support/MulticastPeer.h"
#include "support/Netns.h"
#include "support/Ports.h"
#include "support/Recorder.h"
#include "support/Wait.h"

namespace mcast_test {

using testing_support::Bytes;
using testing_support::Concat;
using testing_support::Datagram;
using testing_support::GetLE16;
using testing_support::GetLE32;
using testing_support::HeaderFreePattern;
using testing_support::Ip;
using testing_support::kDeadline;
using testing_support::kLoopback;
using testing_support::Message;
using testing_support::Pattern;
using testing_support::PlainPeer;
using testing_support::PutLE16;
using testing_support::PutLE32;
using testing_support::Recorder;
using testing_support::TestGroup;
using testing_support::UnderCi;
using testing_support::UnusedUdpPort;
#if defined(_WIN32)
using testing_support::close;
using testing_support::poll;
#endif

}  // namespace mcast_test
