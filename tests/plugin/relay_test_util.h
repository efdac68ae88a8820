// Shared pieces of the chat and licence tests: JUCE set up once per test
// program, and a thread that drives a processor's engine the way the
// session thread does (clientLock held around NJClient::Run).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <juce_events/juce_events.h>

#include "plugin/chat_relay.h"
#include "plugin/processor.h"

namespace relay_test
{

class JuceEnvironment : public ::testing::Environment
{
public:
  void SetUp() override { gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
  void TearDown() override { gui.reset(); }

private:
  std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
};

inline void installRelay(LarkspanJuceProcessor& p)
{
  p.njClient->m_chat_callback = sorvaneChatCallback;
  p.njClient->m_chat_user = &p;
  p.njClient->m_license_callback = sorvaneLicenseCallback;
  p.njClient->m_license_user = &p;
}

// Each pass: clientLock taken `depth` times, Run until it has no more work
// (leaving at once when asked to exit), the status published, the lock let
// go, then a 5 ms pause.
class EngineThread : public juce::Thread
{
public:
  EngineThread(LarkspanJuceProcessor& p, int depth = 1) : juce::Thread("NinjamRun"), processor(p), depth(depth) {}
  ~EngineThread() override { stopThread(5000); }

  void run() override
  {
    while (!threadShouldExit())
    {
      for (int i = 0; i < depth; i++) processor.clientLock.enter();
      bool leave = false;
      while (processor.njClient->Run() == 0)
        if (threadShouldExit())
        {
          leave = true;
          break;
        }
      status.store(processor.njClient->GetStatus());
      for (int i = 0; i < depth; i++) processor.clientLock.exit();
      if (leave) return;
      wait(5);
    }
  }

  std::atomic<int> status{-100};

private:
  LarkspanJuceProcessor& processor;
  const int depth;
};

inline std::vector<ChatMessage> drainChat(LarkspanJuceProcessor& p)
{
  std::vector<ChatMessage> out;
  while (auto m = p.chatQueue.try_pop()) out.push_back(std::move(*m));
  return out;
}

} // namespace relay_test
