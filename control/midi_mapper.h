#pragma once

// MidiMapper: MIDI controllers driving the processor's parameters, with
// learned mappings, feedback, the remote-slot sync into the session and the
// MIDI devices. The processor owns one (midiMapper) and a MidiLearnManager
// (midiLearn) beside it; this header gives it both.
//
// Where each area lives:
//   midi_mapper.cpp           construction, editing, publishing and freeing tables
//   midi_mapper_block.cpp     the audio thread's block step, the device input ring
//   midi_session_sync.cpp     the 20 ms timer: slots, solos, metronome pan, device feedback
//   midi_mapper_devices.cpp   opening and closing the input and output
//
// Threads. The master copy of the mappings is edited on the message thread
// (and by a host's state restore, which may come from another thread: the
// edits, the devices and the timer take their own mutexes, never the audio
// thread). Every edit publishes an immutable MappingTable through a plain
// atomic pointer; the audio thread reads it without locking, allocating or
// freeing, and a superseded table is freed on the message thread once no
// block can hold it. Device messages reach the audio thread through a fixed
// ring of three-byte records filled by the input's callback.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "control/midi_devices.h"
#include "control/midi_learn_api.h"
#include "control/midi_learn_manager.h"
#include "control/midi_messages.h"
#include "engine/spsc_ring.h"

class LarkspanJuceProcessor;

class MidiMapper : public juce::Timer, public juce::MidiInputCallback, public MidiMappingApi
{
public:
  struct Mapping
  {
    juce::String paramId;
    int number = 0;  // controller or note, 0..127
    int channel = 1; // 1..16
    MidiMsgType type = MidiMsgType::CC;
  };
  using MappingInfo = Mapping;

  // Never changed once published.
  struct MappingTable
  {
    std::map<int, Mapping> byKey;
    std::map<juce::String, int> byParam;
    // What the audio thread uses: the resolved parameter of every key and
    // the mapped keys in ascending order.
    struct Target
    {
      juce::RangedAudioParameter* parameter = nullptr;
      bool isSwitch = false;
    };
    std::array<Target, sorvane::midi::kKeyCount> targets{};
    std::vector<int> keys;
  };

  static constexpr int kMaxMappings = sorvane::midi::kKeyCount;
  static constexpr int kTimerMs = 20;
  static constexpr int kEchoPasses = 2;
  // Device messages older than this when a block takes them are dropped.
  static constexpr int64_t kDeviceMessageMaxAgeMs = 1000;
  static constexpr size_t kInputRingSlots = 1024;

  // How the mapper finds a parameter by id: the processor's parameter tree
  // unless another lookup is given (tests with more parameters than keys).
  using ParameterLookup = std::function<juce::RangedAudioParameter*(const juce::String& paramId)>;

  // Starts the 20 ms timer; opens no device. `learn` may be null.
  MidiMapper(LarkspanJuceProcessor& processor, MidiLearnManager* learn, ParameterLookup lookup = {});
  ~MidiMapper() override;

  // ---- editing (message thread) ----
  bool isMapped(const juce::String& paramId) const override;
  // The id names one of the processor's parameters.
  bool canMap(const juce::String& paramId) const override;
  // Ignored for a number outside 0..127, a channel outside 1..16, an id that
  // names no parameter, or once 4096 mappings exist (a move too). A key
  // changes hands; a parameter keeps one key.
  void addMapping(const juce::String& paramId, int number, int channel, MidiMsgType type) override;
  void removeMapping(const juce::String& paramId) override;
  // Also resets every echo countdown and last fed-back value.
  void clearAllMappings();
  // Replaces every mapping by the list, each entry under addMapping's rule
  // (a later entry wins), published once.
  void restoreMappings(const std::vector<MappingInfo>& list);
  // The parameter was just changed from outside MIDI: hold back its
  // feedback for the next two feedback passes.
  void setEchoSuppression(const juce::String& paramId);
  // One entry per mapping, by ascending key.
  std::vector<MappingInfo> getAllMappings() const;
  int getMappingCount() const;
  // sorvane::midi::monotonicMs() of the last accepted incoming message; 0
  // before the first.
  int64_t getLastActivityMs() const { return lastMidiActivityMs.load(std::memory_order_relaxed); }
  // The published table; valid on the message thread until the next edit.
  const MappingTable& publishedTable() const { return *currentTable.load(std::memory_order_acquire); }

  // ---- audio thread ----
  // The block step, after the audio: host messages, then the device's, are
  // applied to their mappings (or complete a learn); changed values are
  // appended to `midi` at position 0 as feedback. Nothing in `midi` is
  // removed. Takes no lock but the parameters' own listener lock.
  void processMidiBlock(juce::MidiBuffer& midi, int numSamples);
  // Drops device messages not yet taken (preparation; never while a block runs).
  void resetInputQueue();

