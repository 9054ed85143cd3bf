// sockcat listen: a framed or packet TCP server.

#include "Session.h"
#include "TcpHosts.h"

namespace sockcat {

int RunListenCommand(Session* session)
{
    return session->GetOptions().packet ? RunListen<tools::PacketTcp>(*session)
                                        : RunListen<tools::FramedTcp>(*session);
}

}  // namespace sockcat
