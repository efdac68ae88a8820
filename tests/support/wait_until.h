// Waiting for a condition another thread brings about: a synchronisation
// aid, not a timing check (the limit only keeps a broken build from hanging).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace sorvane_test
{

// Polls pred every millisecond until it holds (true) or timeoutMs ran out.
inline bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 5000)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred())
  {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

} // namespace sorvane_test
