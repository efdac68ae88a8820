#pragma once

// NinjamRunThread ("NinjamRun"): drives the engine for the processor. Every
// mutating engine call after construction is made from this thread while it
// holds the processor's clientLock.

#include <juce_core/juce_core.h>

class LarkspanJuceProcessor;

class NinjamRunThread : public juce::Thread
{
public:
  explicit NinjamRunThread(LarkspanJuceProcessor& owner);
  // Calls stop(5000).
  ~NinjamRunThread() override;

  // Asks the thread to exit, refuses a waiting licence prompt and waits at
  // most timeoutMs for the thread to end. Never kills the thread: returns
  // false when it is still running (the caller must then keep alive
  // everything the thread can touch).
  bool stop(int timeoutMs);

  void run() override;

private:
  LarkspanJuceProcessor& processor;
};
