#include "plugin/processor.h"
#include "plugin/session_thread.h"

void LarkspanJuceProcessor::prepareToPlay(double sampleRate, int samplesPerBlock)
{
  hostSampleRate = sampleRate;
  runThread.reset();
  runThread = std::make_unique<NinjamRunThread>(*this);
  runThread->startThread();
}

void LarkspanJuceProcessor::releaseResources() { runThread.reset(); }
