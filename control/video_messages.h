#pragma once

// What the video companion derives from a login and what it sends its page:
// the room and stream identifiers, the page address and the five JSON
// texts. Pure functions on UTF-8 bytes (std::string); no JUCE, no sockets.
//
// Names arrive as the roster's raw bytes (at most 128, cut by the engine,
// so possibly mid-sequence): they are repaired to valid UTF-8 (ill-formed
// sequences become U+FFFD) before anything else, because a browser drops
// a page that is sent invalid UTF-8.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace larkspan
{

// The companion's fields a page's open event copies under the companion
// mutex (sent outside it).
struct SessionSnapshot
{
  std::string room;
  std::string push;
  int wsPort = 0;
  int bufferDelayMs = 0;
  std::string syncMode;
};

namespace video
{

// Appended to the server address when the login has no password; the same
// on every instance, so open rooms of one server meet.
inline constexpr const char* kOpenRoomSuffix = ":tovrel-commons";

// "ql-" and the first 8 bytes of SHA-1 over the key text in lower-case hex:
// server + kOpenRoomSuffix without a password, else server ":" password.
std::string roomIdFor(const std::string& server, const std::string& password);

// The first 16 lower-case hex digits of SHA-256(password ":" roomId);
// empty when the password is empty.
std::string passwordHashFor(const std::string& password, const std::string& roomId);

// The stream-identifier form of a name: "_" and the characters a fixed
// "C.UTF-8" locale classifies as letters or digits, whatever locale the
// host process runs in; "user" when none remains. Takes any bytes (repaired
// first).
std::string sanitizeUsername(const std::string& name);

// Makes base unique within one roster: base, else base "_" index, else that
// followed by "b" to "z", else that followed by "_x". Adds the result to used.
std::string resolveCollision(const std::string& base, int index, std::set<std::string>& used);

// JSON string escaping of valid UTF-8: \t \n \r \" \\ and \u00xx for the
// other code points below 0x20; everything else unchanged.
std::string escapeJsonString(const std::string& utf8);

// Query-parameter escaping: ASCII letters, digits and _-.~() unchanged,
// every other byte as %XX (upper-case hex).
std::string queryEscape(const std::string& bytes);

// "https://" host "/video/?room=..&push=..&wsPort=..&ad=0&autostart", then
// "#password=" hash when the hash is not empty.
std::string pageAddress(const std::string& pageHost, const std::string& roomId, const std::string& pushId,
                        int wsPort, const std::string& passwordHash);

// One interval in milliseconds, (60 / bpm) x bpi x 1000 truncated; 0 when
// the tempo is unusable or the result does not fit (a tiny tempo).
int calculatedDelayMs(float bpm, int bpi);

// A measured delay (end - start of the engine's probe) as an int: values
// past INT_MAX are clamped, values below 1 give 0.
int measuredDelayMs(int64_t startMs, int64_t endMs);

// The number after the last "/" of a popout address, read as atoi reads it
// (blanks, a sign, digits up to the first other character) but saturating
// instead of overflowing.
int popoutNumber(const std::string& address);

// The messages, each one JSON object without whitespace.
std::string configMessage(const SessionSnapshot& s);
std::string bufferDelayMessage(int delayMs, const std::string& syncMode);
std::string popoutMessage(const std::string& streamId);
std::string deactivateMessage();

// What a page receives when its connection opens: "config", then
// "bufferDelay" when a delay of at least 1 ms is stored.
std::vector<std::string> openMessages(const SessionSnapshot& s);

// One roster position as last sent: the name (repaired UTF-8) and its
// stream identifier.
struct RosterEntry
{
  std::string name;
  std::string streamId;
};

// The "roster" message for names in roster order (raw bytes), with the
// entries it assigned when entries is given.
std::string rosterMessage(const std::vector<std::string>& names, std::vector<RosterEntry>* entries = nullptr);

} // namespace video
} // namespace larkspan
