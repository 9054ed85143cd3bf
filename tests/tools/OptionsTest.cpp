/*
 * Runs sockcat's command-line parser inside the test process on lists of words, and compares
 * either the options it fills in or the reason it gives for refusing. Most tests are tables walked
 * by a loop: a row goes through Parse, which adds the program name and calls the real parser, and
 * the loop checks the outcome before it looks at options or error text. The usage text and both
 * READMEs are held against the command rows and the option table, so that code and documents
 * change together. The dotted IPv4 parser and the error descriptions have small tables of their
 * own at the end. The tests share no state, so they can run in any order.
 */
#include "Options.h"

#include "ErrorText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sockcat::Command;
using sockcat::McastMode;
using sockcat::Options;
using sockcat::ParsedArguments;

// Takes the words by value because the program name is put in front of them. Callers read the
// result after these strings are gone, so nothing in it may point into them.
ParsedArguments Parse(std::vector<std::string> args)
{
    // This has to come before the pointers are collected: an insertion may move or reallocate the
    // strings, and earlier c_str() pointers would dangle.
    args.insert(args.begin(), "sockcat");
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    // An empty list still gives a count of 1, the program name, which is how the "missing command"
    // case is reached. Unlike the argv of main, this one has no null pointer at its end, so the
    // parser must go by the count.
    return sockcat::ParseArguments(static_cast<int>(argv.size()), argv.data());
}

// The expected value of an address in network byte order, built without the parser under test.
// Each part must be from 0 to 255, since the casts keep only the low 8 bits.
std::uint32_t Ip(int a, int b, int c, int d)
{
    const std::uint8_t octets[4] = {std::uint8_t(a), std::uint8_t(b), std::uint8_t(c),
                                    std::uint8_t(d)};
    std::uint32_t ip = 0;
    std::memcpy(&ip, octets, 4);
    return ip;
}

// A command line that must be accepted. The check runs only after the outcome was Run, and looks
// just at the fields its row is about.
struct GoodCase {
    std::vector<std::string> args;
    std::function<void(const Options&)> check;
};

