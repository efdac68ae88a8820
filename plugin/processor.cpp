#include "plugin/processor.h"

#include "editor/plugin_editor.h"
#include "engine/workdir.h"
#include "plugin/session_thread.h"

LarkspanJuceProcessor::LarkspanJuceProcessor()
  : juce::AudioProcessor(BusesProperties()
                           .withInput("Input", juce::AudioChannelSet::stereo(), true)
                           .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
    parameters(*this, nullptr, juce::Identifier("Parameters"), createParameterLayout())
{
  njClient = std::make_unique<NJClient>();

  WDL_String workDir;
  if (!WorkDir_DefaultPath(&workDir) || !njClient->SetWorkDir(workDir.Get()))
    juce::Logger::writeToLog("Sorvane: no private work directory; the engine writes no files");

  njClient->m_auto_subscribe = 1;
}

LarkspanJuceProcessor::~LarkspanJuceProcessor()
{
  runThread.reset();
  geoIpService.reset();
  midiMapper.reset();
  videoCompanion.reset();
  oscServer.reset();
  njClient.reset();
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
