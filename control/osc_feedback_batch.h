#pragma once

// One feedback tick's messages, written in OSC 1.0 form straight into
// consecutive bundles that each fit one UDP datagram of at most
// kMaxFeedbackDatagramBytes (a bundle larger than the network's datagram
// limit would be lost whole). Each message may carry a cache update that
// takes effect only when its datagram was written whole, so a value whose
// datagram failed is sent again on the next tick. Buffers are kept from one
// tick to the next. Message thread.
//
// The framework's bundle objects copy every message several times over
// (its address tokens included); writing the bytes once keeps a full tick
// close to the cost of the socket writes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

namespace sorvane::osc
{

// An Ethernet frame's payload less the IPv4 and UDP headers.
inline constexpr size_t kMaxFeedbackDatagramBytes = 1472;

// A fixed feedback address, encoded once (NUL-padded to 4 bytes).
struct FeedbackAddress
{
  explicit FeedbackAddress(const juce::String& address);
  std::string encoded;
};

// What a message's cache becomes once its datagram went out.
struct CacheUpdate
{
  enum class Kind : uint8_t
  {
    None,
    Float,
    Int,
    Text,  // text: the new value
    Roster // part of the roster names: the server commits them as a whole
  };
  Kind kind = Kind::None;
  void* slot = nullptr;
  float f = 0.0f;
  int i = 0;
  const juce::String* text = nullptr; // Text: a string that outlives the batch

  static CacheUpdate of(float* slot, float v) { return {Kind::Float, slot, v, 0, nullptr}; }
  static CacheUpdate of(int* slot, int v) { return {Kind::Int, slot, 0.0f, v, nullptr}; }
  static CacheUpdate of(juce::String* slot, const juce::String& v) { return {Kind::Text, slot, 0.0f, 0, &v}; }
  static CacheUpdate roster() { return {Kind::Roster, nullptr, 0.0f, 0, nullptr}; }
};

class FeedbackBatch
{
public:
  void clear();
  void add(const FeedbackAddress& address, float value, CacheUpdate update = {});
  void add(const FeedbackAddress& address, int value, CacheUpdate update = {});
  // UTF-8 bytes, sent as they are (the caller has made them safe).
  void add(const FeedbackAddress& address, const std::string& text, CacheUpdate update = {});

  bool empty() const { return messages == 0; }
  int messageCount() const { return messages; }
  size_t datagramCount() const { return used; }
  const std::vector<uint8_t>& datagram(size_t i) const { return datagrams[i].bytes; }

  struct Outcome
  {
    int written = 0, failed = 0;
    bool rosterWritten = true; // every datagram holding a roster name went out
  };
  // Writes the datagrams in order; applies the cache updates of each one
  // written whole.
  Outcome send(const std::function<bool(const uint8_t* data, size_t size)>& write);

private:
  struct Datagram
  {
    std::vector<uint8_t> bytes;
    std::vector<CacheUpdate> updates;
    bool holdsRoster = false;
  };
  // Room for one element of `elementBytes` (size word included); returns
  // the datagram to write it into.
  Datagram& roomFor(size_t elementBytes, const CacheUpdate& update);
  // A message with one 32-bit argument.
  void addWord(const FeedbackAddress& address, const uint8_t* tags, uint32_t word, const CacheUpdate& update);

  std::vector<Datagram> datagrams; // the first `used` are this tick's
  size_t used = 0;
  int messages = 0;
};

} // namespace sorvane::osc
