#pragma once

// The multicast cases send datagrams, so they run only inside a network namespace of
// their own (run_in_netns.sh makes one, with nothing in it but loopback), never in the
// machine's own; and some need tools (ip, nft, tc) that a machine may lack.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace testing_support {

// True in a network namespace that has no interface but loopback, as run_in_netns.sh makes
// it.
inline bool InNamespaceOfItsOwn()
{
    std::ifstream dev("/proc/net/dev");
    std::string line;
    int interfaces = 0;
    bool onlyLoopback = true;
    for (int n = 0; std::getline(dev, line); ++n) {
        if (n < 2)
            continue;  // the two heading lines
        ++interfaces;
        const std::string name = line.substr(0, line.find(':'));
        onlyLoopback = onlyLoopback && name.substr(name.find_first_not_of(' ')) == "lo";
    }
    return interfaces == 1 && onlyLoopback;
}

inline bool UnderCi()
{
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

}  // namespace testing_support

// Skips a case whose tools or rights are missing here, except under CI, where that fails.
#define REQUIRE_OR_SKIP(cond, why)                                            \
    do {                                                                      \
        if (!(cond)) {                                                        \
            if (testing_support::UnderCi())                                        \
                FAIL() << why << " (a skip is not allowed under CI)";         \
            GTEST_SKIP() << why;                                              \
        }                                                                     \
    } while (0)

#define REQUIRE_OWN_NAMESPACE()                                                         \
    REQUIRE_OR_SKIP(testing_support::InNamespaceOfItsOwn(),                                  \
                    "needs a network namespace of its own with nothing but loopback: "  \
                    "run it through ctest or tests/udp/run_in_netns.sh")
