// sockcat connect: a framed or packet TCP client.

#include "Session.h"
#include "TcpHosts.h"

namespace sockcat {

int RunConnectCommand(Session* session)
{
    return session->GetOptions().packet ? RunConnect<tools::PacketTcp>(*session)
                                        : RunConnect<tools::FramedTcp>(*session);
}

}  // namespace sockcat
