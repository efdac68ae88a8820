// Feeds arbitrary blocks to the processor's state restore, as a damaged or
// made-up project file would, and checks that whatever it accepted leaves
// every setting in range and every parameter finite, and that its saved
// block restores to the same settings and values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/processor.h"
#include "tests/support/fake_midi_devices.h"

namespace
{
LarkspanJuceProcessor* processor = nullptr;
LarkspanJuceProcessor* mirror = nullptr;

void fail(int line)
{
  fprintf(stderr, "fuzz_plugin_state: check at line %d failed\n", line);
  abort();
}
#define check(ok) ((ok) ? (void)0 : fail(__LINE__))
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  // Kept for the whole run and never destroyed: JUCE's own statics go away
  // at exit in an order that static objects here could not follow.
  static auto* juce = new juce::ScopedJuceInitialiser_GUI;
  (void)juce;
  processor = new LarkspanJuceProcessor;
  mirror = new LarkspanJuceProcessor;
  // Saved devices are opened on every restore: fakes, not the system's.
  for (auto* p : {processor, mirror})
  {
    p->midiMapper->stopTimer();
    sorvane_test::installFakeMidiDevices(*p->midiMapper);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size > (4u << 20)) return 0;
  auto& p = *processor;
  p.setStateInformation(data, (int)size);

  for (int n = 0; n < 4; ++n)
    check(p.localChInput[n] >= 0 && p.localChInput[n] <= 3);
  check(p.routingMode >= 0 && p.routingMode <= 2);
  check(p.oscReceivePort >= 1 && p.oscReceivePort <= 65535);
  check(p.oscSendPort >= 1 && p.oscSendPort <= 65535);
  check(p.scaleFactor == 1.0f);
  check(p.lastServer.isNotEmpty() && p.lastUsername != "anonymous");
  for (auto* param : p.getParameters())
    check(std::isfinite(param->getValue()) && param->getValue() >= 0.0f && param->getValue() <= 1.0f);

  juce::MemoryBlock saved;
  p.getStateInformation(saved);
  auto& q = *mirror;
  q.setStateInformation(saved.getData(), (int)saved.getSize());
  check(q.lastServer == p.lastServer && q.lastUsername == p.lastUsername);
  check(q.chatSidebarVisible == p.chatSidebarVisible && q.infoStripVisible == p.infoStripVisible
        && q.worldMapVisible == p.worldMapVisible);
  for (int n = 0; n < 4; ++n)
    check(q.localChInput[n] == p.localChInput[n] && q.localChTx[n].load() == p.localChTx[n].load());
  check(q.routingMode == p.routingMode && q.oscEnabled == p.oscEnabled && q.oscSendIP == p.oscSendIP
        && q.oscReceivePort == p.oscReceivePort && q.oscSendPort == p.oscSendPort);
  check(q.midiMapper->getDeviceIds() == p.midiMapper->getDeviceIds());
  const auto ma = p.midiMapper->getAllMappings(), mb = q.midiMapper->getAllMappings();
  check(ma.size() == mb.size() && (int)ma.size() <= p.getParameters().size());
  for (size_t i = 0; i < ma.size(); ++i)
    check(ma[i].paramId == mb[i].paramId && ma[i].number == mb[i].number && ma[i].channel == mb[i].channel
          && ma[i].type == mb[i].type);
  check(!p.parameters.state.getChildWithName("MidiMappings").isValid());
  const auto& a = p.getParameters();
  const auto& b = q.getParameters();
  for (int i = 0; i < a.size(); ++i)
    check(std::abs(a[i]->getValue() - b[i]->getValue()) < 1e-4f);
  return 0;
}
