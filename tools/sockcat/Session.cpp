#include "Session.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace sockcat {

Session::Session(const Options& options, MessageOutput& output)
    : m_options(options), m_output(output), m_loop(socketlib::EventLoop::Current())
{
}

void Session::Finish(int exitCode)
{
    if (!m_finished) {
        m_finished = true;
        m_exitCode = exitCode;
    }
    m_loop.Quit();
}

void Session::RequestStop()
{
    m_stopRequested = true;
    m_loop.Quit();
}

int Session::Run()
{
    using Clock = std::chrono::steady_clock;
    m_lastReceived = Clock::now();
    while (!m_finished && !m_stopRequested) {
        if (!m_options.idleSeconds) {
            m_loop.Run();
            continue;
        }
        const auto idleEnd = m_lastReceived + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(*m_options.idleSeconds));
        const auto now = Clock::now();
        if (now >= idleEnd) {
            Finish(0);
            break;
        }
        const double waitMs = std::chrono::duration<double, std::milli>(idleEnd - now).count();
        constexpr double kLongestWaitMs = 3600e3;  // keeps the count an int; the loop goes round
        m_loop.RunFor(static_cast<int>(std::ceil(std::min(waitMs, kLongestWaitMs))));
    }
    return m_stopRequested && !m_finished ? 0 : m_exitCode;
}

InputPump::InputPump(Session& session, std::size_t maxLength,
                     std::function<void(const Message&)> send, std::function<void()> onEnd)
    : m_session(session),
      m_send(std::move(send)),
      m_onEnd(std::move(onEnd)),
      m_reader(
          STDIN_FILENO, maxLength,
          [this](std::shared_ptr<Message> message) {
              m_session.Loop().Post([this, message] {
                  if (!m_session.Finished())
                      m_send(*message);
                  m_reader.Done();
              });
          },
          [this] {
              m_session.Loop().Post([this] {
                  if (!m_session.Finished())
                      m_onEnd();
              });
          })
{
}

}  // namespace sockcat
