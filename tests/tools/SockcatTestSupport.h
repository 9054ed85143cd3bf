#pragma once

// What the sockcat tests share: starting the sockcat binary, learning its port, waiting on
// its output lines, and sockcat connect against a listener of the test's own.

#include "ChildProcess.h"
#include "WirePeer.h"
#include "support/Bytes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// Generous: these deadlines only bound a failing test.
inline Deadline Soon() { return ChildProcess::In(std::chrono::seconds(60)); }

inline std::unique_ptr<ChildProcess> StartSockcat(std::vector<std::string> args)
{
    args.insert(args.begin(), SOCKCAT_PATH);
    return std::make_unique<ChildProcess>(args);
}

inline std::size_t LineCount(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

inline auto HasLines(std::size_t n)
{
    return [n](const std::string& text) { return LineCount(text) >= n; };
}

inline auto Contains(std::string needle)
{
    return [needle = std::move(needle)](const std::string& text) {
        return text.find(needle) != std::string::npos;
    };
}

// The port of a `sockcat listen 0 --bind 127.0.0.1`, from its "listening on" line; 0 if
// that line does not come.
inline std::uint16_t ListeningPort(ChildProcess& child)
{
    const std::string marker = "listening on 127.0.0.1:";
    if (!child.WaitStderr(
            [&](const std::string& err) {
                const auto at = err.find(marker);
                return at != std::string::npos && err.find('\n', at) != std::string::npos;
            },
            Soon()))
        return 0;
    const std::string err = child.Stderr();
    return static_cast<std::uint16_t>(std::stoul(err.substr(err.find(marker) + marker.size())));
}

using KeyValues = std::map<std::string, std::string>;

// The --stats lines of kind `kind` ("stats" or "summary") on standard error, each parsed
// as key=value pairs; a token that is not one fails the test.
inline std::vector<KeyValues> StatsLines(const std::string& err, const std::string& kind)
{
    std::vector<KeyValues> lines;
    std::istringstream in(err);
    const std::string prefix = "sockcat: " + kind + " ";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        KeyValues pairs;
        std::istringstream tokens(line.substr(prefix.size()));
        for (std::string token; tokens >> token;) {
            const auto eq = token.find('=');
            EXPECT_TRUE(eq != std::string::npos && eq > 0 && eq + 1 < token.size())
                << "not key=value: '" << token << "' in: " << line;
            if (eq == std::string::npos)
                continue;
            const std::string value = token.substr(eq + 1);
            EXPECT_EQ(value.find_first_not_of("0123456789."), std::string::npos)
                << "not a number: '" << token << "' in: " << line;
            EXPECT_TRUE(pairs.emplace(token.substr(0, eq), value).second) << "twice: " << token;
        }
        lines.push_back(pairs);
    }
    return lines;
}

inline ::testing::AssertionResult BytesEqual(const std::string& actual, const std::string& expected)
{
    std::string why;
    if (SameBytes(actual, expected, why))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why;
}

inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A fresh directory for the running test.
inline std::filesystem::path ScratchDir()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto dir = std::filesystem::temp_directory_path() /
               ("sockcat-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
                std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// `sockcat [options] connect 127.0.0.1 PORT` against a listener of the test's own, and the
// connection it made.
class SockcatConnectTest : public ::testing::Test {
protected:
    // Starts sockcat with `options` before the command and `extra` after it, and accepts
    // its connection.
    void StartConnect(const std::vector<std::string>& options,
                      const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = options;
        for (const char* word : {"connect", "127.0.0.1"})
            args.push_back(word);
        args.push_back(std::to_string(m_listener.Port()));
        args.insert(args.end(), extra.begin(), extra.end());
        m_child = StartSockcat(args);
        m_peer = m_listener.Accept(Soon());
        ASSERT_TRUE(m_peer.Valid()) << m_child->Stderr();
    }
    // The peer closes; sockcat must then exit 0 having printed exactly `expected`.
    void CloseAndExpect(const std::string& expected)
    {
        m_peer.Close();
        EXPECT_EQ(m_child->WaitExit(Soon()), 0) << m_child->Stderr();
        EXPECT_TRUE(BytesEqual(m_child->Stdout(), expected));
    }

    TcpListener m_listener;
    std::unique_ptr<ChildProcess> m_child;
    TcpConn m_peer;
};

}  // namespace testing_support
