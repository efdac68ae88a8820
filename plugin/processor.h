#pragma once

// LarkspanJuceProcessor: the object the host's VST3 wrapper creates for each
// plug-in instance. It owns the engine, the session thread, the parameters,
// the rings to and from the user interface, the caches the window reads,
// the drum machine, the loop station and the plain settings.
//
// Where each area is implemented:
//   processor.cpp          construction, members, lifetime, bus layouts,
//                          small virtual operations
//   parameters.cpp         createParameterLayout (the 85 parameters)
//   processor_state.cpp    getStateInformation / setStateInformation
//   processor_prepare.cpp  prepareToPlay / releaseResources
//   processor_audio.cpp    processBlock (the audio path)
//   alignment.cpp          alignment of the room's interval with the host's bar
//   session_thread.h/.cpp  NinjamRunThread: the session pass
//   command_handlers.cpp   the command handlers and the safe disconnect
//   chat_relay.cpp         chat and licence callbacks
//   server_list.h/.cpp     the public room list download and parser
//   drum_machine, loop_station: the built-in instruments
//
// Threads: the message thread writes the settings and pushes commands; the
// session thread is the only consumer of commandQueue and only producer of
// eventQueue and chatQueue; the audio thread takes no lock of the processor.
// Lock order: clientLock before usersMutex.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/njclient.h"
#include "engine/spsc_ring.h"
#include "plugin/drum_machine.h"
#include "plugin/loop_station.h"
#include "plugin/services.h"
#include "plugin/session_login.h"
#include "plugin/session_records.h"
#include "plugin/settings.h"

class NinjamRunThread;

class alignas(64) LarkspanJuceProcessor : public juce::AudioProcessor
{
public:
  LarkspanJuceProcessor();
  ~LarkspanJuceProcessor() override;

  static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

  // ---- juce::AudioProcessor ----
  const juce::String getName() const override { return "Sorvane"; }
  void prepareToPlay(double sampleRate, int samplesPerBlock) override;
  void releaseResources() override;
  void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
  using juce::AudioProcessor::processBlock;
  double getTailLengthSeconds() const override { return 0.0; }
  bool acceptsMidi() const override { return true; }
  bool producesMidi() const override { return true; }
  bool isMidiEffect() const override { return false; }
  juce::AudioProcessorEditor* createEditor() override;
  bool hasEditor() const override { return true; }
  int getNumPrograms() override { return 1; }
  int getCurrentProgram() override { return 0; }
  void setCurrentProgram(int) override {}
  const juce::String getProgramName(int) override { return {}; }
  void changeProgramName(int, const juce::String&) override {}
  void getStateInformation(juce::MemoryBlock& destData) override;
  void setStateInformation(const void* data, int sizeInBytes) override;
  bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

  // ---- services (null: absent, every use skipped) ----
  std::unique_ptr<OscServer> oscServer;
  std::unique_ptr<MidiMapper> midiMapper;
  MidiLearnManager midiLearn;
  std::unique_ptr<larkspan::VideoCompanion> videoCompanion;

  // ---- parameters ----
  juce::AudioProcessorValueTreeState parameters;

  // ---- rings ----
  larkspan::SpscRing<larkspan::SessionCommand, 256> commandQueue;
  larkspan::SpscRing<larkspan::SessionEvent, 256> eventQueue;
  larkspan::SpscRing<ChatMessage, 128> chatQueue;

  // ---- caches (message thread) ----
  ChatMessageModel chatHistory;
  std::vector<larkspan::ServerListEntry> cachedServerList;

  // ---- roster ----
  std::mutex usersMutex; // guards cachedUsers
  std::vector<NJClient::RemoteUserInfo> cachedUsers;
  std::atomic<int> cachedUserCount{0};
  // Advanced under usersMutex each time cachedUsers is replaced or cleared,
  // so readers can tell a new roster from the one they last saw.
  std::atomic<uint64_t> rosterGeneration{0};

