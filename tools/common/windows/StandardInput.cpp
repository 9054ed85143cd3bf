#include <tools/common/StandardInput.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

// A read of standard input (a console or a pipe) cannot be woken on Windows, only cancelled
// (CancelSynchronousIo). The reading thread is a Win32 thread, so that Stop holds its handle.

namespace tools {

struct StandardInput::Reader {
    ChunkFn onChunk;
    EndFn onEnd;
    std::atomic<bool> stopping{false};
    HANDLE thread = nullptr;

    static DWORD WINAPI ThreadProc(LPVOID self)
    {
        static_cast<Reader*>(self)->Run();
        return 0;
    }

    void Run()
    {
        std::vector<char> buffer(1 << 16);
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        while (!stopping) {
            DWORD got = 0;
            if (!ReadFile(input, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
                if (GetLastError() == ERROR_OPERATION_ABORTED)
                    return;  // stopped: deliver nothing more, not even the end
                break;       // a pipe whose writer has gone, or an error: the end of the input
            }
            if (got == 0)
                break;
            if (stopping)
                return;
            onChunk(buffer.data(), got);
        }
        if (!stopping)
            onEnd();
    }
};

StandardInput::StandardInput(ChunkFn onChunk, EndFn onEnd) : m_reader(std::make_unique<Reader>())
{
    m_reader->onChunk = std::move(onChunk);
    m_reader->onEnd = std::move(onEnd);
}

StandardInput::~StandardInput() { Stop(); }

void StandardInput::Start()
{
    m_reader->thread = CreateThread(nullptr, 0, &Reader::ThreadProc, m_reader.get(), 0, nullptr);
    if (!m_reader->thread) {
        std::fprintf(stderr, "cannot start the thread that reads standard input (error %lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        std::exit(1);
    }
}

void StandardInput::Stop()
{
    m_reader->stopping = true;
    if (!m_reader->thread)
        return;
    // The thread may not be in its read yet when the first cancel comes, so it is cancelled
    // until it has ended.
    do
        CancelSynchronousIo(m_reader->thread);
    while (WaitForSingleObject(m_reader->thread, 50) == WAIT_TIMEOUT);
    CloseHandle(m_reader->thread);
    m_reader->thread = nullptr;
}

}  // namespace tools
