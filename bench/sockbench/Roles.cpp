/*
 * Starts the roles of a benchmark run in fresh processes, connects them with pipes and merges
 * their figures into one result. RunRoles either executes this program once per role, with
 * RunRoleProcess as the entry at the far end, or forks one child through RunInChild and gives each
 * role a thread in it. In both cases a result travels as raw bytes through a pipe whose end of
 * file marks its end, so the parent must close its own write end before it reads. Combine then
 * folds the parts together, and a child that fails shows up as text in the result's error.
 */
#include "Roles.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <thread>

namespace sockbench {

namespace {

// Every figure of a result, in a fixed order, for the way back from a role's process.
template <class R, class F>
void ForEachFigure(R& r, F&& f)
{
    // WriteResult and ReadResult both walk this list, so they agree on order and sizes because
    // both ends run the same program. A figure left out here keeps its default in the parent. The
    // error text is not listed: its length varies, so it travels last.
    f(r.seconds), f(r.beginNs), f(r.endNs), f(r.messages), f(r.bytes), f(r.txCpuNs);
    f(r.rxCpuNs), f(r.procCpuNs), f(r.p50), f(r.p99), f(r.p999), f(r.maxNs), f(r.stalls);
    f(r.offered), f(r.whole), f(r.partial), f(r.offeredSeconds), f(r.offeredBytes);
    f(r.peakRssBytes), f(r.otherPeakRssBytes), f(r.connections), f(r.acceptNs);
    f(r.acceptCpuNs), f(r.listenOverflows), f(r.healthy), f(r.minClientMessages);
    f(r.queueDropped), f(r.peakGrowthBytes);
    f(r.idleHeapBytes), f(r.idleRssBytes), f(r.txUserNs);
}

void WriteResult(int fd, const RunResult& r)
{
    std::string out;
    ForEachFigure(r,
                  [&](const auto& v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); });
    out += r.error;
    // A pipe may take only part of the bytes, so the loop goes on from where the last write
    // stopped. On failure the process ends with status 3, which Reap reports in the parent.
    for (std::size_t done = 0; done < out.size();) {
        const ssize_t n = write(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(3);
        done += std::size_t(n);
    }
}

// Reads a result to the end of its pipe; false when it is not whole.
bool ReadResult(int fd, RunResult& r)
{
    std::string in;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            in.append(buf, std::size_t(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    std::size_t pos = 0;
    bool whole = true;
    ForEachFigure(r, [&](auto& v) {
        // The return leaves only the lambda: the later figures are still visited, but whole stays
        // false. Figures copied before the shortage keep their values.
        if (in.size() - pos < sizeof v) {
            whole = false;
            return;
        }
        std::memcpy(&v, in.data() + pos, sizeof v);
        pos += sizeof v;
    });
    // What remains after the last figure is the error text; it needs no length, as the end of the
    // pipe ends it.
    if (whole)
        r.error = in.substr(pos);
    return whole;
}

// The exit status of a child, "" when it ended well.
std::string Reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    // This is the raw wait status, not the exit code: an exit with 3 reads "status 768" (3 * 256),
    // a death by SIGALRM "status 14".
    return "status " + std::to_string(status);
}

// A child that hangs ends by its alarm, which outlives exec.
void ArmChildDeadline()
{
    // A fork clears pending alarms, so each child has to call this itself. The 30 seconds come on
    // top of RunDeadline, so a wait bounded by that deadline gives up before the alarm strikes.
    alarm(unsigned(std::chrono::duration_cast<std::chrono::seconds>(RunDeadline()).count()) + 30);
}

// The pipes of a run's links: for each role i > 0, one pipe from role 0 to it and one back.
struct LinkPipes {
    explicit LinkPipes(int roles) : down(std::size_t(roles)), up(std::size_t(roles))
    {
        // Entry 0 of both vectors stays {0, 0}, as role 0 has no link to itself. Every loop over
        // the pipes starts at 1; starting at 0 would make CloseAll close standard input.
        for (int i = 1; i < roles; ++i)
            if (pipe2(down[std::size_t(i)].data(), O_CLOEXEC) != 0 ||
                pipe2(up[std::size_t(i)].data(), O_CLOEXEC) != 0)
                Abandon("no pipes for a run's links");
    }
    // The descriptors of role index: pairs of (read, write).
    std::vector<int> Of(int index) const
    {
        // With three roles, role 0 gets {up[1] read, down[1] write, up[2] read, down[2] write},
        // and role 2 gets {down[2] read, up[2] write}. LinksFrom relies on this pairing, and on
        // role 0 its link i leads to role i + 1.
        std::vector<int> fds;
        if (index == 0) {
            for (std::size_t i = 1; i < down.size(); ++i)
                fds.insert(fds.end(), {up[i][0], down[i][1]});
        } else {
            fds = {down[std::size_t(index)][0], up[std::size_t(index)][1]};
        }
        return fds;
    }
    void CloseAll()
    {
        for (std::size_t i = 1; i < down.size(); ++i)
            for (int fd : {down[i][0], down[i][1], up[i][0], up[i][1]})
                close(fd);
    }
    std::vector<std::array<int, 2>> down, up;
};

RoleLinks LinksFrom(int index, int roles, const std::vector<int>& fds)
{
    RoleLinks links;
    links.index = index;
    links.roles = roles;
    for (std::size_t i = 0; i + 1 < fds.size(); i += 2)
        links.links.emplace_back(fds[i], fds[i + 1]);
    return links;
}

std::string SelfPath()
{
    char self[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        Abandon("the program's own path could not be read");
    return std::string(self, std::size_t(n));
}

// The processors of each role with splitCpus: the ones this process may run on, cut into
// one run of neighbours per role, as even as the count allows; where there are fewer
// processors than roles, they are dealt out in turn. Empty without splitCpus.
std::vector<cpu_set_t> CpuShares(int roles, bool splitCpus)
{
    if (!splitCpus)
        return {};
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        Abandon("the processors sockbench may run on could not be read");
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed))
            cpus.push_back(c);
    std::vector<cpu_set_t> shares(static_cast<std::size_t>(roles));
    for (auto& share : shares)
        CPU_ZERO(&share);
    const std::size_t n = cpus.size();
    const std::size_t r = std::size_t(roles);
    // With 8 processors and 3 roles, i * 3 / 8 gives 0 0 0 1 1 1 2 2: neighbours stay together and
    // the shares differ by at most one. With 2 processors and 3 roles, roles 0 and 2 share the
    // first.
    if (n >= r)
        for (std::size_t i = 0; i < n; ++i)
            CPU_SET(cpus[i], &shares[i * r / n]);
    else
        for (std::size_t i = 0; i < r; ++i)
            CPU_SET(cpus[i % n], &shares[i]);
    return shares;
}

// Binds the calling thread (and what it starts or executes) to role index's share.
void BindToShare(const std::vector<cpu_set_t>& shares, int index)
{
    if (!shares.empty() &&
        sched_setaffinity(0, sizeof(cpu_set_t), &shares[std::size_t(index)]) != 0)
        Abandon("a role could not be bound to its processors");
}

RunResult RunAsProcesses(const RoleCall& call, bool splitCpus)
{
    const std::string self = SelfPath();
    const std::vector<cpu_set_t> shares = CpuShares(call.roles, splitCpus);
    LinkPipes pipes(call.roles);
    std::vector<pid_t> pids;
    std::vector<int> results;
    // Every role is started before any result is read, since the roles wait for each other over
    // their links.
    for (int index = 0; index < call.roles; ++index) {
        int res[2];
        if (pipe2(res, O_CLOEXEC) != 0)
            Abandon("no pipe for a role's result");
        const std::vector<int> fds = pipes.Of(index);
        // RunRoleProcess reads these by position: the descriptor count is argv[7], the descriptors
        // start at argv[8] and the parameter fields follow. For role 0 of three there are four
        // descriptors, so its fields start at argv[12].
        std::vector<std::string> args{self,
                                      "--role",
                                      call.workload,
                                      call.peer,
                                      std::to_string(index),
                                      std::to_string(call.roles),
                                      std::to_string(res[1]),
                                      std::to_string(fds.size())};
        for (int fd : fds)
            args.push_back(std::to_string(fd));
        args.insert(args.end(), call.fields.begin(), call.fields.end());
        const pid_t pid = fork();
        if (pid < 0)
            Abandon("a role's process could not be made");
        if (pid == 0) {
            // The pipes are made close-on-exec, and the flag is cleared only in this child and
            // only for its own ends. Otherwise a role would hold its siblings' ends too, and the
            // death of one would no longer end the others' waits.
            for (int fd : fds)
                fcntl(fd, F_SETFD, 0);
            fcntl(res[1], F_SETFD, 0);
            BindToShare(shares, index);
            ArmChildDeadline();
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(self.c_str(), argv.data());
            // Reached only when execv fails.
            _exit(127);
        }
        // While the parent held this write end, ReadResult would never see the end of the pipe.
        close(res[1]);
        pids.push_back(pid);
        results.push_back(res[0]);
    }
    // The roles hold the only ends of their links now: one that dies ends the others' waits.
    pipes.CloseAll();
    std::vector<RunResult> parts(std::size_t(call.roles));
    std::string errors;
    for (int index = 0; index < call.roles; ++index) {
        // The result is read before the child is reaped: a child blocked on a full pipe could not
        // exit, and waiting for it first would hang. Roles that finish early simply wait their
        // turn.
        const bool whole = ReadResult(results[std::size_t(index)], parts[std::size_t(index)]);
        close(results[std::size_t(index)]);
        const std::string status = Reap(pids[std::size_t(index)]);
        if (!whole || !status.empty())
            errors += "role " + std::to_string(index) + " ended without a result (" +
                      (status.empty() ? "short result" : status) + "); ";
    }
    RunResult r = Combine(parts, false);
    // The parts are combined even when a role failed, so the figures may be incomplete whenever
    // error is set.
    if (!errors.empty())
        r.error = errors + r.error;
    return r;
}

RunResult RunAsThreads(const RoleCall& call, bool splitCpus,
                       const std::function<RunResult(RoleLinks&)>& body)
{
    return RunInChild([&] {
        // The shares are worked out before any thread is bound, because binding narrows the set
        // that sched_getaffinity returns.
        const std::vector<cpu_set_t> shares = CpuShares(call.roles, splitCpus);
        LinkPipes pipes(call.roles);
        std::vector<RunResult> parts(std::size_t(call.roles));
        std::vector<std::thread> threads;
        for (int index = 1; index < call.roles; ++index)
            threads.emplace_back([&, index] {
                BindToShare(shares, index);
                RoleLinks links = LinksFrom(index, call.roles, pipes.Of(index));
                // Each thread writes only its own element, and Combine reads them after the joins,
                // so no lock is needed.
                parts[std::size_t(index)] = body(links);
            });
        {
            BindToShare(shares, 0);
            RoleLinks links = LinksFrom(0, call.roles, pipes.Of(0));
            parts[0] = body(links);
        }
        for (auto& t : threads)
            t.join();
        return Combine(parts, true);
    });
}

}  // namespace

RunResult RunRoles(const RoleCall& call, const Placement& placement,
                   const std::function<RunResult(RoleLinks&)>& body)
{
    // body is used only for threads. A role's own process finds its code through dispatch, from
    // the workload, peer and fields in call, so these must describe the same run as body.
    return placement.inProcess ? RunAsThreads(call, placement.splitCpus, body)
                               : RunAsProcesses(call, placement.splitCpus);
}

RunResult Combine(const std::vector<RunResult>& parts, bool sharedProcess)
{
    RunResult r;
    std::uint64_t begin = ~0ull, end = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const RunResult& p = parts[i];
        r.messages += p.messages;
        r.bytes += p.bytes;
        r.txCpuNs += p.txCpuNs;
        r.rxCpuNs += p.rxCpuNs;
        // Roles that are threads of one process each report that process's time, so adding them
        // would count it more than once.
        r.procCpuNs =
            sharedProcess ? std::max(r.procCpuNs, p.procCpuNs) : r.procCpuNs + p.procCpuNs;
        if (p.beginNs)
            begin = std::min(begin, p.beginNs);
        end = std::max(end, p.endNs);
        r.seconds = std::max(r.seconds, p.seconds);
        // The percentiles are the worst of any role's, not those of the merged samples: roles with
        // a p99 of 200 and 300 ns give 300.
        r.p50 = std::max(r.p50, p.p50);
        r.p99 = std::max(r.p99, p.p99);
        r.p999 = std::max(r.p999, p.p999);
        r.maxNs = std::max(r.maxNs, p.maxNs);
        r.stalls += p.stalls;
        r.offered += p.offered;
        r.whole += p.whole;
        r.partial += p.partial;
        r.offeredSeconds = std::max(r.offeredSeconds, p.offeredSeconds);
        r.offeredBytes += p.offeredBytes;
        r.connections += p.connections;
        r.acceptNs = std::max(r.acceptNs, p.acceptNs);
        r.acceptCpuNs += p.acceptCpuNs;
        r.txUserNs += p.txUserNs;
        r.listenOverflows += p.listenOverflows;
        // The minimum is updated before healthy is added, so healthy == 0 marks the first part
        // that has healthy clients and the starting value never enters the minimum. Parts with
        // minima of 500 and 400 give 500, then 400.
        if (p.healthy > 0)
            r.minClientMessages = r.healthy == 0
                                      ? p.minClientMessages
                                      : std::min(r.minClientMessages, p.minClientMessages);
        r.healthy += p.healthy;
        r.queueDropped += p.queueDropped;
        r.peakGrowthBytes = std::max(r.peakGrowthBytes, p.peakGrowthBytes);
        r.idleHeapBytes += p.idleHeapBytes;
        r.idleRssBytes += p.idleRssBytes;
        if (i == 0)
            r.peakRssBytes = p.peakRssBytes;
        else
            r.otherPeakRssBytes = std::max(r.otherPeakRssBytes, p.peakRssBytes);
        if (!p.error.empty())
            r.error += (r.error.empty() ? "" : "; ") + p.error;
    }
    // A begin of 1.0e9 ns in one role and an end of 3.5e9 ns in another give 2.5 seconds, whatever
    // each role measured alone. Without a usable pair, the longest single role's seconds stand.
    if (end > 0 && begin != ~0ull && end > begin) {
        r.beginNs = begin;
        r.endNs = end;
        r.seconds = double(end - begin) * 1e-9;
    }
    return r;
}

