/*
 * Checks and flattens one OSC packet by recursive descent over byte ranges. parsePacket checks the
 * outer size and calls Reader::element, which passes the range to bundle or message; bundle calls
 * element again for each part, so messages come out in packet order. Positions advance only after
 * a bounds check, and the first error returns straight up to parsePacket, which empties the list.
 * readLenientInt is separate and turns leading digits into a clamped int.
 */
#include "control/osc_packet.h"

#include <cmath>
#include <cstring>

#include "plugin/untrusted_text.h"

namespace sorvane::osc
{
namespace
{

constexpr char kBundleTag[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};
constexpr size_t kBundleHeaderBytes = 16; // tag and time tag
constexpr int kSaturated = 1000000000;

uint32_t readBigEndian32(const uint8_t* p)
{
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// Rounds up to a multiple of 4 and leaves exact multiples alone: 5 gives 8, 4 stays 4. For a
// string the caller must count the NUL in n.
size_t padded(size_t n) { return (n + 3) & ~(size_t)3; }

class Reader
{
public:
  Reader(const uint8_t* data, std::vector<Message>& out) : p(data), messages(out) {}

  // The range must not be empty, since p[begin] is read without a check; parsePacket and bundle
  // both refuse size 0 before calling. A range under 16 bytes is never taken as a bundle, even if
  // it starts with the tag.
  PacketError element(size_t begin, size_t end, int depth)
  {
    if (end - begin >= kBundleHeaderBytes && std::memcmp(p + begin, kBundleTag, sizeof(kBundleTag)) == 0)
      return bundle(begin, end, depth + 1);
    if (p[begin] == '/') return message(begin, end);
    return PacketError::NotOsc;
  }

private:
  PacketError bundle(size_t begin, size_t end, int depth)
  {
    if (depth > kMaxBundleDepth) return PacketError::Depth;
    size_t pos = begin + kBundleHeaderBytes;
    while (pos < end)
    {
      if (end - pos < 4) return PacketError::Size;
      const uint32_t size = readBigEndian32(p + pos);
      pos += 4;
      // Comparing with end - pos instead of adding size to pos avoids any wrap for huge sizes.
      // Multiples of 4 keep each nested element aligned as the outer packet is.
      if (size == 0 || size % 4 != 0 || size > end - pos) return PacketError::Size;
      if (const PacketError e = element(pos, pos + size, depth); e != PacketError::None) return e;
      pos += size;
    }
    return PacketError::None;
  }

  // An OSC string at pos: bytes up to a NUL, NUL padding to a multiple of 4.
  PacketError string(size_t& pos, size_t end, size_t maxBytes, bool checkUtf8, std::string_view& out)
  {
    const size_t avail = end - pos;
    // The scan covers one byte more than the limit, for the NUL. With a limit of 127, 128 bytes
    // without a NUL give LongString, while a range that ends after 100 bytes without one gives
    // String.
    const size_t scan = avail < maxBytes + 1 ? avail : maxBytes + 1;
    const void* nul = std::memchr(p + pos, 0, scan);
    if (nul == nullptr) return avail > maxBytes ? PacketError::LongString : PacketError::String;
    const size_t len = (size_t)(static_cast<const uint8_t*>(nul) - (p + pos));
    const size_t total = padded(len + 1);
    if (total > avail) return PacketError::String;
    for (size_t k = len + 1; k < total; ++k)
      if (p[pos + k] != 0) return PacketError::String;
    const char* text = reinterpret_cast<const char*>(p + pos);
    if (checkUtf8 && !isWellFormedUtf8(text, len)) return PacketError::Utf8;
    out = std::string_view(text, len);
    pos += total;
    return PacketError::None;
  }

  PacketError message(size_t begin, size_t end)
  {
    Message m;
    size_t pos = begin;
    if (const PacketError e = string(pos, end, kMaxAddressBytes, true, m.address); e != PacketError::None) return e;
    if (pos == end) return PacketError::NoTypeTags;
    std::string_view tags;
    // Passing the whole remaining range as the limit means a tag string has no length cap of its
    // own; a missing NUL is then reported as String, not LongString.
    if (const PacketError e = string(pos, end, end - pos, false, tags); e != PacketError::None) return e;
    if (tags.empty() || tags[0] != ',') return PacketError::NoTypeTags;

    for (size_t t = 1; t < tags.size(); ++t)
    {
      const char tag = tags[t];
      const bool first = t == 1;
      switch (tag)
      {
        case 'i':
        case 'f':
        case 'c':
        case 'r':
        case 'm':
        {
          if (end - pos < 4) return PacketError::Argument;
          if (first && (tag == 'i' || tag == 'f'))
          {
            const uint32_t bits = readBigEndian32(p + pos);
            if (tag == 'i')
            {
              m.kind = FirstArgument::Number;
              // A float holds integers exactly only up to 2^24, so 16777217 arrives as 16777216.
              m.number = (float)(int32_t)bits;
            }
            else
            {
              float f;
              std::memcpy(&f, &bits, sizeof(f));
              m.kind = std::isfinite(f) ? FirstArgument::Number : FirstArgument::NonFinite;
              m.number = f;
            }
          }
          else if (first)
            m.kind = FirstArgument::Other;
          pos += 4;
          break;
        }
        case 'h':
        case 't':
        case 'd':
          if (end - pos < 8) return PacketError::Argument;
          if (first) m.kind = FirstArgument::Other;
          pos += 8;
          break;
        case 's':
        case 'S':
        {
          std::string_view text;
          if (const PacketError e = string(pos, end, kMaxStringBytes, true, text); e != PacketError::None) return e;
          if (first)
          {
            m.kind = tag == 's' ? FirstArgument::String : FirstArgument::Other;
            m.text = text;
          }
          break;
        }
        case 'b':
        {
          if (end - pos < 4) return PacketError::Argument;
          const uint32_t size = readBigEndian32(p + pos);
          pos += 4;
          // The upper bound is tested before padded adds to size, so the rounding cannot wrap. The
          // padding must lie inside the range too: a blob of 5 bytes needs 8.
          if (size > 0x7fffffffu || padded(size) > end - pos) return PacketError::Argument;
          pos += padded(size);
          if (first) m.kind = FirstArgument::Other;
          break;
        }
        case 'T':
        case 'F':
        case 'N':
        case 'I':
        case '[':
        case ']':
          // These tags carry no data, so pos stays put. A bracket counts as the first argument:
          // with ",[i" the kind is Other and the int is only stepped over.
          if (first) m.kind = FirstArgument::Other;
          break;
        default: return PacketError::UnknownTag;
      }
    }
    if (pos != end) return PacketError::Trailing;
    if ((int)messages.size() >= kMaxMessagesPerPacket) return PacketError::TooMany;
    messages.push_back(m);
    return PacketError::None;
  }

  const uint8_t* p;
  std::vector<Message>& messages;
};

} // namespace

PacketError parsePacket(const uint8_t* data, size_t size, std::vector<Message>& out)
{
  out.clear();
  if (data == nullptr || size == 0 || size % 4 != 0 || size > kMaxDatagramBytes) return PacketError::Size;
  Reader reader(data, out);
  const PacketError e = reader.element(0, size, 0);
  // Messages read before the error are already in the list and must go, or half a packet would be
  // acted on.
  if (e != PacketError::None) out.clear();
  return e;
}

int readLenientInt(std::string_view text)
{
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value >= kSaturated / 10 ? kSaturated : value * 10 + (text[i] - '0');
  return negative ? -value : value;
}

} // namespace sorvane::osc
