#include "plugin/session_thread.h"

#include "plugin/processor.h"

NinjamRunThread::NinjamRunThread(LarkspanJuceProcessor& owner) : juce::Thread("NinjamRun"), processor(owner) {}

NinjamRunThread::~NinjamRunThread()
{
  signalThreadShouldExit();
  {
    std::lock_guard<std::mutex> lock(processor.licenseMutex);
    processor.licenseResponse.store(-1);
  }
  processor.licenseCondition.notify_all();
  stopThread(5000);
}

void NinjamRunThread::run()
{
  while (!threadShouldExit())
    wait(50);
}
