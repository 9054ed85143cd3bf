#include "Demo.h"

#include "DemoHarness.h"

#include <tools/common/StatsLine.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace sockcat {

namespace {

// Every kind of endpoint built so far, family by family, in table order. A new family adds
// its list here.
std::vector<demo::Kind> AllKinds()
{
    std::vector<demo::Kind> kinds;
    for (auto* family : {&demo::TcpKinds, &demo::McastKinds}) {
        for (auto& kind : family())
            kinds.push_back(std::move(kind));
    }
    return kinds;
}

}  // namespace

int RunDemoCommand(Session* /*session*/) { return RunDemo(); }

int RunDemo()
{
    std::printf("%-28s %9s %12s %9s  %s\n", "kind", "messages", "bytes", "time", "result");
    std::fflush(stdout);
    bool allPassed = true;
    for (const demo::Kind& kind : AllKinds()) {
        bool stuck = false;
        demo::Outcome outcome = kind.run(stuck);
        // Nothing in the tour is lost on purpose, so no drop may be counted.
        if (outcome.passed && socketlib::DropsMoved(S_SOCKSTATS{}, outcome.stats)) {
            outcome.passed = false;
            outcome.failure = "a drop was counted";
        }
        allPassed = allPassed && outcome.passed;
        std::printf("%-28s %9" PRIu64 " %12" PRIu64 " %8.3fs  %s%s\n", kind.name, outcome.messages,
                    outcome.bytes, outcome.seconds,
                    outcome.passed ? "pass" : "FAIL: ", outcome.failure.c_str());
        std::printf("    counts: %s\n", tools::FormatCounts(outcome.stats).c_str());
        std::fflush(stdout);
        if (stuck) {
            // Its threads cannot be joined, and nothing after it can be trusted.
            std::fprintf(stderr, "sockcat: demo stopped: '%s' did not finish\n", kind.name);
            std::_Exit(1);
        }
    }
    std::printf("%s\n", allPassed ? "all checks passed" : "some checks FAILED");
    return allPassed ? 0 : 1;
}

}  // namespace sockcat