TEST(SockcatOptions, AcceptsTheCommandsWithTheirOptions)
{
    const GoodCase cases[] = {
        {{"listen", "0"},
         [](const Options& o) {
             EXPECT_EQ(o.command, Command::Listen);
             // Port 0 is good for listen alone; connect and mcast refuse it in the table of bad
             // lines.
             EXPECT_EQ(o.port, 0);
             EXPECT_FALSE(o.packet);
             EXPECT_TRUE(o.bindAddress.empty());
             EXPECT_FALSE(o.count);
             EXPECT_FALSE(o.idleSeconds);
             // 0 can only mean that the option was left out, because "--clients 0" is refused.
             EXPECT_EQ(o.clients, 0u);
             EXPECT_TRUE(o.Receives());
             EXPECT_TRUE(o.ReadsInput());
         }},
        {{"listen", "65535", "--bind", "127.0.0.1", "--clients", "3", "--echo"},
         [](const Options& o) {
             // The highest port; 65536 is refused below.
             EXPECT_EQ(o.port, 65535);
             EXPECT_EQ(o.bindAddress, "127.0.0.1");
             EXPECT_EQ(o.clients, 3u);
             EXPECT_TRUE(o.echo);
         }},
        {{"--packet", "listen", "9000", "--count=5", "--idle", "0.25", "--save", "out//"},
         [](const Options& o) {
             // Options may stand before the command, and a value may follow '=' or be the next
             // word; this row uses both forms.
             EXPECT_TRUE(o.packet);
             EXPECT_EQ(o.port, 9000);
             EXPECT_EQ(o.count, 5u);
             EXPECT_DOUBLE_EQ(*o.idleSeconds, 0.25);
             // Trailing slashes are dropped, here both of them.
             EXPECT_EQ(o.saveDir, "out");
         }},
        {{"connect", "localhost", "80", "--count", "18446744073709551615"},
         [](const Options& o) {
             EXPECT_EQ(o.command, Command::Connect);
             EXPECT_EQ(o.host, "localhost");
             EXPECT_EQ(o.port, 80);
             // This is 2^64 - 1, the largest count. One more must be refused and not wrap round to
             // 0, which the table of bad lines checks.
             EXPECT_EQ(o.count, 18446744073709551615u);
         }},
        {{"--idle", "3", "connect", "--packet", "10.0.0.1", "1"},
         [](const Options& o) {
             // The 3 belongs to --idle, so connect is still found as the command. --packet takes
             // no value, so the word after it stays the host.
             EXPECT_TRUE(o.packet);
             EXPECT_EQ(o.host, "10.0.0.1");
             EXPECT_EQ(o.port, 1);
             EXPECT_DOUBLE_EQ(*o.idleSeconds, 3.0);
         }},
        {{"mcast", "239.1.2.3", "5000"},
         [](const Options& o) {
             EXPECT_EQ(o.command, Command::Mcast);
             EXPECT_EQ(o.group, "239.1.2.3");
             EXPECT_EQ(o.groupIp, Ip(239, 1, 2, 3));
             EXPECT_EQ(o.port, 5000);
             EXPECT_EQ(o.mode, McastMode::Both);
             // Without --iface the interface address is 0.
             EXPECT_EQ(o.ifaceIp, 0u);
             EXPECT_TRUE(o.Receives());
             EXPECT_TRUE(o.ReadsInput());
         }},
        {{"mcast", "224.0.0.251", "5353", "--mode", "recv", "--iface", "127.0.0.1", "--packet"},
         [](const Options& o) {
             EXPECT_EQ(o.mode, McastMode::Recv);
             EXPECT_EQ(o.ifaceIp, Ip(127, 0, 0, 1));
             EXPECT_TRUE(o.packet);
             EXPECT_TRUE(o.Receives());
             // The mode decides both answers: recv only receives, send only reads input, and both,
             // the default, does the two.
             EXPECT_FALSE(o.ReadsInput());
         }},
        {{"mcast", "239.0.0.1", "7", "--mode=send", "--packet", "--send-thread"},
         [](const Options& o) {
             EXPECT_EQ(o.mode, McastMode::Send);
             EXPECT_TRUE(o.sendThread);
             EXPECT_FALSE(o.Receives());
             EXPECT_TRUE(o.ReadsInput());
         }},
        {{"demo"}, [](const Options& o) { EXPECT_EQ(o.command, Command::Demo); }},
        {{"listen", "9000", "--raw", "--once"},
         [](const Options& o) {
             EXPECT_EQ(o.port, 9000);
             EXPECT_TRUE(o.raw);
             // The word after --raw is another option, so it is not taken as the data type, and
             // the type stays 0.
             EXPECT_EQ(o.rawType, 0);
             EXPECT_FALSE(o.chunk);
             EXPECT_TRUE(o.once);
         }},
        // A number after --raw is the command's operand when the command still needs it.
        {{"listen", "--raw", "9000"},
         [](const Options& o) {
             EXPECT_EQ(o.port, 9000);
             EXPECT_TRUE(o.raw);
             EXPECT_EQ(o.rawType, 0);
         }},
        {{"connect", "h", "--raw", "7", "9000", "--chunk", "1000", "--connect-timeout=250"},
         [](const Options& o) {
             // Two numbers could be the port here. connect needs a host and a port; with 7 given
             // to --raw, h and 9000 still fill both places, so 7 is the type. In the row above,
             // taking 9000 as the type would have left listen without its port.
             EXPECT_EQ(o.port, 9000);
             EXPECT_EQ(o.rawType, 7);
             EXPECT_EQ(o.chunk, 1000u);
             EXPECT_EQ(o.connectTimeoutMs, 250u);
         }},
        {{"--raw", "65535", "connect", "h", "1"},
         [](const Options& o) {
             // --raw can take its number although no operand has been seen yet, because "h 1"
             // later completes the command. 65535 is the highest type.
             EXPECT_EQ(o.rawType, 65535);
             EXPECT_EQ(o.port, 1);
             EXPECT_FALSE(o.connectTimeoutMs);
         }},
        {{"mcast", "239.1.2.3", "5000", "--raw=5"},
         [](const Options& o) {
             EXPECT_TRUE(o.raw);
             EXPECT_EQ(o.rawType, 5);
             // 0 is the value of a limit that was not given; mcast does not even accept
             // --send-queue.
             EXPECT_EQ(o.sendQueueBytes, 0u);
             EXPECT_EQ(o.sendTimeoutMs, 0u);
             EXPECT_EQ(o.receiveTimeoutMs, 0u);
         }},
        {{"listen", "1", "--send-queue", "4294967295", "--send-timeout=86400000",
          "--receive-timeout", "1"},
         [](const Options& o) {
             // The upper ends: 2^32 - 1 bytes, and 86400000 ms, which is 24 hours. One more of
             // either is refused below.
             EXPECT_EQ(o.sendQueueBytes, 4294967295u);
             EXPECT_EQ(o.sendTimeoutMs, 86400000u);
             EXPECT_EQ(o.receiveTimeoutMs, 1u);
         }},
        {{"--packet", "connect", "h", "1", "--send-queue=1", "--receive-timeout", "250"},
         [](const Options& o) {
             EXPECT_EQ(o.sendQueueBytes, 1u);
             // Each limit is set on its own: giving the receive limit leaves the send limit at 0.
             EXPECT_EQ(o.sendTimeoutMs, 0u);
             EXPECT_EQ(o.receiveTimeoutMs, 250u);
         }},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const ParsedArguments parsed = Parse(c.args);
        // A refused line ends the whole test here, with the parser's reason printed, because its
        // options would mean nothing to the check. The rows after it are then not run.
        ASSERT_EQ(parsed.outcome, ParsedArguments::Outcome::Run) << parsed.error;
        c.check(parsed.options);
    }
}

