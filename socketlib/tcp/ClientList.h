#pragma once

// What the two listening sockets do alike with their list of accepted clients. Private to
// the library.

#include <socketlib/platform/PtrList.h>

namespace socketlib {
namespace detail {

// Deletes every listed client through its virtual destructor, head to tail, then empties
// the list.
template <class Client>
void DeleteClients(CPtrList& list)
{
    POSITION pos = list.GetHeadPosition();
    while (pos)
        delete static_cast<Client*>(list.GetNext(pos));
    list.RemoveAll();
}

// Sends to every listed client in order of acceptance, skipping null entries; the result
// is the last client's, 0 when none was sent to.
template <class Client, class Send>
int SendToEach(const CPtrList& list, Send send)
{
    int result = 0;
    POSITION pos = list.GetHeadPosition();
    while (pos) {
        if (auto* client = static_cast<Client*>(list.GetNext(pos)))
            result = send(*client);
    }
    return result;
}

}  // namespace detail
}  // namespace socketlib
