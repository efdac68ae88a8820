#pragma once

// The fixed table of OSC addresses under "/Larkspan/" that stand for one
// value each: 27 controllable entries (processor parameters, the engine's
// metronome pan, the local channels' solo) followed by 17 read-only
// telemetry entries. Built once by the OSC server and never changed; the
// position of an entry is its index everywhere (caches, feedback order).
// The remote-musician, session-command and video addresses are not here.

#include <vector>

#include <juce_core/juce_core.h>

enum class OscParamKind : int
{
  FloatParam = 0,   // a float parameter, normalised, in decibels or as a pan
  BoolParam = 1,    // a boolean parameter
  MetronomePan = 2, // the engine's metronome pan, written directly
  LocalSolo = 3,    // a local channel's solo, set by command, read from the engine
  ReadOnly = 4      // telemetry only the feedback produces
};

struct OscParamEntry
{
  juce::String address;
  juce::String paramId; // FloatParam and BoolParam only
  OscParamKind kind = OscParamKind::ReadOnly;
  float minValue = 0.0f, maxValue = 1.0f; // an incoming value is clamped to this
  int channel = -1; // 0-based local channel, -1 for the others
  bool isDb = false;  // decibels, -100 meaning gain 0
  bool isPan = false; // a pan carried as 0..1 (0.5 centre)
};

class OscAddressMap
{
public:
  OscAddressMap() = default;
  ~OscAddressMap();

  void buildMap();

  // Position of an exact (case-sensitive, no wildcards) address, or -1.
  int indexOf(const juce::String& address) const;

  std::vector<OscParamEntry> entries;
  juce::HashMap<juce::String, int> addressIndex{101};
  int controllableCount = 0;

  JUCE_DECLARE_NON_COPYABLE(OscAddressMap)
};
