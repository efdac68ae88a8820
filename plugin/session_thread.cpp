#include "plugin/session_thread.h"

#include "plugin/processor.h"

NinjamRunThread::NinjamRunThread(LarkspanJuceProcessor& owner) : juce::Thread("NinjamRun"), processor(owner) {}

NinjamRunThread::~NinjamRunThread() { stop(5000); }

bool NinjamRunThread::stop(int timeoutMs)
{
  signalThreadShouldExit();
  {
    std::lock_guard<std::mutex> lock(processor.licenseMutex);
    processor.licenseResponse.store(-1);
  }
  processor.licenseCondition.notify_all();
  notify();
  return waitForThreadToExit(timeoutMs);
}

void NinjamRunThread::run()
{
  while (!threadShouldExit())
    wait(50);
}
