// The processor as the host sees it before any audio: members after
// construction, bus layouts, the small virtual operations, the rings, and the
// order in which it takes itself apart around a live session thread.

#include "tests/plugin/processor_fixture.h"

using sorvane_test::CapturingLogger;
using sorvane_test::installProbe;
using sorvane_test::ProbeScript;

namespace
{

TEST(Processor, FreshProcessorHasItsDefaults)
{
  LarkspanJuceProcessor p;
  EXPECT_EQ(p.lastServer, juce::String(sorvane::kDefaultServerAddress));
  EXPECT_TRUE(p.lastServer.endsWith(":2049"));
  EXPECT_TRUE(p.lastUsername.isEmpty());
  EXPECT_FLOAT_EQ(p.scaleFactor, 1.0f);
  EXPECT_EQ(p.routingMode, 0);
  EXPECT_TRUE(p.chatSidebarVisible);
  EXPECT_FALSE(p.infoStripVisible);
  EXPECT_TRUE(p.worldMapVisible);
  // One expected flag per local channel: the first starts with its flag set, the other three
  // clear, and channel n starts on input n.
  const bool tx[4] = {true, false, false, false};
  for (int n = 0; n < 4; ++n)
  {
    EXPECT_EQ(p.localChTx[n].load(), tx[n]);
    EXPECT_EQ(p.localChInput[n], n);
  }
  EXPECT_FALSE(p.oscEnabled);
  EXPECT_EQ(p.oscReceivePort, 9000);
  EXPECT_EQ(p.oscSendIP, "127.0.0.1");
  EXPECT_EQ(p.oscSendPort, 9001);
  EXPECT_FLOAT_EQ(p.prelistenVolume.load(), 0.7f);
  EXPECT_EQ(p.remoteSlotCount, 0);

  // Nothing runs and nothing is connected until the host prepares.
  EXPECT_EQ(p.runThread, nullptr);
  // A null engine ends the test here, because the lines below dereference it.
  ASSERT_NE(p.njClient, nullptr);
  // A remainder of 0 means the object starts on a 64-byte boundary. The engine is reached through
  // a smart pointer and the processor is a local variable, so the two checks cover separate
  // allocations.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p.njClient.get()) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&p) % 64, 0u);
  EXPECT_EQ(p.njClient->m_auto_subscribe, 1);

  // Every service is built; none listens, serves or runs a thread yet.
  ASSERT_NE(p.oscServer, nullptr); // built, not listening until started
  EXPECT_FALSE(p.oscServer->isRunning());
  // The MIDI mapper is built, with nothing mapped, no device open and no learn armed.
  ASSERT_NE(p.midiMapper, nullptr);
  EXPECT_EQ(p.midiMapper->getMappingCount(), 0);
  EXPECT_EQ(p.midiMapper->getDeviceIds(), std::make_pair(juce::String(), juce::String()));
  // The exception to the idle state: the mapper's timer already runs after construction.
  EXPECT_TRUE(p.midiMapper->isTimerRunning());
  EXPECT_FALSE(p.midiLearn.learnState().armed);
  ASSERT_NE(p.videoCompanion, nullptr);
  EXPECT_FALSE(p.videoCompanion->isActive()) << "built, not serving";
  // The geolocation service exists, its worker not started.
  ASSERT_NE(p.geoIpService, nullptr);
  EXPECT_FALSE(p.geoIpService->isThreadRunning());
  // The own location is already valid while the worker is not running, so a reader need not wait
  // for the thread.
  EXPECT_TRUE(p.geoIpService->getSelfGeo().valid);
}

TEST(Processor, BusLayouts)
{
  using Set = juce::AudioChannelSet;
  // Each row changes one side and keeps the other stereo, so a failure points to either the input
  // rule or the output rule. Input may be stereo, mono or disabled; output must be stereo.
  struct Case
  {
    const char* name;
    Set input, output;
    bool accepted;
  };
  const Case cases[] = {
    {"stereo in, stereo out", Set::stereo(), Set::stereo(), true},
    {"mono in", Set::mono(), Set::stereo(), true},
    {"disabled in", Set::disabled(), Set::stereo(), true},
    {"mono out", Set::stereo(), Set::mono(), false},
    {"disabled out", Set::stereo(), Set::disabled(), false},
    {"5.1 in", Set::create5point1(), Set::stereo(), false},
    {"quad out", Set::stereo(), Set::quadraphonic(), false},
  };
  LarkspanJuceProcessor p;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Built afresh for each row, since add() appends and a reused layout would gather buses from
    // earlier rows.
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(c.input);
    layout.outputBuses.add(c.output);
    EXPECT_EQ(p.isBusesLayoutSupported(layout), c.accepted);
  }

  // Buses as built: one stereo "Input", one stereo "Output", both on.
  ASSERT_EQ(p.getBusCount(true), 1);
  // Both counts are asserted first because getBus(…, 0) is dereferenced below.
  ASSERT_EQ(p.getBusCount(false), 1);
  EXPECT_EQ(p.getBus(true, 0)->getName(), "Input");
  EXPECT_EQ(p.getBus(false, 0)->getName(), "Output");
  EXPECT_EQ(p.getBus(true, 0)->getCurrentLayout(), Set::stereo());
  EXPECT_TRUE(p.getBus(true, 0)->isEnabled());
  EXPECT_FALSE(p.canAddBus(true));
  EXPECT_FALSE(p.canRemoveBus(false));
}

