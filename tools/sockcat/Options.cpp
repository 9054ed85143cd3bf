/*
 * Turns the argument list into a checked Options value, or into one line of error text.
 * ParseArguments reads the arguments once, converting each option's value as it comes and setting
 * operands aside; only then does it look up the command's row and test operand count, options,
 * port and combinations against it. The rows come from the shared command list, which also feeds
 * the usage text. The address and number parsers leave their output alone when they refuse a text.
 */
#include "Options.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sockcat {

namespace {

const char kUsageAfterCommands[] =
    "\n"
    "options (anywhere on the line):\n"
    "  --count N      exit 0 once N messages have been received (from all clients together)\n"
    "  --idle SECS    exit 0 after SECS seconds (fractions allowed) in which nothing was received\n"
    "  --echo         send every message received back to the endpoint it came from, with its data type\n"
    "  --clients N    (listen) read standard input only once N clients are connected\n"
    "  --save DIR     write each message received to DIR/NNNNNN.bin (000001, 000002, ...) instead of hex\n"
    "  --packet       packet endpoints (16-byte packet headers) in place of framed ones\n"
    "  --bind ADDR    (listen) the local IPv4 address to listen on; default: every address\n"
    "  --mode MODE    (mcast) recv, send or both; default both\n"
    "  --iface ADDR   (mcast) local IPv4 address of the interface for the membership and the\n"
    "                 datagrams sent; default: left to the system\n"
    "  --send-thread  (mcast --packet) send input through StartSendData and a send thread\n"
    "  --stats SECS   every SECS seconds a line of rates and counts on standard error (key=value\n"
    "                 pairs), and a summary line at exit\n"
    "  --quiet        no message lines on standard output (files are still saved with --save)\n"
    "\n"
    "lines:\n"
    "  One message a line, on standard input and standard output: TYPE HEX, with TYPE decimal\n"
    "  0 to 65535 and HEX the message bytes in lower-case hex, empty for an empty message\n"
    "  (\"7 68656c6c6f\", \"3 \"). The input line TYPE @PATH sends the contents of the file PATH;\n"
    "  with --save the output line is TYPE @DIR/NNNNNN.bin. A malformed input line is reported\n"
    "  on standard error with its line number and skipped; blank lines are skipped silently.\n"
    "  listen sends TYPE 0 with SendDataAllClient, other types to each client in accept order.\n"
    "\n"
    "how it ends:\n"
    "  connect  exit 0 when the server closes the connection, after printing all that arrived;\n"
    "           exit 1 when the connection cannot be made; exit 3 when some input message\n"
    "           could not be sent whole. At the end of standard input it keeps receiving\n"
    "           until the server closes or --count or --idle ends it.\n"
    "  listen   runs until --count, --idle or a signal ends it; the end of standard input\n"
    "           ends nothing. Exit 1 when it cannot listen.\n"
    "  mcast    --mode send: exit 0 once standard input has ended and all of it is sent.\n"
    "           recv, both: run until --count, --idle or a signal ends it (recv reads no input).\n"
    "  SIGINT or SIGTERM closes everything and exits 0. Output that cannot be written (a\n"
    "  closed pipe included) exits 1. A bad command line exits 2.\n";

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

// Starts from a fresh result, so options read before the mistake are not handed back with the
// error.
ParsedArguments Error(std::string text)
{
    ParsedArguments result;
    result.outcome = ParsedArguments::Outcome::Error;
    result.error = std::move(text);
    return result;
}

// The options, and whether each takes a value; which commands take it is in their rows.
struct OptionRule {
    const char* name;
    bool takesValue;
};
// A name here must also have a branch in ParseArguments, or the option would be accepted and do
// nothing, and must stand in the row of each command that takes it.
constexpr OptionRule kRules[] = {
    {"--count", true}, {"--idle", true},         {"--echo", false}, {"--clients", true},
    {"--save", true},  {"--packet", false},      {"--bind", true},  {"--mode", true},
    {"--iface", true}, {"--send-thread", false}, {"--stats", true}, {"--quiet", false},
};

// True when `word` is one of the space-separated words of `list`.
bool HasWord(const char* list, const std::string& word)
{
    // Spaces around both the list and the word make only whole words match: "--send" is not found
    // in a list that holds just "--send-thread".
    const std::string words = std::string(" ") + list + " ";
    return words.find(" " + word + " ") != std::string::npos;
}

// Counts the places where a word starts, so repeated spaces do no harm: "A  B" gives 2 and an
// empty list 0. The test for the first character comes first because p[-1] would lie before the
// text there.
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
    return usage + kUsageAfterCommands;
}

