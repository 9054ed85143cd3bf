// sockcat: watch and feed a link of the broadcasting system from the command line. It is
// also the library's first host program: each command is a small host of one endpoint kind.
// `sockcat --help` gives the interface; README.md beside this file describes it.

#include "Demo.h"
#include "MessageOutput.h"
#include "Options.h"
#include "Session.h"
#include "SignalWatcher.h"
#include "TcpHosts.h"

#include <cstdio>
#include <string>

namespace {

int RunCommand(sockcat::Session& session)
{
    const sockcat::Options& options = session.GetOptions();
    switch (options.command) {
    case sockcat::Command::Listen:
        return sockcat::RunListen<sockcat::FramedTcp>(session);
    case sockcat::Command::Connect:
        return sockcat::RunConnect<sockcat::FramedTcp>(session);
    case sockcat::Command::Mcast:
    case sockcat::Command::Demo:
        break;
    }
    std::fprintf(stderr, "sockcat: this command is not built yet\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const sockcat::ParsedArguments parsed = sockcat::ParseArguments(argc, argv);
    switch (parsed.outcome) {
    case sockcat::ParsedArguments::Outcome::Help:
        std::fputs(sockcat::UsageText(), stdout);
        return 0;
    case sockcat::ParsedArguments::Outcome::Error:
        std::fprintf(stderr, "sockcat: %s\n%s", parsed.error.c_str(), sockcat::UsageText());
        return 2;
    case sockcat::ParsedArguments::Outcome::Run:
        break;
    }
    const sockcat::Options& options = parsed.options;
    if (options.command == sockcat::Command::Demo)
        return sockcat::RunDemo();

    sockcat::SignalWatcher::BlockSignals();
    sockcat::MessageOutput output(stdout, options.saveDir);
    std::string error;
    if (!output.Prepare(error)) {
        std::fprintf(stderr, "sockcat: %s\n", error.c_str());
        return 1;
    }
    sockcat::Session session(options, output);
    sockcat::SignalWatcher signals([&session] { session.RequestStop(); });
    return RunCommand(session);
}
