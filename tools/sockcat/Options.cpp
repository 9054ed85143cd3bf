#include "Options.h"

#include <socketlib/Version.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace sockcat {

namespace {

const char kUsageAfterOptions[] =
    "\n"
    "lines:\n"
    "  One message a line, on standard input and standard output: TYPE HEX, with TYPE decimal\n"
    "  0 to 65535 and HEX the message bytes in lower-case hex, empty for an empty message\n"
    "  (\"7 68656c6c6f\", \"3 \"). The input line TYPE @PATH sends the contents of the file PATH;\n"
    "  with --save the output line is TYPE @DIR/NNNNNN.bin. An input line that is not a message\n"
    "  ends the run with one error naming its line; blank lines are skipped. With --raw both\n"
    "  are plain bytes instead. listen sends TYPE 0 with SendDataAllClient, other types to each\n"
    "  client in accept order.\n"
    "\n"
    "how it ends:\n"
    "  connect  at the end of its input it ends its sending side (unless --echo) and goes on\n"
    "           receiving; exit 0 when the server closes the connection, after printing all\n"
    "           that arrived; exit 1 when the connection cannot be made, or when a time\n"
    "           limit (--send-timeout, --receive-timeout) ends it. With --send-queue the\n"
    "           sending side ends once what is queued has gone out.\n"
    "  listen   runs until --count, --idle, --once or a signal ends it, or its output closes;\n"
    "           the end of standard input ends nothing. Exit 1 when it cannot listen.\n"
    "  mcast    --mode send: exit 0 once standard input has ended and all of it is sent.\n"
    "           recv, both: run until --count, --idle or a signal ends it (recv reads no input).\n"
    "  With --send-queue, listen and connect let what is queued go out before they end,\n"
    "  unless its connection ends first (--send-timeout ends one whose queue does not move)\n"
    "  or a signal comes.\n"
    "  Exit 3 when some input was not sent: a line that is not a message, a send that did not\n"
    "  go out whole (connect, mcast), a message dropped from connect's send queue, input still\n"
    "  unsent as the run ends. SIGINT or SIGTERM closes everything and exits 0; during a\n"
    "  connect it exits 130 at once. Output that cannot be written (a closed pipe included)\n"
    "  exits 1. A bad command line exits 2.\n";

bool ParseUnsigned(const char* text, std::uint64_t max, std::uint64_t& value)
{
    if (*text == '\0')
        return false;
    std::uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        if (v > (max - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

bool ParseSeconds(const char* text, double& seconds)
{
    // Plain decimal only: no sign, exponent, hex, "inf" or "nan".
    if (*text == '\0' || std::strspn(text, "0123456789.") != std::strlen(text))
        return false;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v) || v <= 0 || v > 1e9)
        return false;
    seconds = v;
    return true;
}

// The error for an address that is not dotted IPv4: `otherwise`, unless it is IPv6.
std::string NotIPv4(const std::string& what, const std::string& value, std::string otherwise)
{
    if (value.find(':') != std::string::npos)
        return what + ": '" + value + "' is an IPv6 address; IPv4 only";
    return otherwise;
}

ParsedArguments Error(std::string text)
{
    ParsedArguments result;
    result.outcome = ParsedArguments::Outcome::Error;
    result.error = std::move(text);
    return result;
}

// How an option takes its value: none, always, or a number that may follow it (--raw [TYPE]).
enum class Takes { Nothing, Value, OptionalNumber };

// One option: its name, its value, its lines of the usage text, and what it sets. apply
// returns the error, or an empty string when the value is good; with Takes::OptionalNumber
// an absent value comes as an empty string. Which commands take it is in their rows. Adding
// an option is a row here and a word in the rows of the commands that take it.
struct OptionRule {
    const char* name;
    Takes takes;
    const char* usage;  // "  --name VALUE  what it does\n", one or more lines
    std::string (*apply)(Options& o, const std::string& value);
    bool Options::*flag = nullptr;  // an option without a value sets this instead
};

std::string SetSeconds(const char* option, const std::string& value, std::optional<double>& out)
{
    double s = 0;
    if (!ParseSeconds(value.c_str(), s))
        return std::string(option) + " needs a number of seconds above 0, not '" + value + "'";
    out = s;
    return {};
}

// A whole number from 1 to max into out (an unsigned type, or an optional one).
template <class T>
std::string SetWholeNumber(const char* option, const std::string& value, std::uint64_t max, T& out)
{
    std::uint64_t n = 0;
    if (!ParseUnsigned(value.c_str(), max, n) || n == 0)
        return std::string(option) + " needs a whole number from 1 to " + std::to_string(max) +
               ", not '" + value + "'";
    out = static_cast<T>(n);
    return {};
}

const OptionRule kRules[] = {
    {"--count", Takes::Value,
     "  --count N      exit 0 once N messages have been received (from all clients together)\n",
     [](Options& o, const std::string& v) -> std::string {
         std::uint64_t n = 0;
         if (!ParseUnsigned(v.c_str(), UINT64_MAX, n) || n == 0)
             return "--count needs a whole number of at least 1, not '" + v + "'";
         o.count = n;
         return {};
     }},
    {"--idle", Takes::Value,
     "  --idle SECS    exit 0 after SECS seconds (fractions allowed) in which nothing was received\n"
     "                 and nothing came on standard input\n",
     [](Options& o, const std::string& v) { return SetSeconds("--idle", v, o.idleSeconds); }},
    {"--echo", Takes::Nothing,
     "  --echo         send every message received back to the endpoint it came from, with its data type\n",
     nullptr, &Options::echo},
    {"--clients", Takes::Value,
     "  --clients N    (listen) read standard input only once N clients are connected\n",
     [](Options& o, const std::string& v) {
         return SetWholeNumber("--clients", v, 1000000, o.clients);
     }},
    {"--once", Takes::Nothing,
     "  --once         (listen) serve one client: read standard input once it is connected, end\n"
     "                 the sending side after the input, and exit when its connection has ended\n",
     nullptr, &Options::once},
    {"--save", Takes::Value,
     "  --save DIR     write each message received to DIR/NNNNNN.bin (000001, 000002, ...) instead of hex\n",
     [](Options& o, const std::string& v) -> std::string {
         if (v.empty())
             return "--save needs a directory";
         std::string dir = v;
         while (dir.size() > 1 && dir.back() == '/')
             dir.pop_back();
         o.saveDir = dir;
         return {};
     }},
    {"--raw", Takes::OptionalNumber,
     "  --raw [TYPE]   standard input is bytes, sent as messages of data type TYPE (default 0) of\n"
     "                 at most --chunk bytes; standard output gets the message bytes alone\n",
     [](Options& o, const std::string& v) -> std::string {
         std::uint64_t type = 0;
         if (!v.empty() && !ParseUnsigned(v.c_str(), 65535, type))
             return "--raw takes a data type from 0 to 65535, not '" + v + "'";
         o.raw = true;
         o.rawType = static_cast<std::uint16_t>(type);
         return {};
     }},
    {"--chunk", Takes::Value,
     "  --chunk BYTES  (--raw) the longest message to cut the input into; default 65536\n",
     [](Options& o, const std::string& v) {
         return SetWholeNumber("--chunk", v, UINT32_MAX, o.chunk);
     }},
    {"--packet", Takes::Nothing,
     "  --packet       packet endpoints (16-byte packet headers) in place of framed ones\n",
     nullptr, &Options::packet},
    {"--bind", Takes::Value,
     "  --bind ADDR    (listen) the local IPv4 address to listen on; default: every address\n",
     [](Options& o, const std::string& v) -> std::string {
         std::uint32_t ip = 0;
         if (!ParseIPv4(v, ip))
             return NotIPv4("--bind", v, "--bind needs a dotted IPv4 address, not '" + v + "'");
         o.bindAddress = v;
         return {};
     }},
    {"--connect-timeout", Takes::Value,
     "  --connect-timeout MS\n"
     "                 (connect) give up a connection not made within MS milliseconds\n",
     [](Options& o, const std::string& v) {
         return SetWholeNumber("--connect-timeout", v, 86400000, o.connectTimeoutMs);
     }},
    {"--send-queue", Takes::Value,
     "  --send-queue BYTES\n"
     "                 (listen, connect) sends never wait for a slow peer: each connection queues\n"
     "                 up to BYTES of messages, headers included, and drops whole (queue_dropped)\n"
     "                 a message that does not fit\n",
     [](Options& o, const std::string& v) {
         return SetWholeNumber("--send-queue", v, UINT32_MAX, o.sendQueueBytes);
     }},
    {"--send-timeout", Takes::Value,
     "  --send-timeout MS\n"
     "                 (listen, connect) end a connection whose sends make no progress for MS\n"
     "                 milliseconds (send_stalled)\n",
     [](Options& o, const std::string& v) {
         return SetWholeNumber("--send-timeout", v, 86400000, o.sendTimeoutMs);
     }},
    {"--receive-timeout", Takes::Value,
     "  --receive-timeout MS\n"
     "                 (listen, connect) end a connection that holds part of a message and gets\n"
     "                 no byte for MS milliseconds (receive_stalled); a silent one stays\n",
     [](Options& o, const std::string& v) {
         return SetWholeNumber("--receive-timeout", v, 86400000, o.receiveTimeoutMs);
     }},
    {"--mode", Takes::Value, "  --mode MODE    (mcast) recv, send or both; default both\n",
     [](Options& o, const std::string& v) -> std::string {
         if (v == "recv")
             o.mode = McastMode::Recv;
         else if (v == "send")
             o.mode = McastMode::Send;
         else if (v == "both")
             o.mode = McastMode::Both;
         else
             return "--mode is recv, send or both, not '" + v + "'";
         return {};
     }},
    {"--iface", Takes::Value,
     "  --iface ADDR   (mcast) local IPv4 address of the interface for the membership and the\n"
     "                 datagrams sent; default: left to the system\n",
     [](Options& o, const std::string& v) -> std::string {
         if (!ParseIPv4(v, o.ifaceIp))
             return NotIPv4("--iface", v, "--iface needs a dotted IPv4 address, not '" + v + "'");
         o.iface = v;
         return {};
     }},
    {"--send-thread", Takes::Nothing,
     "  --send-thread  (mcast --packet) send input through StartSendData and a send thread\n",
     nullptr, &Options::sendThread},
    {"--stats", Takes::Value,
     "  --stats SECS   every SECS seconds a line of rates and counts on standard error (key=value\n"
     "                 pairs), and a summary line at exit\n",
     [](Options& o, const std::string& v) { return SetSeconds("--stats", v, o.statsSeconds); }},
    {"--quiet", Takes::Nothing,
     "  --quiet        no message lines on standard output (files are still saved with --save)\n",
     nullptr, &Options::quiet},
};

const OptionRule* RuleOf(const std::string& name)
{
    for (const auto& r : kRules)
        if (name == r.name)
            return &r;
    return nullptr;
}

bool IsNumber(const std::string& word)
{
    return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
}

// True when `word` is one of the space-separated words of `list`.
bool HasWord(const char* list, const std::string& word)
{
    const std::string words = std::string(" ") + list + " ";
    return words.find(" " + word + " ") != std::string::npos;
}

std::size_t WordCount(const char* list)
{
    std::size_t count = 0;
    for (const char* p = list; *p; ++p)
        if (*p != ' ' && (p == list || p[-1] == ' '))
            ++count;
    return count;
}

std::string BuildUsage()
{
    std::string usage = "usage:\n";
    for (std::size_t i = 0; i < kCommandCount; ++i)
        usage += kCommandRows[i].usage;
    usage += "  sockcat --version                   the version of sockcat and of the library\n";
    usage += "\noptions (anywhere on the line):\n";
    for (const auto& rule : kRules)
        usage += rule.usage;
    return usage + kUsageAfterOptions;
}

}  // namespace

#define SOCKCAT_ROW(e, name, operands, options, opensEndpoint, run, usage) \
  {Command::e, name, operands, options, usage},
const CommandRow kCommandRows[] = {SOCKCAT_COMMANDS(SOCKCAT_ROW)};
#undef SOCKCAT_ROW
const std::size_t kCommandCount = sizeof kCommandRows / sizeof kCommandRows[0];

const CommandRow& RowOf(Command command)
{
    for (std::size_t i = 0; i < kCommandCount; ++i)
        if (kCommandRows[i].command == command)
            return kCommandRows[i];
    return kCommandRows[0];
}

const char* UsageText()
{
    static const std::string usage = BuildUsage();
    return usage.c_str();
}

bool ParseIPv4(const std::string& text, std::uint32_t& ipNet)
{
    std::uint8_t octets[4];
    const char* p = text.c_str();
    for (int i = 0; i < 4; ++i) {
        int value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + (*p++ - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        octets[i] = static_cast<std::uint8_t>(value);
        if (i < 3 && *p++ != '.')
            return false;
    }
    if (*p != '\0')
        return false;
    // Network byte order: the octets stand in memory in the order of the text.
    std::memcpy(&ipNet, octets, sizeof ipNet);
    return true;
}

std::string VersionLine()
{
    return "sockcat " + std::to_string(SOCKETLIB_VERSION_MAJOR) + "." +
           std::to_string(SOCKETLIB_VERSION_MINOR) + "." + std::to_string(SOCKETLIB_VERSION_PATCH);
}

ParsedArguments ParseArguments(int argc, const char* const* argv)
{
    ParsedArguments result;
    Options& o = result.options;
    std::vector<std::string> operands;
    std::vector<const OptionRule*> given;
    // A number right after an option whose value may be left out: its value, unless the
    // command needs it as its last operand (`listen --raw 9000`).
    std::optional<std::size_t> optionalNumberAt;
    const OptionRule* optionalNumberRule = nullptr;

    // --help wins over everything, then --version.
    for (const char* word : {"--help", "-h", "--version"}) {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], word) == 0) {
                result.outcome = word[2] == 'v' ? ParsedArguments::Outcome::Version
                                                : ParsedArguments::Outcome::Help;
                return result;
            }
        }
    }
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0 || arg == "--") {
            if (!arg.empty() && arg[0] == '-' && arg != "-")
                return Error("unknown option '" + arg + "'");
            operands.push_back(arg);
            continue;
        }
        std::string value;
        bool hasInlineValue = false;
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            hasInlineValue = true;
        }
        const OptionRule* rule = RuleOf(arg);
        if (!rule)
            return Error("unknown option '" + arg + "'");
        switch (rule->takes) {
        case Takes::Value:
            if (!hasInlineValue) {
                if (i + 1 >= argc)
                    return Error(arg + " needs a value");
                value = argv[++i];
            }
            break;
        case Takes::Nothing:
            if (hasInlineValue)
                return Error(arg + " takes no value");
            break;
        case Takes::OptionalNumber:
            if (!hasInlineValue && i + 1 < argc && IsNumber(argv[i + 1])) {
                optionalNumberAt = operands.size();
                optionalNumberRule = rule;
                operands.push_back(argv[++i]);
            }
            break;
        }
        given.push_back(rule);
        if (rule->flag)
            o.*(rule->flag) = true;
        else if (std::string error = rule->apply(o, value); !error.empty())
            return Error(std::move(error));
    }

    // The number can be no command's name, nor the value of an option that comes later.
    const auto takeOptionalNumber = [&]() -> std::string {
        const std::string number = operands[*optionalNumberAt];
        operands.erase(operands.begin() + static_cast<std::ptrdiff_t>(*optionalNumberAt));
        optionalNumberAt.reset();
        return optionalNumberRule->apply(o, number);
    };
    if (optionalNumberAt == std::size_t{0})
        if (std::string error = takeOptionalNumber(); !error.empty())
            return Error(std::move(error));
    if (operands.empty()) {
        std::string names;
        for (std::size_t i = 0; i < kCommandCount; ++i)
            names += std::string(i == 0                   ? ""
                                 : i + 1 == kCommandCount ? " or "
                                                          : ", ") +
                     kCommandRows[i].name;
        return Error("missing command: " + names);
    }
    const std::string& command = operands[0];
    const CommandRow* row = nullptr;
    for (std::size_t i = 0; i < kCommandCount; ++i)
        if (command == kCommandRows[i].name)
            row = &kCommandRows[i];
    if (!row)
        return Error("unknown command '" + command + "'");
    o.command = row->command;
    const std::size_t wanted = 1 + WordCount(row->operands);
    if (optionalNumberAt && operands.size() > wanted)
        if (std::string error = takeOptionalNumber(); !error.empty())
            return Error(std::move(error));
    if (operands.size() != wanted)
        return Error(std::string("expected: sockcat ") + row->name + (*row->operands ? " " : "") +
                     row->operands);

    for (const OptionRule* rule : given) {
        if (!HasWord(row->options, rule->name)) {
            if (o.command == Command::Mcast && std::strcmp(rule->name, "--echo") == 0)
                return Error("--echo does not go with mcast: the group, this member included, "
                             "hears every echo again");
            return Error(std::string(rule->name) + " does not go with " + command);
        }
    }

    const std::string& portText = operands[wanted - 1];
    if (o.command != Command::Demo) {
        std::uint64_t port = 0;
        const std::uint64_t minPort = o.command == Command::Listen ? 0 : 1;
        if (!ParseUnsigned(portText.c_str(), 65535, port) || port < minPort)
            return Error("bad port '" + portText + "'");
        o.port = static_cast<std::uint16_t>(port);
    }
    if (o.command == Command::Connect) {
        o.host = operands[1];
        if (o.host.empty())
            return Error("empty host name");
    }
    if (o.command == Command::Mcast) {
        o.group = operands[1];
        if (!ParseIPv4(o.group, o.groupIp))
            return Error(NotIPv4("the group", o.group,
                                 "the group must be a dotted IPv4 address, not '" + o.group + "'"));
        const auto firstOctet =
            static_cast<unsigned>(reinterpret_cast<const std::uint8_t*>(&o.groupIp)[0]);
        if (firstOctet < 224 || firstOctet > 239)
            return Error(o.group + " is not a multicast group (224.0.0.0 to 239.255.255.255)");
        if (o.sendThread && !o.packet)
            return Error("--send-thread needs --packet");
        if (!o.Receives() && (o.count || o.idleSeconds || !o.saveDir.empty()))
            return Error("--count, --idle and --save need a receiving mode (recv or both)");
        if (o.mode == McastMode::Recv && o.sendThread)
            return Error("--send-thread needs a sending mode (send or both)");
    }
    if (o.chunk && !o.raw)
        return Error("--chunk needs --raw");
    if (o.raw && !o.saveDir.empty())
        return Error("--save does not go with --raw, which writes the bytes themselves");
    result.outcome = ParsedArguments::Outcome::Run;
    return result;
}

}  // namespace sockcat
