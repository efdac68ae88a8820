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
  // Refuses a waiting licence prompt, asks the thread to exit and waits at
  // most 5000 ms for it.
  ~NinjamRunThread() override;

  void run() override;

private:
  LarkspanJuceProcessor& processor;
};
