/*
 * Builds the text that sockcat prints for a Winsock error number: a switch supplies the words, and
 * the number is added in either case, so a code that the switch lacks can still be looked up.
 */
#include "ErrorText.h"

#include <socketlib/platform/Types.h>

namespace sockcat {

namespace {

const char* Words(int wsaError)
{
    switch (wsaError) {
    case WSAEACCES: return "permission denied";
    case WSAEMFILE: return "too many open files";
    case WSAEADDRINUSE: return "address already in use";
    case WSAEADDRNOTAVAIL: return "address not available on this machine";
    case WSAENETDOWN: return "network is down";
    case WSAENETUNREACH: return "network unreachable";
    case WSAECONNABORTED: return "connection aborted";
    case WSAECONNRESET: return "connection reset by the peer";
    case WSAENOBUFS: return "no buffer space";
    case WSAETIMEDOUT: return "timed out";
    case WSAECONNREFUSED: return "connection refused";
    case WSAEHOSTDOWN: return "host is down";
    case WSAEHOSTUNREACH: return "host unreachable";
    // A lookup that found no answer, or none in time: either way the name gave no address.
    case WSAHOST_NOT_FOUND:
    case WSATRY_AGAIN:
    case WSANO_RECOVERY: return "host not found";
    default: return nullptr;
    }
}

}  // namespace

std::string DescribeError(int wsaError)
{
    // Null means that the switch has no words for the code. It has to be tested before a
    // std::string is made from it, because building one from a null pointer is undefined.
    const char* words = Words(wsaError);
    const std::string code = std::to_string(wsaError);
    return words ? std::string(words) + " (" + code + ")" : "error " + code;
}

}  // namespace sockcat