  // ---- remote slot table (message thread; plugin/remote_slots.h) ----
  int remoteSlotCount = 0;
  int remoteSlotUserIndex[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  // The raw name of the musician each slot was given to, empty when free.
  std::string remoteSlotUserName[16];

  // ---- status ----
  juce::String lastStatusError;

  std::unique_ptr<sorvane::GeoIpService> geoIpService;

  // ---- instruments ----
  sorvane::DrumMachine drumMachine;
  sorvane::LoopStation loopStation;

  // ---- settings ----
  juce::String lastServer{sorvane::kDefaultServerAddress};
  juce::String currentServer;
  juce::String lastUsername;
  float scaleFactor = 1.0f;
  int routingMode = 0;
  std::atomic<int> dawSyncState{0}; // larkspan::DawSyncState
  std::atomic<float> hostBpm{0.0f};
  std::atomic<bool> prelistenActive{false};
  std::atomic<float> prelistenVolume{0.7f};
  float savedMetronomeVolume = 0.5f;
  std::atomic<bool> bufferDelaySent{false};
  bool oscEnabled = false;
  int oscReceivePort = 9000;
  juce::String oscSendIP{"127.0.0.1"};
  int oscSendPort = 9001;
  bool chatSidebarVisible = true;
  bool infoStripVisible = false;
  bool worldMapVisible = true;
  std::atomic<bool> localChTx[4] = {{true}, {false}, {false}, {false}};
  int localChInput[4] = {0, 1, 2, 3};

  // ---- licence rendezvous ----
  std::mutex licenseMutex; // guards licenseText and the wait
  std::condition_variable licenseCondition;
  std::atomic<bool> licensePending{false};
  std::atomic<int> licenseResponse{0}; // 0 waiting, 1 accepted, -1 refused
  juce::String licenseText;

  // ---- session snapshot (session thread writes, everyone reads) ----
  std::atomic<float> roomBpm{0.0f};
  std::atomic<int> roomBpi{0};
  std::atomic<int> intervalPosition{0}, intervalLength{0};
  std::atomic<int> currentBeat{0};
  std::atomic<int> intervalCount{0};
  std::atomic<int> sessionPosition{0};
  std::atomic<float> outputPeakL{0.0f}, outputPeakR{0.0f};
  std::atomic<float> localPeakL[4] = {}, localPeakR[4] = {};

  // ---- engine ----
  std::unique_ptr<NJClient> njClient;
  juce::CriticalSection clientLock;

  // Set by the audio thread while it is inside the engine (from the status
  // test to the end of AudioProc); the safe disconnect waits for it to clear.
  std::atomic<int> audioInsideEngine{0};

  // ---- audio thread ----
  juce::AudioBuffer<float> inputScratch, dryInput, outputScratch;
  double hostSampleRate = 48000.0;
  bool hostWasPlaying = false;
  double lastHostPpq = 0.0;
  int lastDawSyncState = 0;
  // Change count in the upper 32 bits, the SyncReason in the lower.
  std::atomic<uint64_t> dawSyncAudioChange{0};

  // ---- session thread ----
  std::unique_ptr<NinjamRunThread> runThread;

  // ---- further members, one block per area (keeps merges apart) ----
  // [prepare/state]
  // Stops the session thread and frees it. A thread that outlives the 5000 ms
  // limit is never freed while it runs (it touches the engine and this
  // processor to its last instruction): the wait goes on, logged.
  void retireSessionThread(const char* where);

  // [audio path]
  // Parameter values the audio thread reads every block, looked up once.
  std::atomic<float>* const audioMasterVol = parameters.getRawParameterValue("masterVol");
  std::atomic<float>* const audioMasterMute = parameters.getRawParameterValue("masterMute");
  std::atomic<float>* const audioMetroVol = parameters.getRawParameterValue("metroVol");
  std::atomic<float>* const audioMetroMute = parameters.getRawParameterValue("metroMute");
  std::atomic<float>* const audioLocalVol0 = parameters.getRawParameterValue("localVol_0");
  std::atomic<float>* const audioLocalPan0 = parameters.getRawParameterValue("localPan_0");
  std::atomic<float>* const audioLocalMute0 = parameters.getRawParameterValue("localMute_0");

  // [session thread/commands]

  // [chat/licence/room list]
  // A refusal that outlasts the prompt it was stored for (the processor
  // releasing, the session thread being replaced): the next prompt is then
  // refused at once instead of overwriting it. Cleared when a new session
  // thread starts. Written under licenseMutex.
  std::atomic<bool> licenseAbort{false};
  // Number of the latest licence prompt; an answer names the prompt it is
  // for, so a late answer to an earlier prompt is ignored. Written under
  // licenseMutex.
  std::atomic<uint64_t> licensePromptSeq{0};
  // How long a prompt waits for the user before it counts as refused.
  std::atomic<int> licenseTimeoutMs{60000};
  // Chat lines and topic events dropped on a full ring.
  std::atomic<uint32_t> chatRelayDropped{0};

  // [midi]
  // Advanced by the session thread each time a login (or a listen-only
  // visit's) succeeds, after the local channels are set up: the MIDI mapper
  // then sends what the new session does not know yet.
  std::atomic<uint32_t> loginCount{0};

  // [osc]
  // The sample rate of the last preparation, for the OSC feedback on the
  // message thread (0 before the first).
  std::atomic<double> oscSampleRate{0.0};

  // [editor]
  // The upload codec last chosen in a window ('OGGv' or 'FLAC'), so the next
  // window ticks what the engine was told.
  std::atomic<uint32_t> chosenEncoderFormat{0x7647474F};
  // True while a session thread runs to carry out commands: set once
  // prepareToPlay started one, cleared when it is retired. Until then the
  // window says that commands wait for audio to start.
  std::atomic<bool> sessionThreadRunning{false};

  // [beat bar]
  // The block size the host passed to the last prepareToPlay (0 before);
  // the beat bar warns of small blocks that drop audio.
  std::atomic<int> hostBlockSize{0};

  // [video]
  // The login of the room session while logged in (memory only), for the
  // video companion's first switch-on. Written by the session thread.
  sorvane::SessionLogin currentLogin;

  // [mixer]
  // Commands of the mixer area that found the command ring full (dropped,
  // never retried).
  std::atomic<uint32_t> mixerCommandsDropped{0};
  // True while the mixer area holds a roster back (a remote control is in
  // the user's hand): the slot table stays as the held strips were built,
  // so a drag stays on its musician (each slot still resolves by name).
  // Whoever else rewrites the table waits until it is false. Message thread.
  bool remoteSlotsHeld = false;

private:
  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LarkspanJuceProcessor)
};
