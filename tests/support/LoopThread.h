#pragma once

// The library's loop thread, on which the tests run the sockets that live on a loop.

#include <socketlib/platform/EventLoopThread.h>

#include "support/Wait.h"

namespace testing_support {

using LoopThread = socketlib::EventLoopThread;

}  // namespace testing_support