bool RunRoleProcess(int argc, char** argv,
                    const std::function<RunResult(const RoleCall&, RoleLinks&)>& dispatch)
{
    if (argc < 9 || std::strcmp(argv[1], "--role") != 0)
        return false;
    RoleCall call;
    call.workload = argv[2];
    call.peer = argv[3];
    const int index = std::atoi(argv[4]);
    call.roles = std::atoi(argv[5]);
    const int resultFd = std::atoi(argv[6]);
    const int nfds = std::atoi(argv[7]);
    if (nfds < 0 || 8 + nfds > argc)
        Abandon("a role's arguments are short");
    std::vector<int> fds;
    for (int i = 0; i < nfds; ++i)
        fds.push_back(std::atoi(argv[8 + i]));
    for (int i = 8 + nfds; i < argc; ++i)
        call.fields.push_back(argv[i]);
    // The flag was cleared to get through exec; setting it again keeps these ends out of any
    // program the role itself executes, which could otherwise hold the pipes open.
    fcntl(resultFd, F_SETFD, FD_CLOEXEC);
    for (int fd : fds)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    PeakRss rss;
    rss.Start();
    RunResult r;
    {
        RoleLinks links = LinksFrom(index, call.roles, fds);
        r = dispatch(call, links);
    }
    r.peakRssBytes = rss.StopBytes();
    WriteResult(resultFd, r);
    close(resultFd);
    return true;
}

RunResult RunInChild(const std::function<RunResult()>& fn)
{
    RunResult r;
    int fds[2];
    // Failures to make the pipe or the process come back in error here, whereas RunAsProcesses
    // abandons the run.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        r.error = "no pipe for the run's process";
        return r;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        r.error = "the run's process could not be made";
        return r;
    }
    if (pid == 0) {
        close(fds[0]);
        ArmChildDeadline();
        PeakRss rss;
        rss.Start();
        RunResult mine = fn();
        // This replaces role 0's value from Combine when the roles are threads: memory is measured
        // for the process as a whole.
        mine.peakRssBytes = rss.StopBytes();
        WriteResult(fds[1], mine);
        // _exit skips the exit handlers and stdio buffers copied from the parent, so nothing
        // buffered there is written twice.
        _exit(0);
    }
    close(fds[1]);
    const bool whole = ReadResult(fds[0], r);
    close(fds[0]);
    const std::string status = Reap(pid);
    if (!whole || !status.empty())
        r.error = "the run's process ended without a result (" +
                  (status.empty() ? std::string("short result") : status) + ")";
    return r;
}

}  // namespace sockbench
