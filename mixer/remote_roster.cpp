/*
 * Turns the engine's user list into views for the mixer and later finds a musician or channel
 * again by its raw name. Building leaves out bots and keeps raw names for matching beside
 * sanitised text for display. The searches try a remembered position first and scan the roster
 * when it no longer fits.
 */
#include "mixer/remote_roster.h"

#include <algorithm>
#include <cstring>

#include "plugin/remote_slots.h"
#include "plugin/untrusted_text.h"

namespace sorvane
{

juce::String shownText(const char* bytes, size_t length)
{
  const std::string safe = sanitizeLine(bytes, length);
  return juce::String::fromUTF8(safe.data(), (int)safe.size());
}

std::string rawDisplayPart(const std::string& rawName)
{
  // '@' never occurs inside a multi-byte UTF-8 sequence, so a byte search
  // finds the same character a decoded search would.
  const size_t at = rawName.rfind('@');
  // The last '@' splits the name: "a@b@host" gives "a@b". A name that starts with its only '@' is
  // kept whole, as cutting it would leave nothing.
  return at != std::string::npos && at > 0 ? rawName.substr(0, at) : rawName;
}

juce::String codecLabel(unsigned int fourcc)
{
  if (fourcc == 0x43414C46u) return "FLAC";   // 'FLAC'
  if (fourcc == 0x7647474Fu) return "Vorbis"; // 'OGGv'
  return {};
}

std::string rawChannelName(const NJClient::RemoteChannelInfo& channel)
{
  // A negative length becomes 0, and one beyond the buffer is cut to its size less one.
  const int len = std::clamp(channel.nameLen, 0, (int)sizeof(channel.name) - 1);
  return std::string(channel.name, (size_t)len);
}

std::vector<RemoteMusicianView> remoteMusiciansOf(const std::vector<NJClient::RemoteUserInfo>& roster)
{
  std::vector<RemoteMusicianView> out;
  out.reserve(roster.size());
  int next = 0;
  for (size_t position = 0; position < roster.size(); ++position)
  {
    const NJClient::RemoteUserInfo& user = roster[position];
    std::string raw = rawUserName(user);
    if (isBotName(raw)) continue;
    RemoteMusicianView m;
    m.position = (int)position;
    // position counts every user, slot only those kept: a bot followed by two musicians gives
    // positions 1 and 2 but slots 0 and 1.
    m.slot = next++;
    m.shown = shownText(rawDisplayPart(raw));
    m.shownFullName = shownText(raw);
    // raw is moved from here on, so both display texts have to be made above.
    m.rawName = std::move(raw);
    m.volume = user.volume;
    m.pan = user.pan;
    m.mute = user.mute;
    m.channels.reserve(user.channels.size());
    for (const auto& ch : user.channels)
    {
      RemoteChannelView c;
      c.rawName = rawChannelName(ch);
      c.shownName = shownText(c.rawName);
      c.channelIndex = ch.channelIndex;
      c.codec = codecLabel(ch.codec);
      c.subscribed = ch.subscribed;
      c.volume = ch.volume;
      c.pan = ch.pan;
      c.mute = ch.mute;
      c.solo = ch.solo;
      m.channels.push_back(std::move(c));
    }
    out.push_back(std::move(m));
  }
  return out;
}

namespace
{
bool sameBytes(const char* bytes, int length, size_t capacity, const std::string& name)
{
  // Clamps as rawChannelName does, so a name stored from an overlong length still matches its
  // channel.
  const size_t len = (size_t)std::clamp(length, 0, (int)capacity - 1);
  return len == name.size() && std::memcmp(bytes, name.data(), len) == 0;
}
bool sameName(const NJClient::RemoteUserInfo& user, const std::string& name)
{
  return sameBytes(user.name, user.nameLen, sizeof(user.name), name);
}
bool sameName(const NJClient::RemoteChannelInfo& channel, const std::string& name)
{
  return sameBytes(channel.name, channel.nameLen, sizeof(channel.name), name);
}
} // namespace

int findMusicianPosition(const std::vector<NJClient::RemoteUserInfo>& roster, const std::string& name, int hint)
{
  if (name.empty()) return -1;
  // With two users of the same name at 1 and 4, a hint of 4 returns 4, while a stale hint of 2
  // falls through to the scan and returns 1.
  if (hint >= 0 && (size_t)hint < roster.size() && sameName(roster[(size_t)hint], name)) return hint;
  for (size_t i = 0; i < roster.size(); ++i)
    if (sameName(roster[i], name)) return (int)i;
  return -1;
}

int findChannelIn(const NJClient::RemoteUserInfo& user, int channelIndex, const std::string& channelName)
{
  int firstByName = -1;
  for (size_t i = 0; i < user.channels.size(); ++i)
  {
    const auto& ch = user.channels[i];
    // Index and name together beat an earlier match by name alone. With "gtr" at engine indices 0
    // and 3, asking for 3 returns position 1; asking for 5 returns position 0.
    if (ch.channelIndex == channelIndex && sameName(ch, channelName)) return (int)i;
    if (firstByName < 0 && sameName(ch, channelName)) firstByName = (int)i;
  }
  return firstByName;
}

ChannelPosition findChannelPosition(const std::vector<NJClient::RemoteUserInfo>& roster, const std::string& userName,
                                    int userHint, int channelIndex, const std::string& channelName)
{
  if (userName.empty()) return {};
  const bool hintHolds = userHint >= 0 && (size_t)userHint < roster.size() && sameName(roster[(size_t)userHint], userName);
  if (hintHolds)
  {
    const auto& user = roster[(size_t)userHint];
    const int ch = findChannelIn(user, channelIndex, channelName);
    // Hands back the engine's index of the channel found, which differs from the requested one
    // after a match by name alone.
    if (ch >= 0) return {userHint, user.channels[(size_t)ch].channelIndex};
  }
  for (size_t i = 0; i < roster.size(); ++i)
  {
    // Already searched above without success; another user of the same name may still have the
    // channel.
    if (hintHolds && (int)i == userHint) continue;
    if (!sameName(roster[i], userName)) continue;
    const int ch = findChannelIn(roster[i], channelIndex, channelName);
    if (ch >= 0) return {(int)i, roster[i].channels[(size_t)ch].channelIndex};
  }
  return {};
}

} // namespace sorvane