// Rows lie close to a limit where there is one, such as 65536 for a port, so that a check off by
// one shows up. The others cover options on the wrong command, missing companions and operands too
// few or too many.
TEST(SockcatOptions, RefusesBadCommandLinesWithAReason)
{
    // The second member is a piece of the expected message, so a row may quote only the part that
    // matters. Position decides how a dash is read: "listen -1" is an unknown option, but in
    // "--idle -1" the word is the option's value, and a bad one. In "listen 1 2 --raw 3" the type
    // takes the 3, which leaves one operand too many.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, "missing command"},
        {{"serve", "1"}, "unknown command 'serve'"},
        {{"listen"}, "expected: sockcat listen PORT"},
        {{"listen", "1", "2"}, "expected: sockcat listen PORT"},
        {{"listen", "65536"}, "bad port '65536'"},
        {{"listen", "-1"}, "unknown option '-1'"},
        {{"listen", "12a"}, "bad port"},
        {{"connect", "host"}, "expected: sockcat connect HOST PORT"},
        {{"connect", "host", "0"}, "bad port '0'"},
        {{"connect", "", "1"}, "empty host name"},
        {{"demo", "--count", "1"}, "--count does not go with demo"},
        {{"demo", "x"}, "expected: sockcat demo"},
        {{"listen", "1", "--frobnicate"}, "unknown option '--frobnicate'"},
        {{"listen", "1", "-v"}, "unknown option '-v'"},
        {{"listen", "1", "--count"}, "--count needs a value"},
        {{"listen", "1", "--count", "0"}, "--count needs a whole number of at least 1"},
        {{"listen", "1", "--count", "1.5"}, "--count needs a whole number"},
        {{"listen", "1", "--count", "18446744073709551616"}, "--count needs a whole number"},
        {{"listen", "1", "--idle", "0"}, "--idle needs a number of seconds above 0"},
        {{"listen", "1", "--idle", "-1"}, "--idle needs"},
        {{"listen", "1", "--idle", "1e3"}, "--idle needs"},
        {{"listen", "1", "--idle", "nan"}, "--idle needs"},
        {{"listen", "1", "--idle", "1..2"}, "--idle needs"},
        {{"listen", "1", "--echo=yes"}, "--echo takes no value"},
        {{"listen", "1", "--clients", "0"}, "--clients needs a whole number"},
        {{"listen", "1", "--bind", "localhost"}, "--bind needs a dotted IPv4 address"},
        {{"listen", "1", "--save", ""}, "--save needs a directory"},
        {{"listen", "1", "--mode", "both"}, "--mode does not go with listen"},
        {{"connect", "h", "1", "--clients", "2"}, "--clients does not go with connect"},
        {{"connect", "h", "1", "--bind", "127.0.0.1"}, "--bind does not go with connect"},
        {{"connect", "h", "1", "--send-thread"}, "--send-thread does not go with connect"},
        {{"mcast", "10.0.0.1", "5000"}, "not a multicast group"},
        {{"mcast", "240.0.0.1", "5000"}, "not a multicast group"},
        {{"mcast", "group", "5000"}, "the group must be a dotted IPv4 address"},
        {{"mcast", "239.0.0.1", "0"}, "bad port '0'"},
        {{"mcast", "239.0.0.1", "1", "--mode", "loud"}, "--mode is recv, send or both"},
        {{"mcast", "239.0.0.1", "1", "--iface", "eth0"}, "--iface needs a dotted IPv4 address"},
        {{"mcast", "239.0.0.1", "1", "--send-thread"}, "--send-thread needs --packet"},
        {{"mcast", "239.0.0.1", "1", "--packet", "--send-thread", "--mode", "recv"},
         "--send-thread needs a sending mode"},
        {{"mcast", "239.0.0.1", "1", "--mode", "send", "--count", "1"}, "need a receiving mode"},
        {{"mcast", "239.0.0.1", "1", "--echo"}, "--echo does not go with mcast"},
        {{"mcast", "239.0.0.1", "1", "--clients", "1"}, "--clients does not go with mcast"},
        {{"listen", "1", "--bind", "::1"}, "--bind: '::1' is an IPv6 address; IPv4 only"},
        {{"mcast", "ff02::1", "5000"}, "the group: 'ff02::1' is an IPv6 address; IPv4 only"},
        {{"mcast", "239.0.0.1", "1", "--iface", "fe80::1"}, "IPv4 only"},
        {{"listen", "1", "--stats", "0"}, "--stats needs a number of seconds above 0"},
        {{"listen", "1", "--stats"}, "--stats needs a value"},
        {{"listen", "1", "--quiet=1"}, "--quiet takes no value"},
        {{"demo", "--stats", "1"}, "--stats does not go with demo"},
        {{"listen", "1", "--chunk", "10"}, "--chunk needs --raw"},
        {{"listen", "1", "--raw", "--chunk", "0"}, "--chunk needs a whole number from 1"},
        {{"listen", "1", "--raw", "70000"}, "--raw takes a data type from 0 to 65535"},
        {{"listen", "1", "--raw=x"}, "--raw takes a data type"},
        {{"listen", "1", "--raw", "--save", "d"}, "--save does not go with --raw"},
        {{"listen", "1", "2", "--raw", "3"}, "expected: sockcat listen PORT"},
        {{"connect", "h", "1", "--once"}, "--once does not go with connect"},
        {{"listen", "1", "--connect-timeout", "5"}, "--connect-timeout does not go with listen"},
        {{"connect", "h", "1", "--connect-timeout", "0"}, "--connect-timeout needs a whole number"},
        {{"listen", "1", "--send-queue", "0"}, "--send-queue needs a whole number from 1"},
        {{"listen", "1", "--send-queue", "4294967296"}, "--send-queue needs a whole number"},
        {{"connect", "h", "1", "--send-timeout", "86400001"}, "--send-timeout needs a whole"},
        {{"connect", "h", "1", "--receive-timeout", "1.5"}, "--receive-timeout needs a whole"},
        {{"mcast", "239.0.0.1", "1", "--send-queue", "9"}, "--send-queue does not go with mcast"},
        {{"connect", "h", "1", "--connect-timeout", "86400001"}, "--connect-timeout needs"},
    };
    for (const auto& [args, reason] : cases) {
        std::string joined;
        for (const auto& a : args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const ParsedArguments parsed = Parse(args);
        // Checked before the text, so that a line wrongly accepted is reported as such and not as
        // a missing reason.
        ASSERT_EQ(parsed.outcome, ParsedArguments::Outcome::Error);
        EXPECT_NE(parsed.error.find(reason), std::string::npos) << parsed.error;
    }
}

