// The tools' standard input reader against a pipe put in place of the test's own standard
// input: every byte in order and the end once, and a Stop that wakes a read which would
// otherwise block for ever (on Windows, by cancelling it), after which nothing is delivered.

#include <tools/common/StandardInput.h>

#include "support/Bytes.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <unistd.h>
#endif

namespace {

using testing_support::Bytes;
using testing_support::Pattern;

// A pipe whose reading end is the process's standard input while the object lives; the
// writing end is the test's.
class PipedStandardInput {
public:
    PipedStandardInput()
    {
#if defined(_WIN32)
        m_saved = GetStdHandle(STD_INPUT_HANDLE);
        HANDLE read = nullptr;
        EXPECT_TRUE(CreatePipe(&read, &m_writer, nullptr, 0));
        EXPECT_TRUE(SetStdHandle(STD_INPUT_HANDLE, read));
        m_reader = read;
#else
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        m_saved = ::dup(STDIN_FILENO);
        EXPECT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
        ::close(fds[0]);
        m_writer = fds[1];
#endif
    }
    ~PipedStandardInput()
    {
        CloseWriter();
#if defined(_WIN32)
        SetStdHandle(STD_INPUT_HANDLE, m_saved);
        CloseHandle(m_reader);
#else
        ::dup2(m_saved, STDIN_FILENO);
        ::close(m_saved);
#endif
    }

    void Write(const Bytes& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
#if defined(_WIN32)
            DWORD n = 0;
            ASSERT_TRUE(WriteFile(m_writer, bytes.data() + done,
                                  static_cast<DWORD>(bytes.size() - done), &n, nullptr));
#else
            const ssize_t n = ::write(m_writer, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
#endif
            done += static_cast<std::size_t>(n);
        }
    }
    // The end of the input, as a program that feeds a pipe and exits gives it.
    void CloseWriter()
    {
#if defined(_WIN32)
        if (m_writer)
            CloseHandle(m_writer);
        m_writer = nullptr;
#else
        if (m_writer >= 0)
            ::close(m_writer);
        m_writer = -1;
#endif
    }

private:
#if defined(_WIN32)
    HANDLE m_saved = nullptr;
    HANDLE m_reader = nullptr;
    HANDLE m_writer = nullptr;
#else
    int m_saved = -1;
    int m_writer = -1;
#endif
};

// What the reader delivered, as its thread hands it over.
struct Received {
    struct Delivered {
        Bytes bytes;
        int ends = 0;
    };
    testing_support::Observed<Delivered> delivered;

    tools::StandardInput MakeInput()
    {
        return tools::StandardInput(
            [this](const char* data, std::size_t size) {
                delivered.Change(
                    [&](Delivered& d) { d.bytes.insert(d.bytes.end(), data, data + size); });
            },
            [this] { delivered.Change([](Delivered& d) { ++d.ends; }); });
    }
    bool WaitFor(std::size_t size)
    {
        return delivered.WaitUntil([&](const Delivered& d) { return d.bytes.size() >= size; });
    }
    bool WaitForTheEnd()
    {
        return delivered.WaitUntil([](const Delivered& d) { return d.ends > 0; });
    }
    Delivered Now() const { return delivered.load(); }
};

TEST(StandardInput, DeliversEveryByteInOrderThenTheEndOnce)
{
    PipedStandardInput pipe;
    Received received;
    tools::StandardInput input(received.MakeInput());
    input.Start();
    // More than one read's worth, in pieces that a read may join or split.
    const Bytes parts[] = {Pattern(1, 1), Pattern(70000, 2), Pattern(3, 3), Pattern(200000, 4)};
    Bytes all;
    std::thread writer([&] {
        for (const Bytes& part : parts) {
            pipe.Write(part);
            all.insert(all.end(), part.begin(), part.end());
        }
        pipe.CloseWriter();
    });
    writer.join();
    ASSERT_TRUE(received.WaitForTheEnd()) << "the end of the input was not delivered";
    EXPECT_EQ(received.Now().bytes, all);
    input.Stop();
    EXPECT_EQ(received.Now().ends, 1);
}

TEST(StandardInput, StopWakesABlockedReadAndNothingIsDeliveredAfterIt)
{
    PipedStandardInput pipe;
    Received received;
    tools::StandardInput input(received.MakeInput());
    input.Start();
    const Bytes first = Pattern(100, 5);
    pipe.Write(first);
    // Delivered: the thread is in its next read, or about to be, on a pipe that stays open.
    ASSERT_TRUE(received.WaitFor(first.size()));
    input.Stop();  // returns only once the thread has ended
    pipe.Write(Pattern(100, 6));
    pipe.CloseWriter();
    input.Stop();  // a second Stop is harmless
    const auto now = received.Now();
    EXPECT_EQ(now.bytes, first);
    EXPECT_EQ(now.ends, 0) << "a stopped reader reports no end";
}

TEST(StandardInput, StopBeforeAnyInputEndsTheReader)
{
    PipedStandardInput pipe;
    Received received;
    {
        tools::StandardInput input(received.MakeInput());
        input.Start();
    }  // destroyed while its thread may still be starting or already reading
    const auto now = received.Now();
    EXPECT_TRUE(now.bytes.empty());
    EXPECT_EQ(now.ends, 0);
}

}  // namespace
