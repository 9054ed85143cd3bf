#include "Options.h"

#include <socketlib/Version.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <optional>
#include <sstream>
#include <type_traits>
#include <utility>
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
    "           Exit 4 when the connection ends before the N messages of --count came.\n"
    "  listen   runs until --count, --idle, --once or a signal ends it, or its output closes;\n"
    "           the end of standard input ends nothing. Exit 1 when it cannot listen; with\n"
    "           --once and --count N, exit 4 when the client goes before N messages came.\n"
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
        // Tests before multiplying, so v never passes max or wraps. With max 65535 and v 6553,
        // digit 5 passes (65530 / 10 is 6553) and gives 65535, while digit 6 is refused (65529 /
        // 10 is 6552). max must be at least 9, or the subtraction could wrap.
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
    // The character check above still lets through "." (nothing converted, so end equals text) and
    // "1.2.3" (conversion stops at the second dot). The upper limit keeps later clock arithmetic
    // in range: 1e9 seconds is 1e18 nanoseconds, which fits a signed 64-bit count.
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

// What an option's or an operand's parse function returns: the error, or an empty string
// when the value is good.
using Parse = std::string (*)(Options& o, const std::string& name, const std::string& value);

// How an option takes its value: none, always, or a number that may follow it (--raw [TYPE]).
enum class Takes { Nothing, Value, OptionalNumber };

// One option: its name, the word for its value in the usage text, its help there, and what
// it sets. Which commands take it is in their rows; adding an option is a row here and a
// word in the rows of the commands that take it.
struct OptionRule {
    const char* name;
    Takes takes;
    const char* value;              // "N", "[TYPE]"; empty for an option without a value
    const char* help;               // its lines of the usage text, each ending in '\n'
    Parse parse;                    // with Takes::OptionalNumber an absent value comes as ""
    bool Options::*flag = nullptr;  // an option without a value sets this instead
};

// Seconds above 0, fractions allowed, into an optional field.
template <auto field>
std::string Seconds(Options& o, const std::string& name, const std::string& value)
{
    double s = 0;
    if (!ParseSeconds(value.c_str(), s))
        return name + " needs a number of seconds above 0, not '" + value + "'";
    o.*field = s;
    return {};
}

// A whole number from 1 to max into a field (an unsigned type, or an optional one).
template <auto field, std::uint64_t max>
std::string WholeNumber(Options& o, const std::string& name, const std::string& value)
{
    using Field = std::remove_reference_t<decltype(o.*field)>;
    std::uint64_t n = 0;
    if (!ParseUnsigned(value.c_str(), max, n) || n == 0)
        return name + " needs a whole number " +
               (max == UINT64_MAX ? "of at least 1" : "from 1 to " + std::to_string(max)) +
               ", not '" + value + "'";
    o.*field = static_cast<Field>(n);
    return {};
}

// A dotted IPv4 address into its text and, where given, its network byte order value.
template <std::string Options::*text, std::uint32_t Options::*ip = nullptr>
std::string Address(Options& o, const std::string& name, const std::string& value)
{
    std::uint32_t ipNet = 0;
    if (!ParseIPv4(value, ipNet))
        return NotIPv4(name, value, name + " needs a dotted IPv4 address, not '" + value + "'");
    o.*text = value;
    if constexpr (ip != nullptr)
        o.*ip = ipNet;
    return {};
}

constexpr std::uint64_t kDayMs = 86400000;