// Every option of the usage text, each on a command that takes it: with its value left
// out, with a value out of range or of the wrong kind, and (an option without a value) with
// one given.
TEST(SockcatOptions, EveryOptionRefusesAMissingOrBadValue)
{
    struct Case {
        std::vector<std::string> line;  // the command and what it needs besides the option
        const char* option;
        const char* bad;  // nullptr: the option takes no value
        // Expected for the bad value only; the message for a missing value is the same for all
        // options and is compared in full below.
        const char* reason;
    };
    // Each base line is complete and valid, so the added option is the only thing wrong. mcast
    // carries --packet because --send-thread is refused without it.
    const std::vector<std::string> listen = {"listen", "1"}, connect = {"connect", "h", "1"},
                                   mcast = {"mcast", "239.0.0.1", "1", "--packet"};
    // The --chunk row has no --raw on its line, yet expects the complaint about the number: a bad
    // value must be reported before the check that the two options go together.
    const Case cases[] = {
        {listen, "--count", "-3", "--count needs a whole number of at least 1, not '-3'"},
        {listen, "--idle", "1e9x", "--idle needs a number of seconds above 0, not '1e9x'"},
        {listen, "--echo", nullptr, "--echo takes no value"},
        {listen, "--clients", "1000001", "--clients needs a whole number from 1 to 1000000"},
        {listen, "--once", nullptr, "--once takes no value"},
        {listen, "--save", "", "--save needs a directory"},
        {listen, "--chunk", "4294967296", "--chunk needs a whole number from 1 to 4294967295"},
        {listen, "--packet", nullptr, "--packet takes no value"},
        {listen, "--bind", "1.2.3", "--bind needs a dotted IPv4 address, not '1.2.3'"},
        {connect, "--connect-timeout", "x",
         "--connect-timeout needs a whole number from 1 to "
         "86400000, not 'x'"},
        {connect, "--send-queue", "1k", "--send-queue needs a whole number from 1 to 4294967295"},
        {connect, "--send-timeout", "0", "--send-timeout needs a whole number from 1 to 86400000"},
        {connect, "--receive-timeout", "86400001", "--receive-timeout needs a whole number"},
        {mcast, "--mode", "", "--mode is recv, send or both, not ''"},
        {mcast, "--iface", "256.0.0.1", "--iface needs a dotted IPv4 address, not '256.0.0.1'"},
        {mcast, "--send-thread", nullptr, "--send-thread takes no value"},
        {listen, "--stats", "inf", "--stats needs a number of seconds above 0, not 'inf'"},
        {listen, "--quiet", nullptr, "--quiet takes no value"},
    };
    const std::string usage = sockcat::UsageText();
    std::set<std::string> covered;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        covered.insert(c.option);
        std::vector<std::string> bad = c.line, missing = c.line;
        // An option without a value gets "=1", which is already an error. For --mode the bad value
        // is empty, and "--mode=" counts as a value given, not as one left out.
        bad.push_back(std::string(c.option) + "=" + (c.bad ? c.bad : "1"));
        const ParsedArguments parsed = Parse(bad);
        ASSERT_EQ(parsed.outcome, ParsedArguments::Outcome::Error);
        EXPECT_NE(parsed.error.find(c.reason), std::string::npos) << parsed.error;
        // For these options a missing value is the correct use, so the two checks below do not
        // apply.
        if (!c.bad)
            continue;
        missing.push_back(c.option);
        // The option is the last word on the line, so there is nothing that could be taken for its
        // value.
        EXPECT_EQ(Parse(missing).error, std::string(c.option) + " needs a value");
        // The same value as the next word: as bad as after '='.
        bad.back() = c.option;
        // "--count=-3" has become "--count" and "-3" as separate words. A value that starts with a
        // dash must still be read as the value and not as an unknown option.
        bad.push_back(c.bad);
        EXPECT_NE(Parse(bad).error.find(c.reason), std::string::npos) << Parse(bad).error;
    }
    // --raw's value may be left out, so it has cases of its own above. Every other option of
    // the usage text is in the table.
    std::istringstream lines(usage.substr(usage.find("\noptions")));
    // Reading starts at the options heading, so the command lines above it are not looked at.
    for (std::string line; std::getline(lines, line);) {
        // The space after --raw keeps the exception to that one option; a longer name with the
        // same beginning would still need a row.
        if (line.rfind("  --", 0) != 0 || line.rfind("  --raw ", 0) == 0)
            continue;
        // Cuts the name out from behind the indent: in "  --count N" the next space is at 9, so 9
        // - 2 = 7 characters give "--count". If no space follows, the length is huge and substr
        // stops at the end of the line.
        const std::string option = line.substr(2, line.find(' ', 2) - 2);
        // An option added to the usage text fails here until the table has a row for it.
        EXPECT_EQ(covered.count(option), 1u) << option << " has no bad value here";
    }
}

