#pragma once

// Where the roles of a run live. By default each role (a sender, a receiver, a server, a
// process of clients) is a process of its own: this program executed again with --role,
// handed its links and a pipe for its result, so that no two ends share a heap, a cache or
// a library's I/O threads. With inProcess they are threads of one child process instead,
// for profiling both ends in one place. Either way every run starts from a fresh process.
// Used from sockbench's main thread, while no run's threads exist.

#include "Peers.h"

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace sockbench {

// How a run's roles are placed: as processes (the default) or as threads of one process
// (inProcess), and, with splitCpus, each role's process bound to a share of its own of the
// processors sockbench may run on (the shares as even as the count allows, in the order of
// the roles), so that no two ends of a run take turns on one processor.
struct Placement {
    bool inProcess = false;
    bool splitCpus = false;
};

// What a role's process is told: the workload and peer (to find the role), how many roles
// the run has, and the parameters' fields.
struct RoleCall {
    std::string workload, peer;
    int roles = 2;
    std::vector<std::string> fields;
};

// Runs every role of a run: body(links) runs the role whose links are given, on the
// thread that calls it. Returns the parts combined (Combine).
RunResult RunRoles(const RoleCall& call, const Placement& placement,
                   const std::function<RunResult(RoleLinks&)>& body);

// The figures of a run from those of its roles: counts and processor times added (the
// whole-process times taken once when the roles share a process), the timed phase from the
// earliest begin to the latest end, role 0's peak memory and the largest of the others'.
RunResult Combine(const std::vector<RunResult>& parts, bool sharedProcess);

// The entry of a role's process, for main: true when argv asks for a role. dispatch runs
// the role; its result goes back to the parent, and the process ends with status 0.
bool RunRoleProcess(int argc, char** argv,
                    const std::function<RunResult(const RoleCall&, RoleLinks&)>& dispatch);

// Runs fn in a child process forked from this thread, and returns its result, with the
// child's peak resident memory above its size at the start.
RunResult RunInChild(const std::function<RunResult()>& fn);

template <class Params>
RunResult RunPeer(const std::string& workload, const Peer<Params>& peer, Params p,
                  const Placement& placement)
{
    RoleCall call{workload, peer.name, 1 + p.OtherRoles(), {}};
    p.Fields([&](auto v) { call.fields.push_back(std::to_string(v)); });
    return RunRoles(call, placement, [&](RoleLinks& links) {
        return (links.index == 0 ? peer.first : peer.other)(p, links);
    });
}

// In a role's process: the peer's role for these links, its parameters read back.
template <class Params>
RunResult RunRole(const Peer<Params>& peer, const RoleCall& call, RoleLinks& links)
{
    Params p{};
    std::size_t i = 0;
    p.Fields([&](auto& v) {
        v = static_cast<std::remove_reference_t<decltype(v)>>(
            std::stoll(i < call.fields.size() ? call.fields[i] : std::string("0")));
        ++i;
    });
    return (links.index == 0 ? peer.first : peer.other)(p, links);
}

}  // namespace sockbench
