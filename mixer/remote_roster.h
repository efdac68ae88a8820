#pragma once

// The mixer's reading of a roster snapshot, and where a strip's musician and
// channel sit in a later one. Pure functions, any thread.
//
// Names are the server's raw bytes (up to 128, possibly cut mid-character,
// possibly holding control or bidirectional characters). They are kept raw
// for comparing and for naming a musician in a command, and shown only
// through sanitizeLine.

#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "engine/njclient.h"

namespace sorvane
{

// Text shown for raw server bytes: valid UTF-8, control characters blanked.
juce::String shownText(const char* bytes, size_t length);
inline juce::String shownText(const std::string& bytes) { return shownText(bytes.data(), bytes.size()); }

// The raw bytes before the last "@" (the whole name when there is none or
// only a leading one).
std::string rawDisplayPart(const std::string& rawName);

// "FLAC", "Vorbis" or empty for any other codec.
juce::String codecLabel(unsigned int fourcc);

// The raw name of a channel (bounded like rawUserName).
std::string rawChannelName(const NJClient::RemoteChannelInfo& channel);

struct RemoteChannelView
{
  std::string rawName;
  juce::String shownName;
  int channelIndex = 0;
  juce::String codec;
  bool subscribed = false;
  float volume = 1.0f;
  float pan = 0.0f;
  bool mute = false;
  bool solo = false;
};

struct RemoteMusicianView
{
  std::string rawName;
  int position = -1;   // roster position the view was read from
  int slot = 0;        // the slot ordinal; 16 and above hold no parameters
  juce::String shown;  // display part, made safe to show
  juce::String shownFullName; // the whole name, made safe (for address lookups)
  float volume = 1.0f; // the musician's own state, for a strip without a slot
  float pan = 0.0f;
  bool mute = false;
  std::vector<RemoteChannelView> channels;
};

// Every musician of the roster in order, bots left out; the k-th musician
// has slot ordinal k, as in computeRemoteSlots.
std::vector<RemoteMusicianView> remoteMusiciansOf(const std::vector<NJClient::RemoteUserInfo>& roster);

// Where the musician named name sits in roster: hint while that name is
// there, else the first position with that name, else -1 (the rule of
// resolveSlotPosition, without copying names: the meters run it for every
// strip 30 times a second).
int findMusicianPosition(const std::vector<NJClient::RemoteUserInfo>& roster, const std::string& name, int hint);

// Where in user.channels the channel standing for (channelIndex,
// channelName) is: the one with that engine index while it has that name,
// else the first channel of that name, else -1.
int findChannelIn(const NJClient::RemoteUserInfo& user, int channelIndex, const std::string& channelName);

// Where a channel of a musician sits in roster: the musician by
// resolveSlotPosition's rule (its recorded position while that name is
// there, else the first with that name), then later users of that name when
// one lacks the channel; within a user the channel with the recorded index
// while it has that name, else the first channel of that name. -1 fields
// when nothing matches.
struct ChannelPosition
{
  int user = -1;
  int channelIndex = -1;
  bool found() const { return user >= 0; }
};
ChannelPosition findChannelPosition(const std::vector<NJClient::RemoteUserInfo>& roster, const std::string& userName,
                                    int userHint, int channelIndex, const std::string& channelName);

} // namespace sorvane