// The order is help, then version, then errors, wherever the words stand on the line. Someone who
// asks for help gets it even when the rest of the line is wrong.
TEST(SockcatOptions, HelpWinsOverEverythingElseAndThenVersion)
{
    EXPECT_EQ(Parse({"--help"}).outcome, ParsedArguments::Outcome::Help);
    EXPECT_EQ(Parse({"listen", "x", "--bogus", "-h"}).outcome, ParsedArguments::Outcome::Help);
    EXPECT_EQ(Parse({"--version", "--help"}).outcome, ParsedArguments::Outcome::Help);
    EXPECT_EQ(Parse({"listen", "--bogus", "--version"}).outcome, ParsedArguments::Outcome::Version);
    const std::string usage = sockcat::UsageText();
    // The words include the names of the values, so renaming one in the usage text fails here too.
    for (const char* word : {"listen PORT",
                             "connect HOST PORT",
                             "mcast GROUP PORT",
                             "demo",
                             "--count N",
                             "--idle SECS",
                             "--echo",
                             "--clients N",
                             "--save DIR",
                             "--packet",
                             "--send-thread",
                             "TYPE @PATH",
                             "--raw [TYPE]",
                             "--chunk BYTES",
                             "--once",
                             "--connect-timeout MS",
                             "--version",
                             "--send-queue BYTES",
                             "--send-timeout MS",
                             "--receive-timeout MS"})
        EXPECT_NE(usage.find(word), std::string::npos) << word;
}