TEST(Processor, SmallVirtualOperations)
{
  LarkspanJuceProcessor p;
  EXPECT_EQ(p.getName(), "Sorvane");
  EXPECT_EQ(p.getTailLengthSeconds(), 0.0);
  EXPECT_TRUE(p.acceptsMidi());
  EXPECT_TRUE(p.producesMidi());
  EXPECT_FALSE(p.isMidiEffect());
  EXPECT_TRUE(p.hasEditor());
  EXPECT_EQ(p.getNumPrograms(), 1);
  // There is one program, so -1, 1 and 99 are out of range. Selecting them must leave program 0
  // current, and renaming must have no effect, even for the valid index 0.
  for (int index : {-1, 0, 1, 99})
  {
    p.setCurrentProgram(index);
    EXPECT_EQ(p.getCurrentProgram(), 0);
    EXPECT_TRUE(p.getProgramName(index).isEmpty());
    p.changeProgramName(index, "x");
    EXPECT_TRUE(p.getProgramName(index).isEmpty());
  }
}

TEST(ProcessorParameters, IdentifiersAndVersionHintsInHostOrder)
{
  // Built in the order the host sees: 4 master and metronome entries, 4 * 3 local, 16 * 4 remote,
  // 4 local solos and metroPan make 85. Identifier and hint are compared by position, so a
  // parameter inserted in the middle fails even if every old name still exists.
  std::vector<std::pair<juce::String, int>> expected = {
    {"masterVol", 1}, {"masterMute", 1}, {"metroVol", 1}, {"metroMute", 1}};
  for (int n = 0; n < 4; ++n)
    for (const char* f : {"localVol_", "localPan_", "localMute_"})
      expected.emplace_back(f + juce::String(n), 1);
  for (int m = 0; m < 16; ++m)
    for (const char* f : {"remoteVol_", "remotePan_", "remoteMute_", "remoteSolo_"})
      expected.emplace_back(f + juce::String(m), 3);
  // The local solos follow the whole remote block instead of sitting with their channels, and
  // carry hint 3 like the remote entries.
  for (int n = 0; n < 4; ++n)
    expected.emplace_back("localSolo_" + juce::String(n), 3);
  expected.emplace_back("metroPan", 3);

  LarkspanJuceProcessor p;
  const auto& params = p.getParameters();
  // Both sizes are asserted because the loop indexes both lists up to 84.
  ASSERT_EQ(params.size(), 85);
  ASSERT_EQ(expected.size(), 85u);
  for (int i = 0; i < 85; ++i)
  {
    auto* param = dynamic_cast<juce::RangedAudioParameter*>(params[i]);
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(param->paramID, expected[(size_t)i].first) << "position " << i + 1;
    EXPECT_EQ(param->getVersionHint(), expected[(size_t)i].second) << param->paramID;
  }
  // Literal positions check the arithmetic apart from the built list: remote entries begin at
  // index 16 with four per slot, so 16 + 9 * 4 = 52 is the volume of slot 9 and 16 + 15 * 4 + 3 =
  // 79 the solo of slot 15.
  EXPECT_EQ(dynamic_cast<juce::RangedAudioParameter*>(params[52])->paramID, "remoteVol_9");
  EXPECT_EQ(dynamic_cast<juce::RangedAudioParameter*>(params[79])->paramID, "remoteSolo_15");

  // Volumes top out at 2.0 and snap to 0.01.
  auto* master = p.parameters.getParameter("masterVol");
  // The setter takes a normalised value, so 1.0 means the top of the range, not a gain of 1.
  master->setValueNotifyingHost(1.0f);
  EXPECT_FLOAT_EQ(p.parameters.getRawParameterValue("masterVol")->load(), 2.0f);
  master->setValueNotifyingHost(master->convertTo0to1(1.234f));
  EXPECT_NEAR(p.parameters.getRawParameterValue("masterVol")->load(), 1.23f, 1e-6f);
}

// Fills a ring without a consumer: N slots take N - 1 items, the next is
// dropped, and the kept ones come out oldest first.
template <class T, size_t N, class Make, class Key>
void checkRing(larkspan::SpscRing<T, N>& ring, size_t usable, Make make, Key key)
{
  // A failed ASSERT leaves this helper only; the calling test goes on to its next ring.
  for (size_t i = 0; i < usable; ++i)
    ASSERT_TRUE(ring.try_push(make((int)i))) << i;
  // The refused item carries -1, a key no kept item has, so a push that overwrote a slot would
  // show up in the order check below.
  EXPECT_FALSE(ring.try_push(make(-1)));
  for (size_t i = 0; i < usable; ++i)
  {
    auto item = ring.try_pop();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(key(*item), (int)i);
  }
  EXPECT_FALSE(ring.try_pop().has_value());
  // Drained, it takes items again.
  EXPECT_TRUE(ring.try_push(make(7)));
  EXPECT_EQ(key(*ring.try_pop()), 7);
}

