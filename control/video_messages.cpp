/*
 * Turns a login, a tempo and a list of names into the identifiers, page address and JSON messages
 * the video page works with. Names take one path: bytes are repaired to valid UTF-8, reduced to
 * letters, digits and underscores, then made distinct within one roster, so the text shown and the
 * stream identifier come from the same repaired string. Room id and password hash are shortened
 * digests, and the hash needs the room id first. The functions keep no session state; the one
 * thing they share is a locale made on first use.
 */
#include "control/video_messages.h"

#include <locale.h>
#include <openssl/sha.h>
#include <wctype.h>

#include <climits>
#include <cmath>
#include <unordered_set>

#include "net/sha.h"
#include "plugin/untrusted_text.h"

namespace larkspan::video
{
namespace
{

const char kHex[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

// Each byte gives two digits, high half first, so 8 digest bytes become 16 characters.
std::string lowerHex(const unsigned char* bytes, size_t n)
{
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++)
  {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// The classification locale, made once. glibc's iswalnum follows the
// process locale, and in "C" it knows no letter beyond ASCII.
locale_t letterLocale()
{
  // A function-local static is initialised once even when several threads arrive together. It is
  // never freed, so the handle stays valid until the process ends.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
  return loc;
}

// ASCII is settled by range, without the locale. If the locale could not be made, every character
// beyond ASCII is dropped and plain names still work.
bool keepsCodePoint(uint32_t cp)
{
  if (cp == '_') return true;
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  const locale_t loc = letterLocale();
  return loc != (locale_t)0 && iswalnum_l((wint_t)cp, loc) != 0;
}

// Length of the sequence a valid UTF-8 lead byte starts.
size_t sequenceLength(unsigned char b)
{
  if (b < 0x80) return 1;
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  return 2;
}

void appendEscaped(std::string& out, const std::string& utf8)
{
  size_t plain = 0; // start of the bytes not yet copied
  for (size_t i = 0; i < utf8.size(); i++)
  {
    const auto c = (unsigned char)utf8[i];
    if (c >= 0x20 && c != '"' && c != '\\') continue; // multi-byte sequences pass byte by byte
    out.append(utf8, plain, i - plain);
    plain = i + 1;
    switch (c)
    {
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out.append(utf8, plain, std::string::npos);
}

void appendJsonString(std::string& out, const std::string& utf8)
{
  out += '"';
  appendEscaped(out, utf8);
  out += '"';
}

// sanitizeUsername of text that is valid UTF-8 already.
std::string sanitizeValid(const std::string& text)
{
  std::string out;
  size_t keep = 0; // start of the run of kept characters
  for (size_t i = 0; i < text.size();)
  {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data() + i);
    const size_t n = sequenceLength(p[0]);
    // The mask strips the length bits from the lead byte: 0x1F, 0x0F or 0x07 for two, three or
    // four bytes. For C3 A9 this leaves 3, and the loop makes (3 << 6) | 0x29 = 0xE9. The loop
    // reads ahead without a bounds check, so the input must be valid UTF-8.
    uint32_t cp = n == 1 ? p[0] : (uint32_t)(p[0] & (0x7F >> n));
    for (size_t k = 1; k < n; k++) cp = (cp << 6) | (p[k] & 0x3Fu);
    if (!keepsCodePoint(cp))
    {
      out.append(text, keep, i - keep);
      keep = i + n;
    }
    i += n;
  }
  out.append(text, keep, std::string::npos);
  // A name with nothing left, such as "!!!", still needs an identifier. Several of these collide
  // and are numbered like any other duplicate.
  if (out.empty()) out = "user";
  return out;
}

// A template so that both the ordered set and the roster's hash set fit. A successful insert is
// both test and reservation. With "ann_2", "ann", "ann" at indexes 0 to 2, the last finds "ann"
// and "ann_2" taken and becomes "ann_2b".
template <class Used>
std::string resolveIn(const std::string& base, int index, Used& used)
{
  if (used.insert(base).second) return base;
  const std::string numbered = base + "_" + std::to_string(index);
  if (used.insert(numbered).second) return numbered;
  for (char letter = 'b'; letter <= 'z'; letter++)
  {
    std::string candidate = numbered + letter;
    if (used.insert(candidate).second) return candidate;
  }
  std::string last = numbered + "_x";
  used.insert(last);
  return last;
}

} // namespace

std::string roomIdFor(const std::string& server, const std::string& password)
{
  // Server and password both feed the digest, so a different spelling of either gives a different
  // room.
  const std::string key = password.empty() ? server + kOpenRoomSuffix : server + ":" + password;
  WDL_SHA1 sha;
  sha.add(key.data(), (int)key.size());
  unsigned char digest[20];
  sha.result(digest);
  return "ql-" + lowerHex(digest, 8);
}

std::string passwordHashFor(const std::string& password, const std::string& roomId)
{
  // An empty result means no password, and the page address then carries no password part.
  if (password.empty()) return {};
  const std::string text = password + ":" + roomId;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return lowerHex(digest, 8); // 16 hex digits
}

std::string sanitizeUsername(const std::string& name)
{
  return sanitizeValid(sorvane::repairUtf8(name.data(), name.size()));
}

std::string resolveCollision(const std::string& base, int index, std::set<std::string>& used)
{
  return resolveIn(base, index, used);
}

std::string escapeJsonString(const std::string& utf8)
{
  std::string out;
  out.reserve(utf8.size() + 8);
  appendEscaped(out, utf8);
  return out;
}

// Works on bytes, so a multi-byte character becomes several escapes: C3 A9 turns into %C3%A9, and
// a space into %20.
std::string queryEscape(const std::string& bytes)
{
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes)
  {
    const auto c = (unsigned char)ch;
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                       c == '-' || c == '.' || c == '~' || c == '(' || c == ')';
    if (plain)
      out += ch;
    else
    {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    }
  }
  return out;
}

std::string pageAddress(const std::string& pageHost, const std::string& roomId, const std::string& pushId,
                        int wsPort, const std::string& passwordHash)
{
  std::string url = "https://" + pageHost + "/video/?room=" + queryEscape(roomId) + "&push=" + queryEscape(pushId) +
                    "&wsPort=" + std::to_string(wsPort) + "&ad=0&autostart";
  // The hash goes after the #, a part browsers keep to themselves and leave out of the HTTP
  // request.
  if (!passwordHash.empty()) url += "#password=" + passwordHash;
  return url;
}

// Length of one interval of bpi beats: 120 bpm and 16 beats give 0.5 * 16 * 1000 = 8000 ms. Zero
// means no usable delay, and the companion then stores nothing.
int calculatedDelayMs(float bpm, int bpi)
{
  // Written as a negated comparison so that a NaN tempo is turned away too.
  if (!(bpm > 0.0f) || bpi < 1) return 0;
  const double d = (60.0 / (double)bpm) * (double)bpi * 1000.0;
  // A tiny tempo gives an interval no int holds (or infinity).
  if (!std::isfinite(d) || d >= 2147483648.0) return 0;
  const int ms = (int)d;
  return ms >= 1 ? ms : 0;
}

int measuredDelayMs(int64_t startMs, int64_t endMs)
{
  if (endMs <= startMs) return 0;
  // Subtracted as unsigned because the gap between two far-apart signed values may not fit in
  // int64_t.
  const uint64_t d = (uint64_t)endMs - (uint64_t)startMs;
  return d > (uint64_t)INT_MAX ? INT_MAX : (int)d;
}

// Reads the number after the last slash: "/popout/3" gives 3 and "12abc" gives 12. Without digits
// the result is 0, which the caller's range check ignores.
int popoutNumber(const std::string& address)
{
  const size_t slash = address.rfind('/');
  size_t i = slash == std::string::npos ? 0 : slash + 1;
  while (i < address.size() && (address[i] == ' ' || (address[i] >= '\t' && address[i] <= '\r'))) i++;
  bool negative = false;
  if (i < address.size() && (address[i] == '+' || address[i] == '-')) negative = address[i++] == '-';
  int64_t value = 0;
  for (; i < address.size() && address[i] >= '0' && address[i] <= '9'; i++)
  {
    value = value * 10 + (address[i] - '0');
    if (value > (int64_t)INT_MAX + 1) value = (int64_t)INT_MAX + 1; // saturated; more digits change nothing
  }
  // The cap sits one above INT_MAX because INT_MIN has that magnitude; positive values are cut
  // back to INT_MAX below.
  if (negative) return value > (int64_t)INT_MAX ? INT_MIN : (int)-value;
  return value > INT_MAX ? INT_MAX : (int)value;
}

std::string configMessage(const SessionSnapshot& s)
{
  std::string out = "{\"type\":\"config\",\"room\":";
  appendJsonString(out, s.room);
  out += ",\"push\":";
  appendJsonString(out, s.push);
  out += ",\"noaudio\":true,\"wsPort\":" + std::to_string(s.wsPort) + "}";
  return out;
}

std::string bufferDelayMessage(int delayMs, const std::string& syncMode)
{
  std::string out = "{\"type\":\"bufferDelay\",\"delayMs\":" + std::to_string(delayMs);
  // The mode is one of two fixed words, written as it is.
  if (!syncMode.empty()) out += ",\"syncMode\":\"" + syncMode + "\"";
  return out + "}";
}

std::string popoutMessage(const std::string& streamId)
{
  std::string out = "{\"type\":\"popout\",\"streamId\":";
  appendJsonString(out, streamId);
  return out + "}";
}

std::string deactivateMessage() { return "{\"type\":\"deactivate\"}"; }

// The configuration comes first, and a delay follows only once one is known.
std::vector<std::string> openMessages(const SessionSnapshot& s)
{
  std::vector<std::string> out{configMessage(s)};
  if (s.bufferDelayMs >= 1) out.push_back(bufferDelayMessage(s.bufferDelayMs, s.syncMode));
  return out;
}

// The entries, when asked for, match the message position by position, which lets a popout request
// find its stream by roster place.
std::string rosterMessage(const std::vector<std::string>& names, std::vector<RosterEntry>* entries)
{
  if (entries)
  {
    entries->clear();
    entries->reserve(names.size());
  }
  // Exact matches only, so a hash set does what an ordered one would.
  std::unordered_set<std::string> used;
  used.reserve(names.size() * 2);
  std::string out = "{\"type\":\"roster\",\"users\":[";
  size_t estimate = 32;
  // Each name is written twice, as itself and as its identifier, and 48 covers the fixed text and
  // digits. Escapes may exceed the estimate; the string then simply grows.
  for (const auto& n : names) estimate += 2 * n.size() + 48;
  out.reserve(estimate);
  for (size_t i = 0; i < names.size(); i++)
  {
    std::string name = sorvane::repairUtf8(names[i].data(), names[i].size());
    // The index is the zero-based roster position, so a second "ann" at position 1 becomes
    // "ann_1". Reordering the roster can therefore change identifiers.
    std::string streamId = resolveIn(sanitizeValid(name), (int)i, used);
    if (i > 0) out += ',';
    out += "{\"idx\":";
    out += std::to_string(i);
    out += ",\"name\":";
    appendJsonString(out, name);
    out += ",\"streamId\":";
    appendJsonString(out, streamId);
    out += '}';
    // Must stay last in the loop, since both strings are moved from here.
    if (entries) entries->push_back({std::move(name), std::move(streamId)});
  }
  out += "]}";
  return out;
}

} // namespace larkspan::video
