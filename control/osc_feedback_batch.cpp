/*
 * Packs feedback messages as big-endian bytes into reusable bundle datagrams and hands them to a
 * write callback. Each add works out its padded message size first, asks roomFor for a datagram
 * with space, then appends size word, address, type tag and argument. The cache update is stored
 * with the datagram that holds its message, so send applies or drops both together. send leaves
 * the batch filled, so clear must come before the next round of adds.
 */
#include "control/osc_feedback_batch.h"

#include <cstring>

namespace sorvane::osc
{
namespace
{
// "#bundle", then the time tag 1: "immediately".
constexpr uint8_t kBundleHeader[16] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t kFloatTags[4] = {',', 'f', 0, 0};
constexpr uint8_t kIntTags[4] = {',', 'i', 0, 0};
constexpr uint8_t kStringTags[4] = {',', 's', 0, 0};

// Adding 4 before rounding down leaves room for at least one NUL, which OSC strings need: 3 bytes
// become 4, 4 become 8, and an empty text still takes 4.
size_t paddedString(size_t bytes) { return (bytes + 4) & ~(size_t)3; }

void put(std::vector<uint8_t>& out, const void* data, size_t n)
{
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

void put32(std::vector<uint8_t>& out, uint32_t v)
{
  const uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
  put(out, b, 4);
}
} // namespace

FeedbackAddress::FeedbackAddress(const juce::String& address)
{
  const char* utf8 = address.toRawUTF8();
  encoded.assign(utf8, std::strlen(utf8));
  encoded.resize(paddedString(encoded.size()), '\0');
}

void FeedbackBatch::clear()
{
  used = 0;
  messages = 0;
}

FeedbackBatch::Datagram& FeedbackBatch::roomFor(size_t elementBytes, const CacheUpdate& update)
{
  // The 16-byte bundle header is already in bytes, so the elements share the remaining 1456. At
  // 1460 bytes, a 16-byte element would reach 1476 and opens the next datagram. Earlier datagrams
  // are not searched for gaps, which keeps messages in the order they were added.
  if (used == 0 || datagrams[used - 1].bytes.size() + elementBytes > kMaxFeedbackDatagramBytes)
  {
    // Growing the vector can move its elements, so a reference from an earlier roomFor call must
    // not be used after this one.
    if (used == datagrams.size()) datagrams.emplace_back();
    auto& d = datagrams[used++];
    d.bytes.clear();
    d.bytes.reserve(kMaxFeedbackDatagramBytes);
    d.updates.clear();
    d.holdsRoster = false;
    put(d.bytes, kBundleHeader, sizeof(kBundleHeader));
  }
  auto& d = datagrams[used - 1];
  if (update.kind == CacheUpdate::Kind::Roster)
    d.holdsRoster = true;
  else if (update.kind != CacheUpdate::Kind::None)
    d.updates.push_back(update);
  ++messages;
  return d;
}

void FeedbackBatch::addWord(const FeedbackAddress& address, const uint8_t* tags, uint32_t word, const CacheUpdate& update)
{
  // The size word does not count itself: an address padded to 12 bytes gives 20 here, but takes 24
  // in the datagram.
  const size_t messageBytes = address.encoded.size() + 8;
  auto& d = roomFor(4 + messageBytes, update).bytes;
  put32(d, (uint32_t)messageBytes);
  put(d, address.encoded.data(), address.encoded.size());
  put(d, tags, 4);
  put32(d, word);
}

void FeedbackBatch::add(const FeedbackAddress& address, float value, CacheUpdate update)
{
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  addWord(address, kFloatTags, bits, update);
}

void FeedbackBatch::add(const FeedbackAddress& address, int value, CacheUpdate update)
{
  addWord(address, kIntTags, (uint32_t)value, update);
}

void FeedbackBatch::add(const FeedbackAddress& address, const std::string& text, CacheUpdate update)
{
  const size_t textBytes = paddedString(text.size());
  const size_t messageBytes = address.encoded.size() + 4 + textBytes;
  auto& d = roomFor(4 + messageBytes, update).bytes;
  put32(d, (uint32_t)messageBytes);
  put(d, address.encoded.data(), address.encoded.size());
  put(d, kStringTags, 4);
  put(d, text.data(), text.size());
  d.resize(d.size() + textBytes - text.size(), 0);
}

FeedbackBatch::Outcome FeedbackBatch::send(const std::function<bool(const uint8_t*, size_t)>& write)
{
  Outcome outcome;
  for (size_t k = 0; k < used; ++k)
  {
    auto& d = datagrams[k];
    if (!write(d.bytes.data(), d.bytes.size()))
    {
      // The slots of a failed datagram keep their old values, and the loop goes on so that later
      // datagrams still get their turn.
      ++outcome.failed;
      if (d.holdsRoster) outcome.rosterWritten = false;
      continue;
    }
    ++outcome.written;
    for (const auto& u : d.updates)
    {
      switch (u.kind)
      {
        case CacheUpdate::Kind::Float: *static_cast<float*>(u.slot) = u.f; break;
        case CacheUpdate::Kind::Int: *static_cast<int*>(u.slot) = u.i; break;
        case CacheUpdate::Kind::Text: *static_cast<juce::String*>(u.slot) = *u.text; break;
        default: break;
      }
    }
  }
  return outcome;
}

} // namespace sorvane::osc