TEST(ProcessorRings, CapacitiesAndDropRules)
{
  auto p = std::make_unique<LarkspanJuceProcessor>();
  {
    SCOPED_TRACE("commands: 256 slots");
    // The first callable wraps a number in a queue item and the second reads it back. std::get
    // throws if the variant holds another type, so the item's kind is checked along with its
    // number.
    checkRing(
      p->commandQueue, 255,
      [](int i) { return larkspan::SessionCommand(larkspan::SendChatCommand{"MSG", "", std::to_string(i)}); },
      [](const larkspan::SessionCommand& c) { return std::stoi(std::get<larkspan::SendChatCommand>(c).text); });
  }
  {
    SCOPED_TRACE("events: 256 slots");
    checkRing(
      p->eventQueue, 255, [](int i) { return larkspan::SessionEvent(larkspan::BpiChangedEvent{0, i}); },
      [](const larkspan::SessionEvent& e) { return std::get<larkspan::BpiChangedEvent>(e).newBpi; });
  }
  {
    SCOPED_TRACE("chat: 128 slots");
    checkRing(
      p->chatQueue, 127, [](int i) { return ChatMessage{0, "u", std::to_string(i), "12:00"}; },
      [](const ChatMessage& m) { return std::stoi(m.text); });
  }
}

TEST(ProcessorRings, ChatHistoryKeepsTheLatest500Lines)
{
  LarkspanJuceProcessor p;
  for (int i = 0; i < 501; ++i)
    p.chatHistory.append(ChatMessage{0, "u", std::to_string(i), "12:00"});
  ASSERT_EQ(p.chatHistory.size(), 500u);
  EXPECT_EQ(p.chatHistory.all().front().text, "1");
  EXPECT_EQ(p.chatHistory.all().back().text, "500");
}

// ---- lifetime around a session thread (also run under TSan) ----

TEST(ProcessorThreadLifetime, UnloadWithoutReleaseStopsTheThreadBeforeTheEngineGoes)
{
  auto p = std::make_unique<LarkspanJuceProcessor>();
  p->prepareToPlay(48000.0, 256);
  // The record is read after the processor is gone, so its lifetime must not depend on the
  // processor's.
  auto record = installProbe(*p, ProbeScript::idle);
  // Runs the destructor on this thread with no releaseResources() before it. The flags are read
  // once it returns, so a thread still running then would show as unfinished.
  p.reset();
  EXPECT_TRUE(record->finished);
  EXPECT_TRUE(record->touchedEngineAfterExit);
}

TEST(ProcessorThreadLifetime, UnloadDuringALicencePromptRefusesIt)
{
  auto p = std::make_unique<LarkspanJuceProcessor>();
  auto record = installProbe(*p, ProbeScript::licenceWait);
  // Destroying the processor before the probe is inside the prompt would exercise an ordinary stop
  // instead of the refusal.
  ASSERT_TRUE(sorvane_test::eventually([&] { return record->waitingForLicence.load(); }));
  p.reset();
  EXPECT_TRUE(record->finished);
  // No timeout together with an answer of -1 shows that the wait ended through a refusal, not by
  // running out.
  EXPECT_FALSE(record->licenceTimedOut);
  EXPECT_EQ(record->licenceAnswer, -1);
}

// A pass that does not end within the 5000 ms limit: the processor must not
// free the engine or itself under it. It waits, and says so.
TEST(ProcessorThreadLifetime, ThreadOutlivingTheStopLimitIsWaitedForNotFreedUnder)
{
  // Declared before the processor so that it is in place for the messages the destructor logs.
  CapturingLogger log;
  auto p = std::make_unique<LarkspanJuceProcessor>();
  // 6500 is past the 5000 ms limit by 1500, so the limit expires first and the thread ends while
  // the destructor is still waiting.
  auto record = installProbe(*p, ProbeScript::ignoresExit, 6500);
  p.reset();
  EXPECT_TRUE(record->finished);
  EXPECT_TRUE(record->touchedEngineAfterExit);
  // The first message marks the expired limit, the second the end of the longer wait; both are
  // needed to show that waiting went on.
  EXPECT_TRUE(log.contains("did not stop within 5000 ms"));
  EXPECT_TRUE(log.contains("the session thread stopped after"));
}

TEST(ProcessorThreadLifetime, TwentyProcessorsPreparedAndDestroyed)
{
  for (int i = 0; i < 20; ++i)
  {
    auto p = std::make_unique<LarkspanJuceProcessor>();
    // Rate and block size change every round, from 44100 and 128 to 44119 and 147.
    p->prepareToPlay(44100.0 + i, 128 + i);
    ASSERT_NE(p->runThread, nullptr);
    EXPECT_TRUE(p->runThread->isThreadRunning());
    // Odd rounds stop through releaseResources() before destruction; even rounds leave all the
    // stopping to the destructor.
    if (i % 2) p->releaseResources();
  }
}

} // namespace
