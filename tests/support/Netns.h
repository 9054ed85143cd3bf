#pragma once

// The multicast cases send datagrams, so they run only inside a network namespace of
// their own (run_in_netns.sh makes one, with nothing in it but loopback), never in the
// machine's own; and some need tools (ip, nft, tc) that a machine may lack.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#  include <tools/common/LinuxHost.h>
#endif

#include <cstdlib>
#include <string>

namespace testing_support {

inline bool UnderCi()
{
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

}  // namespace testing_support

// Skips a case whose tools or rights are missing here, except under CI, where that fails.
#define REQUIRE_OR_SKIP(cond, why)                            \
  do {                                                        \
    if (!(cond)) {                                            \
      if (testing_support::UnderCi())                         \
        FAIL() << why << " (a skip is not allowed under CI)"; \
      GTEST_SKIP() << why;                                    \
    }                                                         \
  } while (0)

#if !defined(_WIN32)
// The check that the soak tool makes too: a network namespace that has no interface but
// loopback, as run_in_netns.sh makes it. A program that uses it links tools_common.
#  define REQUIRE_OWN_NAMESPACE()                                                      \
    REQUIRE_OR_SKIP(tools::InNetworkNamespaceOfItsOwn(),                               \
                    "needs a network namespace of its own with nothing but loopback: " \
                    "run it through ctest or tests/udp/run_in_netns.sh")
#endif
