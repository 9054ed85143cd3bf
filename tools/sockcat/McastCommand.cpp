// sockcat mcast: a framed or packet member of a multicast group.

#include "McastHosts.h"
#include "Session.h"

namespace sockcat {

int RunMcastCommand(Session* session)
{
    return session->GetOptions().packet ? RunMcast<PacketMcast>(*session)
                                        : RunMcast<FramedMcast>(*session);
}

}  // namespace sockcat
