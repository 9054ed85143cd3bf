// Linked into a second copy of the library, made for the load test alone: before the
// library's own start-up runs at load, its Winsock step is made to fail, and the start-up
// messages go to standard error in place of message boxes. Nothing of this is in the
// library that hosts load.

#include <socketlib/platform/os/TestSeams.h>

#include <cstdio>

namespace {

void MessageToStandardError(const char* utf8Text)
{
    std::fprintf(stderr, "message: %s\n", utf8Text);
    std::fflush(stderr);
}

struct FailTheStartup {
    FailTheStartup()
    {
        socketlib::platform::SetMessageSinkForTesting(MessageToStandardError);
        socketlib::platform::SetStartupFaultForTesting(
            socketlib::platform::StartupFault::SocketLayer);
    }
};

// Built before every object of default priority in this library, the application object and
// its start-up among them.
__attribute__((init_priority(101))) FailTheStartup s_failTheStartup;

}  // namespace