// Both READMEs list the commands of the command list and no other, each with its operands;
// the usage text is made from the same rows.
TEST(SockcatCommands, UsageAndBothReadmesListEveryCommandAndNoOther)
{
    const std::string usage = sockcat::UsageText();
    std::set<std::string> expected;
    for (std::size_t i = 0; i < sockcat::kCommandCount; ++i) {
        const sockcat::CommandRow& row = sockcat::kCommandRows[i];
        expected.insert(row.name);
        // The space is added only when there are operands: "listen" and "PORT" give "sockcat
        // listen PORT", while a command without any gets no trailing space. Such a row must hold
        // an empty string, not null, because its first character is read.
        const std::string synopsis =
            std::string("sockcat ") + row.name + (*row.operands ? " " : "") + row.operands;
        EXPECT_NE(usage.find(synopsis), std::string::npos) << synopsis;
        // Compares addresses, so RowOf must return the row in the table and not a copy. Two rows
        // with the same command would also fail, since only one of them can be returned.
        EXPECT_EQ(&sockcat::RowOf(row.command), &row);
    }
    for (const char* readme : {"README.md", "tools/sockcat/README.md"}) {
        SCOPED_TRACE(readme);
        std::ifstream in(std::string(SOCKETLIB_SOURCE_DIR) + "/" + readme);
        // Without this an unreadable README would look like one that lists no commands.
        ASSERT_TRUE(in);
        std::string text, line;
        std::set<std::string> listed;  // the commands of the lines "    sockcat [--packet] NAME"
        while (std::getline(in, line)) {
            // getline drops the line end; putting it back keeps a synopsis from matching across
            // two lines.
            text += line + "\n";
            // Only lines indented by exactly four spaces count as listed commands; the rest still
            // go into the text searched below.
            if (line.rfind("    sockcat ", 0) != 0)
                continue;
            std::istringstream words(line);
            std::string program, name;
            words >> program >> name;
            // One --packet before the name is skipped. Any other option in that place would be
            // taken for a command and fail the comparison.
            if (name == "--packet")
                words >> name;
            listed.insert(name);
        }
        // Comparing whole sets finds a command the README lacks as well as one it should not have.
        // A command shown in several lines counts once.
        EXPECT_EQ(listed, expected);
        for (std::size_t i = 0; i < sockcat::kCommandCount; ++i) {
            const sockcat::CommandRow& row = sockcat::kCommandRows[i];
            const std::string synopsis =
                std::string("sockcat ") + row.name + (*row.operands ? " " : "") + row.operands;
            // Each README needs the plain form somewhere: "sockcat --packet listen PORT" does not
            // contain "sockcat listen PORT".
            EXPECT_NE(text.find(synopsis), std::string::npos) << synopsis;
        }
    }
}

