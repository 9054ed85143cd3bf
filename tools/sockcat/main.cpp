// sockcat: watch and feed a link of the broadcasting system from the command line. It is
// also the library's first host program: each command is a small host of one endpoint kind.
// `sockcat --help` gives the interface; README.md beside this file describes it.

#include "CommandList.h"
#include "MessageOutput.h"
#include "Options.h"
#include "Session.h"

#include <tools/common/SignalWatcher.h>
#include <tools/common/StandardOutput.h>

#include <cstdio>
#include <optional>
#include <string>

namespace sockcat {
#define SOCKCAT_DECLARE_RUN(e, name, operands, options, opensEndpoint, run, usage) \
  int run(Session* session);
SOCKCAT_COMMANDS(SOCKCAT_DECLARE_RUN)
#undef SOCKCAT_DECLARE_RUN
}  // namespace sockcat

namespace {

// What runs each command, from its row.
struct Runner {
    sockcat::Command command;
    bool opensEndpoint;
    int (*run)(sockcat::Session* session);
};
#define SOCKCAT_RUNNER(e, name, operands, options, opensEndpoint, run, usage) \
  {sockcat::Command::e, opensEndpoint, &sockcat::run},
constexpr Runner kRunners[] = {SOCKCAT_COMMANDS(SOCKCAT_RUNNER)};
#undef SOCKCAT_RUNNER

const Runner& RunnerOf(sockcat::Command command)
{
    for (const Runner& r : kRunners)
        if (r.command == command)
            return r;
    return kRunners[0];
}

}  // namespace

int main(int argc, char** argv)
{
    // Lines end in a line feed alone everywhere (the usage and the version too), and a closed
    // standard output (a pipe whose reader has gone) fails the write, so the run ends with
    // the documented status.
    tools::PrepareStandardOutput();
    const sockcat::ParsedArguments parsed = sockcat::ParseArguments(argc, argv);
    switch (parsed.outcome) {
    case sockcat::ParsedArguments::Outcome::Help:
        std::fputs(sockcat::UsageText(), stdout);
        return 0;
    case sockcat::ParsedArguments::Outcome::Version:
        std::printf("%s\n", sockcat::VersionLine().c_str());
        return 0;
    case sockcat::ParsedArguments::Outcome::Error:
        // One line: the usage would bury it.
        std::fprintf(stderr, "sockcat: %s (try sockcat --help)\n", parsed.error.c_str());
        return 2;
    case sockcat::ParsedArguments::Outcome::Run: break;
    }
    const sockcat::Options& options = parsed.options;
    const Runner& runner = RunnerOf(options.command);
    if (!runner.opensEndpoint)
        return runner.run(nullptr);

    tools::SignalWatcher::BlockSignals();
    sockcat::MessageOutput output(options.quiet ? nullptr : stdout, options.saveDir, options.raw);
    std::string error;
    if (!output.Prepare(error)) {
        std::fprintf(stderr, "sockcat: %s\n", error.c_str());
        return 1;
    }
    sockcat::Session session(options, output);
    tools::SignalWatcher signals("sockcat", [&session] { session.RequestStop(); });
    // A reader of the output that goes (`sockcat listen 9000 | head -n1`) ends the run at
    // once, however quiet the link.
    std::optional<tools::OutputWatcher> outputWatcher;
    if (!options.quiet && options.Receives())
        outputWatcher.emplace([&session] { session.OutputClosed(); });
    return runner.run(&session);
}
