#include "MessageOutput.h"

#include "MessageLine.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace sockcat {

MessageOutput::MessageOutput(std::FILE* out, std::string saveDir, bool raw)
    : m_out(out),
      m_saveDir(std::move(saveDir)),
      m_raw(raw)
{
}

bool MessageOutput::Prepare(std::string& error)
{
    if (m_saveDir.empty())
        return true;
    std::error_code ec;
    std::filesystem::create_directories(m_saveDir, ec);
    if (ec || !std::filesystem::is_directory(m_saveDir, ec)) {
        error = "cannot make the directory '" + m_saveDir + "'" + (ec ? ": " + ec.message() : "");
        return false;
    }
    return true;
}

std::string MessageOutput::SavePath(std::uint64_t n) const
{
    char name[32];
    std::snprintf(name, sizeof name, "%06" PRIu64 ".bin", n);
    return m_saveDir == "/" ? "/" + std::string(name) : m_saveDir + "/" + name;
}

bool MessageOutput::Write(std::uint16_t type, const std::uint8_t* data, std::size_t length,
                          std::string& error)
{
    if (m_raw)
        return Put(data, length, error);
    m_line.clear();
    if (m_saveDir.empty()) {
        AppendHexLine(type, data, length, m_line);
    } else {
        const std::string path = SavePath(m_saved + 1);
        std::FILE* file = std::fopen(path.c_str(), "wb");
        const bool written = file && (length == 0 || std::fwrite(data, 1, length, file) == length);
        const bool closed = file && std::fclose(file) == 0;
        if (!written || !closed) {
            error = "cannot write '" + path + "'";
            return false;
        }
        ++m_saved;
        AppendFileLine(type, path, m_line);
    }
    return Put(reinterpret_cast<const std::uint8_t*>(m_line.data()), m_line.size(), error);
}

bool MessageOutput::Put(const std::uint8_t* data, std::size_t length, std::string& error)
{
    if (!m_out)
        return true;
    if ((length != 0 && std::fwrite(data, 1, length, m_out) != length) || std::fflush(m_out) != 0) {
        error = std::string("cannot write to the output: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace sockcat