const OptionRule kRules[] = {
    {"--count", Takes::Value, "N",
     "exit 0 once N messages have been received (from all clients together);\n"
     "(connect, listen --once) exit 4 if the connection ends before N have come\n",
     WholeNumber<&Options::count, UINT64_MAX>},
    {"--idle", Takes::Value, "SECS",
     "exit 0 after SECS seconds (fractions allowed) in which nothing was received\n"
     "and nothing came on standard input\n",
     Seconds<&Options::idleSeconds>},
    {"--echo", Takes::Nothing, "",
     "send every message received back to the endpoint it came from, with its data type\n", nullptr,
     &Options::echo},
    {"--clients", Takes::Value, "N",
     "(listen) read standard input only once N clients are connected\n",
     WholeNumber<&Options::clients, 1000000>},
    {"--once", Takes::Nothing, "",
     "(listen) serve one client: read standard input once it is connected, end\n"
     "the sending side after the input, and exit when its connection has ended\n",
     nullptr, &Options::once},
    {"--save", Takes::Value, "DIR",
     "write each message received to DIR/NNNNNN.bin (000001, 000002, ...) instead of hex\n",
     [](Options& o, const std::string& name, const std::string& v) -> std::string {
         if (v.empty())
             return name + " needs a directory";
         std::string dir = v;
         while (dir.size() > 1 && dir.back() == '/')
             dir.pop_back();
         o.saveDir = dir;
         return {};
     }},
    {"--raw", Takes::OptionalNumber, "[TYPE]",
     "standard input is bytes, sent as messages of data type TYPE (default 0) of\n"
     "at most --chunk bytes; standard output gets the message bytes alone\n",
     [](Options& o, const std::string& name, const std::string& v) -> std::string {
         std::uint64_t type = 0;
         if (!v.empty() && !ParseUnsigned(v.c_str(), 65535, type))
             return name + " takes a data type from 0 to 65535, not '" + v + "'";
         o.raw = true;
         o.rawType = static_cast<std::uint16_t>(type);
         return {};
     }},
    {"--chunk", Takes::Value, "BYTES",
     "(--raw) the longest message to cut the input into; default 65536\n",
     WholeNumber<&Options::chunk, UINT32_MAX>},
    {"--packet", Takes::Nothing, "",
     "packet endpoints (16-byte packet headers) in place of framed ones\n", nullptr,
     &Options::packet},
    {"--bind", Takes::Value, "ADDR",
     "(listen) the local IPv4 address to listen on; default: every address\n",
     Address<&Options::bindAddress>},
    {"--connect-timeout", Takes::Value, "MS",
     "(connect) give up a connection not made within MS milliseconds\n",
     WholeNumber<&Options::connectTimeoutMs, kDayMs>},
    {"--send-queue", Takes::Value, "BYTES",
     "(listen, connect) sends never wait for a slow peer: each connection queues\n"
     "up to BYTES of messages, headers included, and drops whole (queue_dropped)\n"
     "a message that does not fit\n",
     WholeNumber<&Options::sendQueueBytes, UINT32_MAX>},
    {"--send-timeout", Takes::Value, "MS",
     "(listen, connect) end a connection whose sends make no progress for MS\n"
     "milliseconds (send_stalled)\n",
     WholeNumber<&Options::sendTimeoutMs, kDayMs>},
    {"--receive-timeout", Takes::Value, "MS",
     "(listen, connect) end a connection that holds part of a message and gets\n"
     "no byte for MS milliseconds (receive_stalled); a silent one stays\n",
     WholeNumber<&Options::receiveTimeoutMs, kDayMs>},
    {"--mode", Takes::Value, "MODE", "(mcast) recv, send or both; default both\n",
     [](Options& o, const std::string& name, const std::string& v) -> std::string {
         const std::pair<const char*, McastMode> modes[] = {
             {"recv", McastMode::Recv}, {"send", McastMode::Send}, {"both", McastMode::Both}};
         for (const auto& [word, mode] : modes)
             if (v == word) {
                 o.mode = mode;
                 return {};
             }
         return name + " is recv, send or both, not '" + v + "'";
     }},
    {"--iface", Takes::Value, "ADDR",
     "(mcast) local IPv4 address of the interface for the membership and the\n"
     "datagrams sent; default: left to the system\n",
     Address<&Options::iface, &Options::ifaceIp>},
    {"--send-thread", Takes::Nothing, "",
     "(mcast --packet) send input through StartSendData and a send thread\n", nullptr,
     &Options::sendThread},
    {"--stats", Takes::Value, "SECS",
     "every SECS seconds a line of rates and counts on standard error (key=value\n"
     "pairs), and a summary line at exit\n",
     Seconds<&Options::statsSeconds>},
    {"--quiet", Takes::Nothing, "",
     "no message lines on standard output (files are still saved with --save)\n", nullptr,
     &Options::quiet},
};

// The words that end the parse at once, wherever they stand: --help wins over everything,
// then --version.
const std::pair<const char*, ParsedArguments::Outcome> kAtOnce[] = {
    {"--help", ParsedArguments::Outcome::Help},
    {"-h", ParsedArguments::Outcome::Help},
    {"--version", ParsedArguments::Outcome::Version},
};