  // ---- timer (message thread) ----
  void timerCallback() override;

  // ---- MIDI input thread ----
  void handleIncomingMidiMessage(juce::MidiInput* source, const juce::MidiMessage& message) override;
  // The raw bytes of one incoming message.
  void handleIncomingBytes(const uint8_t* data, int size);

  // ---- devices (message thread, or a state restore) ----
  // Closes both devices, then uses `layer` from now on.
  void setDeviceLayer(std::unique_ptr<sorvane::MidiDeviceLayer> layer);
  juce::Array<juce::MidiDeviceInfo> availableInputs() const;
  juce::Array<juce::MidiDeviceInfo> availableOutputs() const;
  // By identifier, else by name. On success the device's identifier is kept;
  // on failure the asked-for one is (so it is saved again) and the error
  // flag is set. True when open.
  bool openMidiInput(const juce::String& id);
  bool openMidiOutput(const juce::String& id);
  void closeMidiInput();
  void closeMidiOutput();
  // (input, output) identifiers to save; empty when none was chosen.
  std::pair<juce::String, juce::String> getDeviceIds() const;
  bool hasDeviceError() const { return deviceError.load(); }
  bool isInputOpen() const;
  bool isOutputOpen() const;

  // ---- counters (any thread) ----
  // Fragments, truncated and damaged messages from the host or the device.
  std::atomic<uint64_t> badMessages{0};
  // Device messages that waited longer than kDeviceMessageMaxAgeMs.
  std::atomic<uint64_t> staleDeviceMessages{0};
  // Device messages lost on a full input ring.
  std::atomic<uint64_t> inputRingOverflows{0};

private:
  // One remote musician's engine state as this mapper last set it. The
  // record follows the musician (by name) from slot to slot.
  struct SentState
  {
    std::string name;
    bool haveUser = false; // volume, pan and mute were delivered
    float volume = 1.0f, pan = 0.0f;
    bool mute = false;
    bool haveSolo = false; // the solo was delivered
    bool solo = false;
  };

  struct InputRecord
  {
    uint8_t bytes[3] = {};
    int64_t arrivedMs = 0;
  };

  struct Retired
  {
    std::unique_ptr<const MappingTable> table;
    uint64_t epoch = 0;
  };

  // Editing helpers; editLock held.
  bool insertMapping(const juce::String& paramId, int number, int channel, MidiMsgType type);
  void publishMappings();
  void freeRetiredTables();

  // Block step helpers.
  void applyMessage(const MappingTable& table, const sorvane::midi::Event& e);
  void appendHostFeedback(const MappingTable& table, juce::MidiBuffer& midi);
  // A feedback pass over one key: the value to send, or -1 for nothing.
  int takeFeedback(const MappingTable& table, int key);

  // Timer parts.
  void syncRemoteSlots();
  void syncLocalSolos();
  void syncMetronomePan();
  void sendDeviceFeedback();

  LarkspanJuceProcessor& processor;
  MidiLearnManager* const learn;
  const ParameterLookup findParameter;

  // ---- mappings ----
  mutable std::mutex editLock; // master maps, publishing, retired tables
  std::map<int, Mapping> masterByKey;
  std::map<juce::String, int> masterByParam;
  std::atomic<const MappingTable*> currentTable{nullptr};
  std::vector<Retired> retired;
  // Odd while the audio thread is inside a block step.
  std::atomic<uint64_t> blockEpoch{0};

  std::array<std::atomic<int>, sorvane::midi::kKeyCount> echoCountdown;
  std::array<std::atomic<int>, sorvane::midi::kKeyCount> lastFeedbackValue;
  std::atomic<int64_t> lastMidiActivityMs{0};
  larkspan::SpscRing<InputRecord, kInputRingSlots> inputRing;

  // ---- timer state (message thread) ----
  uint64_t seenRosterGeneration = ~(uint64_t)0;
  uint32_t seenLogins = 0;
  std::vector<SentState> sentStates;
  bool lastLocalSolo[4] = {};
  float lastMetroPan = 0.0f;

  // ---- devices ----
  mutable std::mutex deviceLock;
  std::unique_ptr<sorvane::MidiDeviceLayer> devices;
  std::unique_ptr<sorvane::MidiInputPort> midiInput;
  std::unique_ptr<sorvane::MidiOutputPort> midiOutput;
  juce::String inputDeviceId, outputDeviceId;
  std::atomic<bool> deviceError{false};

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MidiMapper)
};
