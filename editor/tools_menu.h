#pragma once

// The connection bar's tools menu: alignment with the host's transport,
// the upload codec, window width and scale, panel switches, the remote
// control dialogs (only while their services exist), the diagnostic
// snapshot and the about box. The menu is built from a plain state record
// so it can be walked without a window; ConnectionBar's menu members
// (showToolsMenu, handleToolsMenuResult, handleCodecSelection) live in
// tools_menu.cpp. Message thread.

#include <cstdint>

#include <juce_gui_basics/juce_gui_basics.h>

class ConnectionBar;

namespace sorvane
{
// Codec identifiers, first character in the lowest byte.
inline constexpr uint32_t kFourccFlac = 0x43414C46;   // 'FLAC'
inline constexpr uint32_t kFourccVorbis = 0x7647474F; // 'OGGv'

// Tempo values above this are taken as this before they become whole BPM.
inline constexpr int kMaxWholeBpm = 1000;

namespace tools
{
enum ItemId : int
{
  DawSync = 20,
  Vorbis = 30,
  Flac = 31,
  FitWidth = 40,
  Scale100 = 50,
  Scale150 = 51,
  Scale200 = 52,
  WorldMap = 60,
  InfoStrip = 61,
  MidiSettings = 70,
  OscSettings = 71,
  ExportSnapshot = 80,
  About = 90
};
} // namespace tools

// Everything the menu's texts, ticks and shown items depend on.
struct ToolsMenuState
{
  int syncState = 0;         // DawSyncState
  int codec = 2;             // 2 Vorbis, 1 FLAC
  bool overflowHint = false; // remote strips do not fit
  bool standalone = false;   // no host transport to align with
  float scaleFactor = 1.0f;
  bool worldMapVisible = true;
  bool infoStripVisible = false;
  bool hasMidiMapper = false;
  bool hasOscServer = false;
};

ToolsMenuState toolsMenuStateOf(const ConnectionBar& bar);
juce::PopupMenu buildToolsMenu(const ToolsMenuState& state);

// A tempo as whole BPM for the alignment check: 0 when not above 0 (NaN
// too), at most kMaxWholeBpm (infinity included), else truncated.
int wholeBpm(float bpm);

// Texts of the alignment refusals.
juce::String noHostTempoHint();
juce::String tempoMismatchHint(int hostWholeBpm, int roomWholeBpm);
} // namespace sorvane