// The operands, by the word that stands for them in the rows of the commands that take them.
const std::pair<const char*, Parse> kOperands[] = {
    {"HOST",
     [](Options& o, const std::string&, const std::string& v) -> std::string {
         o.host = v;
         return v.empty() ? "empty host name" : "";
     }},
    {"GROUP",
     [](Options& o, const std::string&, const std::string& v) -> std::string {
         o.group = v;
         if (!ParseIPv4(v, o.groupIp))
             return NotIPv4("the group", v,
                            "the group must be a dotted IPv4 address, not '" + v + "'");
         const auto firstOctet =
             static_cast<unsigned>(reinterpret_cast<const std::uint8_t*>(&o.groupIp)[0]);
         if (firstOctet < 224 || firstOctet > 239)
             return v + " is not a multicast group (224.0.0.0 to 239.255.255.255)";
         return {};
     }},
    // A listener's port 0 leaves the choice to the system.
    {"PORT",
     [](Options& o, const std::string&, const std::string& v) -> std::string {
         std::uint64_t port = 0;
         const std::uint64_t minPort = o.command == Command::Listen ? 0 : 1;
         if (!ParseUnsigned(v.c_str(), 65535, port) || port < minPort)
             return "bad port '" + v + "'";
         o.port = static_cast<std::uint16_t>(port);
         return {};
     }},
};

// An option that a command does not take, and why, where the bare refusal would puzzle.
struct Refusal {
    const char* option;
    Command command;
    const char* why;
};
const Refusal kRefusals[] = {
    {"--echo", Command::Mcast, "the group, this member included, hears every echo again"},
};

// Options that depend on one another or on the mode, checked in this order once the command
// line is whole.
const std::pair<bool (*)(const Options&), const char*> kConflicts[] = {
    {[](const Options& o) { return o.sendThread && !o.packet; }, "--send-thread needs --packet"},
    {[](const Options& o) {
         return !o.Receives() && (o.count || o.idleSeconds || !o.saveDir.empty());
     },
     "--count, --idle and --save need a receiving mode (recv or both)"},
    {[](const Options& o) { return o.mode == McastMode::Recv && o.sendThread; },
     "--send-thread needs a sending mode (send or both)"},
    {[](const Options& o) { return o.chunk && !o.raw; }, "--chunk needs --raw"},
    {[](const Options& o) { return o.raw && !o.saveDir.empty(); },
     "--save does not go with --raw, which writes the bytes themselves"},
};

bool IsNumber(const std::string& word)
{
    return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
}

// The space-separated words of a list.
std::vector<std::string> WordsOf(const char* list)
{
    std::vector<std::string> words;
    std::istringstream in(list);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

const OptionRule* RuleOf(const std::string& name)
{
    for (const auto& r : kRules)
        if (name == r.name)
            return &r;
    return nullptr;
}

// The command line split into the options, applied as they come, and the operands, the
// command's name first.
struct Line {
    std::vector<std::string> operands;
    std::vector<const OptionRule*> given;
    // A number right after an option whose value may be left out (`--raw 7`), kept among the
    // operands: the option's value, unless the command needs it as its last operand
    // (`listen --raw 9000`).
    std::optional<std::size_t> numberAt;
    const OptionRule* numberRule = nullptr;
};

// Reads the option at argv[i], with its value; i moves past what it took.
std::string ReadOption(int argc, const char* const* argv, int& i, Options& o, Line& line)
{
    std::string name = argv[i], value;
    const auto eq = name.find('=');
    if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
    }
    const OptionRule* rule = RuleOf(name);
    if (!rule)
        return "unknown option '" + name + "'";
    if (rule->takes == Takes::Value && eq == std::string::npos) {
        if (i + 1 >= argc)
            return name + " needs a value";
        value = argv[++i];
    }
    if (rule->takes == Takes::Nothing && eq != std::string::npos)
        return name + " takes no value";
    if (rule->takes == Takes::OptionalNumber && eq == std::string::npos && i + 1 < argc &&
        IsNumber(argv[i + 1])) {
        line.numberAt = line.operands.size();
        line.numberRule = rule;
        line.operands.push_back(argv[++i]);
    }
    line.given.push_back(rule);
    if (rule->flag)
        o.*(rule->flag) = true;
    return rule->flag ? std::string() : rule->parse(o, name, value);
}

std::string ReadLine(int argc, const char* const* argv, Options& o, Line& line)
{
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
            if (std::string error = ReadOption(argc, argv, i, o, line); !error.empty())
                return error;
        } else if (!word.empty() && word[0] == '-' && word != "-") {
            return "unknown option '" + word + "'";
        } else {
            line.operands.push_back(word);
        }
    }
    return {};
}

// Gives the number kept among the operands to its option.
std::string TakeNumber(Options& o, Line& line)
{
    const std::string number = line.operands[*line.numberAt];
    line.operands.erase(line.operands.begin() + static_cast<std::ptrdiff_t>(*line.numberAt));
    line.numberAt.reset();
    return line.numberRule->parse(o, line.numberRule->name, number);
}

