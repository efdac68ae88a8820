#pragma once

// The checks every command passes before it reaches the engine. Commands
// come from the user interface, OSC and MIDI, so any value may arrive.

#include "plugin/session_records.h"

namespace sorvane
{

inline constexpr int kLocalChannelCount = 4;   // local channels the plug-in uses
inline constexpr int kRemoteChannelCount = 32; // channels per remote musician
inline constexpr float kMaxVolume = 2.0f;      // the volume parameters' range is 0..2
inline constexpr int kEngineOutputs = 34;      // 17 output pairs

// Clamp volume and pan into the parameters' ranges; false when a value that
// is to be set is not finite (the command is dropped).
bool checkVolumePan(bool setVolume, float& volume, bool setPan, float& pan);

// Each returns false when the command must be dropped; it may clamp values.
bool checkCommand(larkspan::SetLocalChannelInfoCommand& c);
bool checkCommand(larkspan::SetLocalChannelMonitoringCommand& c);
bool checkCommand(larkspan::SetUserStateCommand& c);
bool checkCommand(larkspan::SetUserChannelStateCommand& c);
bool checkCommand(const larkspan::SetEncoderFormatCommand& c);

// A command's musician name against the engine's name for that index, on
// the bytes the roster keeps of a name (its first 128): a name the roster
// had to cut still names its musician.
bool sameRosterName(const std::string& sent, const char* engineName);

// The login name for a room: a blank password always logs in anonymously.
std::string loginNameFor(const std::string& user, const std::string& password);

} // namespace sorvane
