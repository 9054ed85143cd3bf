#pragma once

// The messages a hook was handed, in order, with waits for them.

#include "support/Bytes.h"
#include "support/Wait.h"

#include <chrono>
#include <cstddef>
#include <vector>

namespace testing_support {

// Records messages from the thread that runs the hook; read and waited on from any other.
class Recorder {
public:
    void Add(DWORD len, const BYTE* p, WORD type, DWORD fromIP = 0)
    {
        m_messages.Change([&](std::vector<Message>& all) {
            all.push_back(Message{type, Bytes(p, p + len), fromIP});
        });
    }
    // Waits until n messages have come.
    bool WaitFor(std::size_t n, std::chrono::milliseconds deadline = kDeadline) const
    {
        return m_messages.WaitUntil(
            [&](const std::vector<Message>& all) { return all.size() >= n; }, deadline);
    }
    // Waits until a message of data type `type` has come.
    bool WaitForType(WORD type, std::chrono::milliseconds deadline = kDeadline) const
    {
        return m_messages.WaitUntil(
            [&](const std::vector<Message>& all) {
                for (const auto& m : all)
                    if (m.type == type)
                        return true;
                return false;
            },
            deadline);
    }
    std::vector<Message> Snapshot() const { return m_messages.load(); }
    std::size_t Count() const
    {
        return m_messages.Read([](const std::vector<Message>& all) { return all.size(); });
    }

private:
    Observed<std::vector<Message>> m_messages;
};

}  // namespace testing_support
