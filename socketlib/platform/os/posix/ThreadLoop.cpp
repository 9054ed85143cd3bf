// Each thread's loop, ended with the thread by the C++ runtime.

#include <socketlib/platform/EventLoop.h>
#include <socketlib/platform/os/Platform.h>

#include <memory>

namespace socketlib {
namespace platform {

namespace {

thread_local std::unique_ptr<EventLoop> t_loop;

}  // namespace

EventLoop* ThreadLoop() { return t_loop.get(); }

void SetThreadLoop(EventLoop* loop) { t_loop.reset(loop); }

}  // namespace platform
}  // namespace socketlib
