#pragma once

/// @file
/// The limits that a listening socket gives its clients. Internal to the library; installed
/// because the listeners hold it.

#include <socketlib/platform/PtrList.h>
#include <socketlib/platform/Types.h>

namespace socketlib {
namespace detail {

/// What SetClientLimits set: once set, every client listed then and every client accepted
/// after gets it, the client's own setters still free to change it later. Belongs to the
/// listener's thread.
struct ClientLimits {
    DWORD dwSendQueueBytes = 0;    ///< each client's SetSendQueue
    DWORD dwSendTimeoutMs = 0;     ///< each client's SetSendTimeout
    DWORD dwReceiveTimeoutMs = 0;  ///< each client's SetReceiveTimeout
    bool bSet = false;             ///< SetClientLimits has been called: the limits apply

    /// Gives one client the limits, once they are set.
    template <class Client>
    void ApplyTo(Client& client) const
    {
        if (!bSet)
            return;
        client.SetSendQueue(dwSendQueueBytes);
        client.SetSendTimeout(dwSendTimeoutMs);
        client.SetReceiveTimeout(dwReceiveTimeoutMs);
    }
    /// Gives every client of a listener's list the limits (null entries skipped).
    template <class Client>
    void ApplyToEach(const CPtrList& list) const
    {
        POSITION pos = list.GetHeadPosition();
        while (pos) {
            if (auto* client = static_cast<Client*>(list.GetNext(pos)))
                ApplyTo(*client);
        }
    }
};

}  // namespace detail
}  // namespace socketlib
