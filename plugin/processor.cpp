#include "plugin/processor.h"

#include "editor/plugin_editor.h"
#include "engine/workdir.h"
#include "plugin/session_thread.h"

namespace
{
constexpr int kSessionThreadStopMs = 5000;
// Past the limit the wait goes on in steps, each one refusing a licence
// prompt again, so a late prompt cannot hold the thread either.
constexpr int kSessionThreadStepMs = 1000;
constexpr int kSessionThreadReportMs = 10000;
} // namespace

LarkspanJuceProcessor::LarkspanJuceProcessor()
  : juce::AudioProcessor(BusesProperties()
                           .withInput("Input", juce::AudioChannelSet::stereo(), true)
                           .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
    parameters(*this, nullptr, juce::Identifier("Parameters"), createParameterLayout())
{
  // About 9 MB; operator new keeps the class's 64-byte alignment.
  njClient = std::make_unique<NJClient>();

  WDL_String workDir;
  if (!WorkDir_DefaultPath(&workDir) || !njClient->SetWorkDir(workDir.Get()))
    juce::Logger::writeToLog("Sorvane: no private work directory; the engine writes no files");

  njClient->m_auto_subscribe = 1;

  // The services, after the engine and in this order; none starts a thread.
  // The OSC server does not listen until started.
  oscServer = std::make_unique<OscServer>(*this);
  // The video companion does not serve until activated.
  videoCompanion = std::make_unique<larkspan::VideoCompanion>(*this);
  // The MIDI mapper's timer is the one thing set running.
  midiMapper = std::make_unique<MidiMapper>(*this, &midiLearn);
  // The geolocation service seeds its own location from the locale.
  geoIpService = std::make_unique<sorvane::GeoIpService>();
}

LarkspanJuceProcessor::~LarkspanJuceProcessor()
{
  // The session thread goes first: everything below is something it may use.
  retireSessionThread("unload");
  geoIpService.reset();
  midiMapper.reset();
  // The OSC server calls into the video companion: it goes first.
  oscServer.reset();
  videoCompanion.reset();
  njClient.reset();
}

void LarkspanJuceProcessor::retireSessionThread(const char* where)
{
  sessionThreadRunning.store(false);
  if (!runThread) return;

  if (!runThread->stop(kSessionThreadStopMs))
  {
    juce::Logger::writeToLog(juce::String("Sorvane: ") + where + ": the session thread did not stop within "
                             + juce::String(kSessionThreadStopMs)
                             + " ms; waiting for it before anything it uses is freed");
    int waited = kSessionThreadStopMs;
    while (!runThread->stop(kSessionThreadStepMs))
    {
      waited += kSessionThreadStepMs;
      if (waited % kSessionThreadReportMs == 0)
        juce::Logger::writeToLog(juce::String("Sorvane: ") + where + ": still waiting for the session thread after "
                                 + juce::String(waited) + " ms");
    }
    juce::Logger::writeToLog(juce::String("Sorvane: ") + where + ": the session thread stopped after about "
                             + juce::String(waited) + " ms");
  }
  runThread.reset();
}

bool LarkspanJuceProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
  if (layouts.getMainOutputChannelSet() != juce::AudioChannelSet::stereo()) return false;
  const auto in = layouts.getMainInputChannelSet();
  return in == juce::AudioChannelSet::stereo() || in == juce::AudioChannelSet::mono() || in.isDisabled();
}

juce::AudioProcessorEditor* LarkspanJuceProcessor::createEditor()
{
  return new LarkspanJuceEditor(*this);
}
