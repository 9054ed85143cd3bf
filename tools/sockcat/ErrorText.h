#pragma once

// What a Winsock error code means, in words, for sockcat's messages. Pure code.

#include <string>

namespace sockcat {

// "address already in use (10048)": what happened, then the code; a code without words
// of its own is "error 12345".
std::string DescribeError(int wsaError);

}  // namespace sockcat