// The error for an address that is not dotted IPv4: `otherwise`, unless it is IPv6.
ParsedArguments NotIPv4(const std::string& what, const std::string& value, std::string otherwise)
{
    if (value.find(':') != std::string::npos)
        return Error(what + ": '" + value + "' is an IPv6 address; IPv4 only");
    return Error(std::move(otherwise));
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

// Stops at the first mistake, in the order the checks are made. --help returns at once, so it wins
// over mistakes after it but not over one before it. An option given twice keeps its last value.
ParsedArguments ParseArguments(int argc, const char* const* argv)
{
    ParsedArguments result;
    Options& o = result.options;
    std::vector<std::string> operands;
    // Which options are allowed depends on the command, which may come after them, so they are
    // collected here and checked once the row is known.
    std::vector<const OptionRule*> given;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            result.outcome = ParsedArguments::Outcome::Help;
            return result;
        }
        // Everything without two leading dashes comes here. An empty argument and a lone "-" count
        // as operands, while "-x" and a bare "--" are refused as unknown options.
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0 || arg == "--") {
            if (!arg.empty() && arg[0] == '-' && arg != "-")
                return Error("unknown option '" + arg + "'");
            operands.push_back(arg);
            continue;
        }
        std::string value;
        bool hasInlineValue = false;
        // Splits at the first '=' only, so "--save=a=b" gives the value "a=b". An empty value, as
        // in "--count=", still counts as given and is left to the option's own check.
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            hasInlineValue = true;
        }
        const OptionRule* rule = nullptr;
        for (const auto& r : kRules)
            if (arg == r.name)
                rule = &r;
        if (!rule)
            return Error("unknown option '" + arg + "'");
        if (rule->takesValue && !hasInlineValue) {
            if (i + 1 >= argc)
                return Error(arg + " needs a value");
            // The next argument is taken as the value whatever it looks like, even with leading
            // dashes, and the loop then steps past it.
            value = argv[++i];
        } else if (!rule->takesValue && hasInlineValue) {
            return Error(arg + " takes no value");
        }
        given.push_back(rule);

        if (arg == "--count") {
            std::uint64_t n = 0;
            if (!ParseUnsigned(value.c_str(), UINT64_MAX, n) || n == 0)
                return Error("--count needs a whole number of at least 1, not '" + value + "'");
            o.count = n;
        } else if (arg == "--idle") {
            double s = 0;
            if (!ParseSeconds(value.c_str(), s))
                return Error("--idle needs a number of seconds above 0, not '" + value + "'");
            o.idleSeconds = s;
        } else if (arg == "--stats") {
            double s = 0;
            if (!ParseSeconds(value.c_str(), s))
                return Error("--stats needs a number of seconds above 0, not '" + value + "'");
            o.statsSeconds = s;
        } else if (arg == "--quiet") {
            o.quiet = true;
        } else if (arg == "--echo") {
            o.echo = true;
        } else if (arg == "--clients") {
            std::uint64_t n = 0;
            // The limit also makes the cast to unsigned below lossless.
            if (!ParseUnsigned(value.c_str(), 1000000, n) || n == 0)
                return Error("--clients needs a whole number from 1 to 1000000, not '" + value +
                             "'");
            o.clients = static_cast<unsigned>(n);
        } else if (arg == "--save") {
            if (value.empty())
                return Error("--save needs a directory");
            // Strips trailing slashes but keeps the last character, so "out//" becomes "out" and
            // "/" stays the root, the one case in which MessageOutput::SavePath adds no slash of
            // its own.
            while (value.size() > 1 && value.back() == '/')
                value.pop_back();
            o.saveDir = value;
        } else if (arg == "--packet") {
            o.packet = true;
        } else if (arg == "--bind") {
            std::uint32_t ip = 0;
            if (!ParseIPv4(value, ip))
                return NotIPv4("--bind", value,
                               "--bind needs a dotted IPv4 address, not '" + value + "'");
            o.bindAddress = value;
        } else if (arg == "--mode") {
            if (value == "recv")
                o.mode = McastMode::Recv;
            else if (value == "send")
                o.mode = McastMode::Send;
            else if (value == "both")
                o.mode = McastMode::Both;
            else
                return Error("--mode is recv, send or both, not '" + value + "'");
        } else if (arg == "--iface") {
            if (!ParseIPv4(value, o.ifaceIp))
                return NotIPv4("--iface", value,
                               "--iface needs a dotted IPv4 address, not '" + value + "'");
            o.iface = value;
        } else if (arg == "--send-thread") {
            o.sendThread = true;
        }
    }

    if (operands.empty()) {
        std::string names;
        // Joins the names as in "a, b or c": nothing before the first, " or " before the last,
        // commas between.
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
    // The command word itself counts, so a row with the operands "A B" wants 3. This exact match
    // is what makes the indexing of operands below valid.
    const std::size_t wanted = 1 + WordCount(row->operands);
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

    // The port is the last operand in the rows that have one. For a row without operands this is
    // the command word, still in range, and Demo does not parse it.
    const std::string& portText = operands[wanted - 1];
    if (o.command != Command::Demo) {
        std::uint64_t port = 0;
        // Port 0 is allowed for listen alone, where the system then picks a port; there is none to
        // connect or send to.
        const std::uint64_t minPort = o.command == Command::Listen ? 0 : 1;
        if (!ParseUnsigned(portText.c_str(), 65535, port) || port < minPort)
            return Error("bad port '" + portText + "'");
        o.port = static_cast<std::uint16_t>(port);
    }
    if (o.command == Command::Connect) {
        // The row for connect must name the host first and the port last, or this reads the wrong
        // word.
        o.host = operands[1];
        if (o.host.empty())
            return Error("empty host name");
    }
    if (o.command == Command::Mcast) {
        o.group = operands[1];
        if (!ParseIPv4(o.group, o.groupIp))
            return NotIPv4("the group", o.group,
                           "the group must be a dotted IPv4 address, not '" + o.group + "'");
        const auto firstOctet =
            static_cast<unsigned>(reinterpret_cast<const std::uint8_t*>(&o.groupIp)[0]);
        if (firstOctet < 224 || firstOctet > 239)
            return Error(o.group + " is not a multicast group (224.0.0.0 to 239.255.255.255)");
        if (o.sendThread && !o.packet)
            return Error("--send-thread needs --packet");
        // Receives looks at both command and mode, so this has to come after both are settled.
        // These options act on received messages, which --mode send never has.
        if (!o.Receives() && (o.count || o.idleSeconds || !o.saveDir.empty()))
            return Error("--count, --idle and --save need a receiving mode (recv or both)");
        if (o.mode == McastMode::Recv && o.sendThread)
            return Error("--send-thread needs a sending mode (send or both)");
    }
    // The outcome starts as Error, so only a command line that passed each check above reaches
    // Run.
    result.outcome = ParsedArguments::Outcome::Run;
    return result;
}

}  // namespace sockcat
