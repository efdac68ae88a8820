#pragma once

// Shared by the processor, state and preparation tests: one JUCE
// initialiser per executable, a logger that keeps its lines, and session
// threads whose pass is replaced by a scripted probe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/processor.h"
#include "plugin/session_thread.h"
#include "support/juce_test_env.h"

namespace sorvane_test
{


// Keeps every line written through juce::Logger while it is installed.
class CapturingLogger : public juce::Logger
{
public:
  CapturingLogger() { juce::Logger::setCurrentLogger(this); }
  ~CapturingLogger() override { juce::Logger::setCurrentLogger(nullptr); }

  bool contains(const juce::String& fragment) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
      if (l.contains(fragment)) return true;
    return false;
  }
  juce::StringArray lines() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

protected:
  void logMessage(const juce::String& message) override
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.add(message);
  }

private:
  mutable std::mutex mutex_;
  juce::StringArray lines_;
};

// What a probe thread saw; outlives the thread and the processor.
struct ProbeRecord
{
  std::atomic<bool> started{false};
  std::atomic<bool> waitingForLicence{false};
  std::atomic<int> licenceAnswer{0};
  std::atomic<bool> licenceTimedOut{false};
  std::atomic<bool> touchedEngineAfterExit{false};
  std::atomic<bool> finished{false};
};

// Waits for a flag another thread sets; a synchronisation aid, not a timing
// check (the limit only keeps a broken build from hanging).
inline bool eventually(const std::function<bool()>& condition)
{
  for (int i = 0; i < 30000; ++i)
  {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

enum class ProbeScript
{
  idle,          // leaves as soon as it is asked to
  licenceWait,   // waits for a licence answer like the relay does
  ignoresExit,   // keeps running for a while after it was asked to exit
};

// A session thread whose pass is a script. At its end it uses the engine
// and the processor's locks, as the real pass does, so a processor that
// frees them too early shows up under the address sanitizer.
class ProbeThread : public NinjamRunThread
{
public:
  ProbeThread(LarkspanJuceProcessor& owner, ProbeScript script, std::shared_ptr<ProbeRecord> record,
              int ignoreExitMs = 0)
    : NinjamRunThread(owner), owner_(owner), script_(script), record_(std::move(record)), ignoreExitMs_(ignoreExitMs)
  {
  }
  ~ProbeThread() override { stop(120000); }

  void run() override
  {
    record_->started = true;
    switch (script_)
    {
    case ProbeScript::idle:
      while (!threadShouldExit())
        wait(20);
      break;
    case ProbeScript::licenceWait:
    {
      std::unique_lock<std::mutex> lock(owner_.licenseMutex);
      owner_.licenseResponse.store(0);
      record_->waitingForLicence = true;
      const bool answered = owner_.licenseCondition.wait_for(lock, std::chrono::seconds(60),
                                                             [this] { return owner_.licenseResponse.load() != 0; });
      record_->licenceTimedOut = !answered;
      record_->licenceAnswer = owner_.licenseResponse.load();
      break;
    }
    case ProbeScript::ignoresExit:
      while (!threadShouldExit())
        wait(20);
      // Deaf to the request for a while, like a pass stuck in a call.
      juce::Thread::sleep(ignoreExitMs_);
      break;
    }

    {
      const juce::ScopedLock lock(owner_.clientLock);
      if (owner_.njClient != nullptr)
      {
        owner_.njClient->GetStatus();
        record_->touchedEngineAfterExit = true;
      }
    }
    {
      std::lock_guard<std::mutex> lock(owner_.usersMutex);
      owner_.cachedUsers.clear();
    }
    record_->finished = true;
  }

private:
  LarkspanJuceProcessor& owner_;
  ProbeScript script_;
  std::shared_ptr<ProbeRecord> record_;
  int ignoreExitMs_;
};

// Replaces the processor's session thread by a started probe.
inline std::shared_ptr<ProbeRecord> installProbe(LarkspanJuceProcessor& processor, ProbeScript script,
                                                 int ignoreExitMs = 0)
{
  auto record = std::make_shared<ProbeRecord>();
  processor.retireSessionThread("test");
  processor.runThread = std::make_unique<ProbeThread>(processor, script, record, ignoreExitMs);
  processor.runThread->startThread();
  eventually([&] { return record->started.load(); });
  return record;
}

} // namespace sorvane_test