TEST(SockcatOptions, ParsesDottedIPv4InNetworkOrder)
{
    // The all-zero and all-ones addresses read the same in either byte order, so they are written
    // as plain numbers; the others would reveal swapped bytes.
    const std::pair<const char*, std::uint32_t> good[] = {
        {"127.0.0.1", Ip(127, 0, 0, 1)},
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xffffffffu},
        {"239.1.2.3", Ip(239, 1, 2, 3)},
    };
    for (const auto& [text, ip] : good) {
        std::uint32_t value = 1;
        EXPECT_TRUE(sockcat::ParseIPv4(text, value)) << text;
        EXPECT_EQ(value, ip) << text;
    }
    // Too few or too many parts, a part above 255, empty parts, a trailing space, letters, a part
    // of four digits and a negative one. Only the refusal is checked, not what the value holds
    // afterwards.
    for (const char* text : {"", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1.2.3.", ".1.2.3", "1..2.3",
                             "1.2.3.4 ", "a.b.c.d", "0001.2.3.4", "1.2.3.-4"}) {
        std::uint32_t value = 0;
        EXPECT_FALSE(sockcat::ParseIPv4(text, value)) << text;
    }
}

}  // namespace

namespace {

// Codes 11001 and 11002 share one text, so the number in brackets is what tells them apart. A code
// without a text of its own becomes "error 12345", with the number given once.
TEST(ErrorText, SaysWhatHappenedThenTheCode)
{
    const std::pair<int, const char*> cases[] = {
        {10048, "address already in use (10048)"},
        {10061, "connection refused (10061)"},
        {11001, "host not found (11001)"},
        {11002, "host not found (11002)"},
        {10049, "address not available on this machine (10049)"},
        {12345, "error 12345"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(sockcat::DescribeError(code), text);
}

}  // namespace
