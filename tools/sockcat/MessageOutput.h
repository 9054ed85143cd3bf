#pragma once

// Where sockcat puts the messages it receives: one line each on an output stream, flushed
// after every line, either the message in hex or, with a save directory, the name of the
// file that now holds it (DIR/000001.bin, DIR/000002.bin, ...); or, raw, the message bytes
// alone, flushed after every message. Not thread safe: one thread (the loop thread) writes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace sockcat {

class MessageOutput {
public:
    // saveDir empty: hex lines. The stream is not owned; null writes no lines (--quiet),
    // though files are still saved. raw: the bytes alone (saveDir must be empty).
    MessageOutput(std::FILE* out, std::string saveDir, bool raw = false);

    // Makes the save directory if there is one and it does not exist yet.
    bool Prepare(std::string& error);
    // Writes one message. False with `error` set when the line or the file could not be
    // written.
    bool Write(std::uint16_t type, const std::uint8_t* data, std::size_t length,
               std::string& error);

    // Name of the file of message number n (1, 2, ...) in the save directory.
    std::string SavePath(std::uint64_t n) const;

private:
    // Writes and flushes the bytes (none: flushes only).
    bool Put(const std::uint8_t* data, std::size_t length, std::string& error);

    std::FILE* m_out;
    std::string m_saveDir;
    bool m_raw;
    std::uint64_t m_saved = 0;
    std::string m_line;  // reused, so a stream of messages does not allocate for each
};

}  // namespace sockcat
