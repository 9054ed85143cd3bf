#include "MessageLine.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace sockcat {

namespace {

constexpr int kNotHex = -1;

// All 256 byte values get an entry, so a lookup needs no range check, provided the char is first
// cast to unsigned char: a negative char would index outside the table.
constexpr std::array<signed char, 256> MakeHexTable()
{
    std::array<signed char, 256> table{};
    for (auto& v : table)
        v = kNotHex;
    for (int c = '0'; c <= '9'; ++c)
        table[c] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        table[c] = static_cast<signed char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c)
        table[c] = static_cast<signed char>(c - 'A' + 10);
    return table;
}
constexpr std::array<signed char, 256> kHexValue = MakeHexTable();

std::string DescribeChar(char c)
{
    // Bytes outside printable ASCII are shown as hex, so a control character in the input cannot
    // disturb the terminal through an error message.
    const auto u = static_cast<unsigned char>(c);
    char text[16];
    if (u >= 0x20 && u < 0x7f)
        std::snprintf(text, sizeof text, "'%c'", c);
    else
        std::snprintf(text, sizeof text, "byte 0x%02x", u);
    return text;
}

InputLine Fail(std::string error)
{
    InputLine line;
    line.kind = InputLine::Kind::Error;
    line.error = std::move(error);
    return line;
}

bool IsBlank(std::string_view text)
{
    return text.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

InputLine ParseInputLine(std::string_view text)
{
    // A line that ended in CR LF still carries the CR here; left in place it would count as a bad
    // hex digit or become part of a file name.
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    if (IsBlank(text))
        return InputLine{};

    // TYPE: decimal digits only, no sign.
    std::size_t pos = 0;
    std::uint32_t type = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        type = type * 10 + static_cast<std::uint32_t>(text[pos] - '0');
        // Tested after each digit, so the value never passes 65535 * 10 + 9 = 655359 and a long
        // run of digits cannot wrap round.
        if (type > 65535)
            return Fail("data type is above 65535");
        ++pos;
    }
    // text[0] exists here, since an empty line has already returned as blank.
    if (pos == 0)
        return Fail("line must begin with a data type (decimal 0 to 65535), found " +
                    DescribeChar(text[0]));

    InputLine line;
    line.type = static_cast<std::uint16_t>(type);
    if (pos == text.size()) {  // "3": an empty message, as "3 " is
        line.kind = InputLine::Kind::Hex;
        return line;
    }
    if (text[pos] != ' ')
        return Fail("expected a space after the data type, found " + DescribeChar(text[pos]));
    std::string_view payload = text.substr(pos + 1);

    if (!payload.empty() && payload.front() == '@') {
        line.kind = InputLine::Kind::File;
        // The rest of the line is the path as it stands, spaces included, even trailing ones.
        line.path = std::string(payload.substr(1));
        if (line.path.empty())
            return Fail("missing file name after '@'");
        return line;
    }

    // Trailing spaces and tabs after the hex are forgiven; anything else is not.
    const std::size_t end = payload.find_last_not_of(" \t");
    payload = end == std::string_view::npos ? std::string_view() : payload.substr(0, end + 1);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // Columns count from 1 and include the type and its space: in "7 0g", pos is 1 and the bad
        // digit has i = 1, which gives column 4.
        if (kHexValue[static_cast<unsigned char>(payload[i])] == kNotHex)
            return Fail("bad hex digit " + DescribeChar(payload[i]) + " at column " +
                        std::to_string(pos + 2 + i));
    }
    if (payload.size() % 2 != 0)
        return Fail("odd number of hex digits (" + std::to_string(payload.size()) + ")");

    line.kind = InputLine::Kind::Hex;
    line.bytes.resize(payload.size() / 2);
    for (std::size_t i = 0; i < line.bytes.size(); ++i) {
        const int hi = kHexValue[static_cast<unsigned char>(payload[2 * i])];
        const int lo = kHexValue[static_cast<unsigned char>(payload[2 * i + 1])];
        // The first digit is the high half: "4f" gives 4 << 4 | 15 = 79.
        line.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return line;
}

bool ReadWholeFile(const std::string& path, std::size_t maxLength, std::vector<std::uint8_t>& bytes,
                   std::string& error)
{
    std::error_code ec;
    // Opening a directory for reading can succeed on some systems, so it is turned away first. If
    // this test itself fails, the code goes on and the open below decides.
    if (std::filesystem::is_directory(path, ec)) {
        error = "'" + path + "' is a directory";
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open '" + path + "'";
        return false;
    }
    file.seekg(0, std::ios::end);
    // The position at the end is the length; tellg gives -1 when the seek failed, as on a pipe.
    const std::streamoff size = file.tellg();
    if (size < 0) {
        error = "cannot read '" + path + "'";
        return false;
    }
    // Checked before the resize, so an oversized file costs no memory.
    if (static_cast<std::uint64_t>(size) > maxLength) {
        error = "'" + path + "' holds " + std::to_string(size) +
                " bytes, more than one message can carry here (" + std::to_string(maxLength) + ")";
        return false;
    }
    file.seekg(0, std::ios::beg);
    bytes.resize(static_cast<std::size_t>(size));
    // The length was checked against maxLength above, so it fits a read's count.
    if (size > 0 &&
        !file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        error = "cannot read '" + path + "'";
        return false;
    }
    return true;
}

bool MessageFromLine(std::string_view text, std::size_t maxLength, Message& message,
                     std::string& error)
{
    return MessageFromParsedLine(ParseInputLine(text), maxLength, message, error);
}

bool MessageFromParsedLine(InputLine line, std::size_t maxLength, Message& message,
                           std::string& error)
{
    error.clear();
    switch (line.kind) {
    case InputLine::Kind::Blank: return false;
    case InputLine::Kind::Error: error = std::move(line.error); return false;
    case InputLine::Kind::File:
        message.type = line.type;
        return ReadWholeFile(line.path, maxLength, message.bytes, error);
    case InputLine::Kind::Hex:
        if (line.bytes.size() > maxLength) {
            error = "message of " + std::to_string(line.bytes.size()) +
                    " bytes is longer than one message can carry here (" +
                    std::to_string(maxLength) + ")";
            return false;
        }
        message.type = line.type;
        message.bytes = std::move(line.bytes);
        return true;
    }
    return false;
}

void AppendHexLine(std::uint16_t type, const std::uint8_t* data, std::size_t length,
                   std::string& out)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    out += std::to_string(type);
    out += ' ';
    const std::size_t start = out.size();
    // Two digits a byte plus the line feed, sized once and then filled in place. Type 7 with bytes
    // 0a ff gives "7 0aff"; an empty message leaves "7 ", which parses back as empty.
    out.resize(start + 2 * length + 1);
    char* p = &out[start];
    for (std::size_t i = 0; i < length; ++i) {
        *p++ = kDigits[data[i] >> 4];
        *p++ = kDigits[data[i] & 0x0f];
    }
    *p = '\n';
}

// Type 7 with path a.bin gives "7 @a.bin", which ParseInputLine reads as a File line.
void AppendFileLine(std::uint16_t type, std::string_view path, std::string& out)
{
    out += std::to_string(type);
    out += " @";
    out += path;
    out += '\n';
}

}  // namespace sockcat
