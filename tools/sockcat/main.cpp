// sockcat: watch and feed a link of the broadcasting system from the command line. It is
// also the library's first host program: each command is a small host of one endpoint kind.
// `sockcat --help` gives the interface; README.md beside this file describes it.

#include "Demo.h"
#include "McastHosts.h"
#include "MessageOutput.h"
#include "Options.h"
#include "Session.h"
#include "SignalWatcher.h"
#include "TcpHosts.h"

#include <csignal>
#include <cstdio>
#include <string>

namespace {

int RunCommand(sockcat::Session& session)
{
    const sockcat::Options& options = session.GetOptions();
    using namespace sockcat;
    switch (options.command) {
    case Command::Listen:
        return options.packet ? RunListen<PacketTcp>(session) : RunListen<FramedTcp>(session);
    case Command::Connect:
        return options.packet ? RunConnect<PacketTcp>(session) : RunConnect<FramedTcp>(session);
    case Command::Mcast:
        return options.packet ? RunMcast<PacketMcast>(session) : RunMcast<FramedMcast>(session);
    case Command::Demo:
        break;  // handled before a session exists
    }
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
    // A closed standard output (a pipe whose reader has gone) then fails the write, and the
    // run ends with the documented status instead of dying of the signal.
    std::signal(SIGPIPE, SIG_IGN);
    sockcat::MessageOutput output(options.quiet ? nullptr : stdout, options.saveDir);
    std::string error;
    if (!output.Prepare(error)) {
        std::fprintf(stderr, "sockcat: %s\n", error.c_str());
        return 1;
    }
    sockcat::Session session(options, output);
    sockcat::SignalWatcher signals([&session] { session.RequestStop(); });
    return RunCommand(session);
}
