#pragma once

// The line format in which sockcat reads and writes messages, one a line:
//
//   TYPE HEX     TYPE decimal 0..65535, HEX the message bytes, two hex digits each
//                ("7 68656c6c6f"; "3 " or "3" is an empty message)
//   TYPE @PATH   the message is the whole contents of the file PATH
//
// Output is always lower-case hex; input also takes upper-case digits. Pure code: nothing
// here touches a socket or a thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sockcat {

struct Message {
    std::uint16_t type = 0;
    std::vector<std::uint8_t> bytes;
};

// One input line, parsed. A Blank line (empty, or only spaces and tabs) is skipped silently.
struct InputLine {
    enum class Kind { Blank, Hex, File, Error };
    Kind kind = Kind::Blank;
    std::uint16_t type = 0;
    std::vector<std::uint8_t> bytes;  // Kind::Hex
    std::string path;                 // Kind::File
    std::string error;                // Kind::Error: what is wrong, without the line number
};

// Parses one line, without its '\n' (a trailing '\r' is ignored).
InputLine ParseInputLine(std::string_view line);

// Turns one input line into a message: parses it, reads the file of a `TYPE @PATH` line and
// refuses a message longer than maxLength. False with `error` set for a line to skip;
// false with an empty `error` for a blank line.
bool MessageFromLine(std::string_view line, std::size_t maxLength, Message& message,
                     std::string& error);
// The same for a line already parsed (not Kind::Error).
bool MessageFromParsedLine(InputLine line, std::size_t maxLength, Message& message,
                           std::string& error);

// Reads the whole of a file of at most maxLength bytes. False with `error` set when it cannot
// be read or is longer.
bool ReadWholeFile(const std::string& path, std::size_t maxLength, std::vector<std::uint8_t>& bytes,
                   std::string& error);

// Appends "TYPE HEX\n" (lower-case hex; "TYPE \n" for an empty message).
void AppendHexLine(std::uint16_t type, const std::uint8_t* data, std::size_t length,
                   std::string& out);
// Appends "TYPE @PATH\n".
void AppendFileLine(std::uint16_t type, std::string_view path, std::string& out);

// Cuts a byte stream into lines. Feed it what is read; each complete line is handed to the
// callback without its '\n'. Finish hands over a last line that has no '\n'.
class LineSplitter {
public:
    template <class Fn>
    void Feed(const char* data, std::size_t length, Fn&& onLine)
    {
        std::size_t start = 0;
        for (std::size_t i = 0; i < length; ++i) {
            if (data[i] != '\n')
                continue;
            if (m_partial.empty()) {
                onLine(std::string_view(data + start, i - start));
            } else {
                m_partial.append(data + start, i - start);
                onLine(std::string_view(m_partial));
                m_partial.clear();
            }
            start = i + 1;
        }
        m_partial.append(data + start, length - start);
    }
    template <class Fn>
    void Finish(Fn&& onLine)
    {
        if (!m_partial.empty())
            onLine(std::string_view(m_partial));
        m_partial.clear();
    }

private:
    std::string m_partial;
};

}  // namespace sockcat