std::string MissingCommand()
{
    std::string names;
    for (std::size_t i = 0; i < kCommandCount; ++i)
        names += std::string(i == 0                   ? ""
                             : i + 1 == kCommandCount ? " or "
                                                      : ", ") +
                 kCommandRows[i].name;
    return "missing command: " + names;
}

// The first option given that the command does not take.
std::string OptionsOf(const CommandRow& row, const Line& line)
{
    const std::vector<std::string> takes = WordsOf(row.options);
    for (const OptionRule* rule : line.given) {
        if (std::find(takes.begin(), takes.end(), rule->name) != takes.end())
            continue;
        std::string error = std::string(rule->name) + " does not go with " + row.name;
        for (const Refusal& r : kRefusals)
            if (r.command == row.command && std::strcmp(r.option, rule->name) == 0)
                error += std::string(": ") + r.why;
        return error;
    }
    return {};
}

// Each operand through the parser that its word in the command's row names, from the last
// (the port) to the first.
std::string OperandsOf(const CommandRow& row, const Line& line, Options& o)
{
    const std::vector<std::string> words = WordsOf(row.operands);
    for (std::size_t i = words.size(); i-- > 0;)
        for (const auto& [word, parse] : kOperands)
            if (words[i] == word)
                if (std::string error = parse(o, word, line.operands[i + 1]); !error.empty())
                    return error;
    return {};
}

std::string BuildUsage()
{
    std::string usage = "usage:\n";
    for (std::size_t i = 0; i < kCommandCount; ++i)
        usage += kCommandRows[i].usage;
    usage += "  sockcat --version                   the version of sockcat and of the library\n";
    usage += "\noptions (anywhere on the line):\n";
    // "  --name VALUE", then the help in a column of its own, from the next line where the
    // two do not fit before it.
    const std::size_t column = 17;
    for (const auto& rule : kRules) {
        std::string head = std::string("  ") + rule.name + (*rule.value ? " " : "") + rule.value;
        head += head.size() + 2 <= column ? std::string(column - head.size(), ' ')
                                          : "\n" + std::string(column, ' ');
        std::istringstream help(rule.help);
        for (std::string text; std::getline(help, text); head = std::string(column, ' '))
            usage += head + text + "\n";
    }
    return usage + kUsageAfterOptions;
}

}  // namespace

// Takes the fields the parser needs from each entry and drops opensEndpoint and run. The
// parameters must stay in the order in which the command list passes them; the Command enumerators
// come from the same list, so each has a row.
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
    // Reached only for a value that is no enumerator; the reference returned is valid even then.
    return kCommandRows[0];
}

// The text is built on the first call and kept in a static, so the pointer stays good after the
// return and later calls give the same one.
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
        // Reads up to four digits so that a fourth can be seen and refused below, while the bound
        // keeps value small however long the run of digits is. "1234.0.0.1" stops at 1234 with
        // digits 4; "010" is read as decimal 10.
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
    for (const auto& [word, outcome] : kAtOnce)
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], word) == 0) {
                result.outcome = outcome;
                return result;
            }
    Options& o = result.options;
    Line line;
    const auto error = [](std::string text) {
        ParsedArguments failed;
        failed.error = std::move(text);
        return failed;
    };
    if (std::string e = ReadLine(argc, argv, o, line); !e.empty())
        return error(std::move(e));
    // The number can be no command's name, nor the value of an option that comes later.
    if (line.numberAt == std::size_t{0})
        if (std::string e = TakeNumber(o, line); !e.empty())
            return error(std::move(e));
    if (line.operands.empty())
        return error(MissingCommand());
    const CommandRow* row =
        std::find_if(kCommandRows, kCommandRows + kCommandCount,
                     [&](const CommandRow& r) { return line.operands[0] == r.name; });
    if (row == kCommandRows + kCommandCount)
        return error("unknown command '" + line.operands[0] + "'");
    o.command = row->command;
    const std::size_t wanted = 1 + WordsOf(row->operands).size();
    if (line.numberAt && line.operands.size() > wanted)
        if (std::string e = TakeNumber(o, line); !e.empty())
            return error(std::move(e));
    if (line.operands.size() != wanted)
        return error(std::string("expected: sockcat ") + row->name + (*row->operands ? " " : "") +
                     row->operands);
    if (std::string e = OptionsOf(*row, line); !e.empty())
        return error(std::move(e));
    if (std::string e = OperandsOf(*row, line, o); !e.empty())
        return error(std::move(e));
    for (const auto& [conflicts, text] : kConflicts)
        if (conflicts(o))
            return error(text);
    result.outcome = ParsedArguments::Outcome::Run;
    return result;
}

}  // namespace sockcat
