#pragma once

// A pool for the stream readers' idle buffers, for the wire tests and the fuzz targets: it
// keeps every block given back and hands the last one of the size asked for out again,
// makes a new one only when it has none, and records the sizes given back. It frees what it
// keeps when it goes.

#include <socketlib/wire/BufferPool.h>

#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <utility>
#include <vector>

namespace testing_support {

class RecordingPool : public socketlib::BufferPool {
public:
    RecordingPool() = default;
    RecordingPool(const RecordingPool&) = delete;
    RecordingPool& operator=(const RecordingPool&) = delete;
    ~RecordingPool() override
    {
        for (const auto& block : m_kept)
            std::free(block.first);
    }

    void* Take(std::size_t nBytes) override
    {
        for (auto it = m_kept.rbegin(); it != m_kept.rend(); ++it) {
            if (it->second != nBytes)
                continue;
            void* const p = it->first;
            m_kept.erase(std::next(it).base());
            return p;
        }
        ++m_nMade;
        return std::malloc(nBytes);
    }
    void Give(void* p, std::size_t nBytes) override
    {
        m_given.push_back(nBytes);
        m_kept.emplace_back(p, nBytes);
    }

    std::vector<std::size_t> m_given;  // the size of every block given back, in order
    int m_nMade = 0;                   // blocks Take had to make

private:
    std::vector<std::pair<void*, std::size_t>> m_kept;
};

}  // namespace testing_support
