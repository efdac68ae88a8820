#pragma once

// One feedback tick's messages, cut into consecutive bundles that each fit
// one UDP datagram of at most kMaxFeedbackDatagramBytes (a bundle larger
// than the network's datagram limit would be lost whole). Each message may
// carry a cache update that takes effect only when its datagram was
// written whole, so a value whose datagram failed is sent again on the
// next tick. Message thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <juce_osc/juce_osc.h>

namespace sorvane::osc
{

// An Ethernet frame's payload less the IPv4 and UDP headers.
inline constexpr size_t kMaxFeedbackDatagramBytes = 1472;

// A fixed feedback address, tokenised once, with its encoded size.
struct FeedbackAddress
{
  explicit FeedbackAddress(const juce::String& address);
  juce::OSCAddressPattern pattern;
  size_t encodedBytes;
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

  static CacheUpdate none() { return {}; }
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
  void add(const FeedbackAddress& address, const juce::String& text, CacheUpdate update = {});

  bool empty() const { return messages == 0; }
  int messageCount() const { return messages; }
  size_t datagramCount() const { return datagrams.size(); }
  const juce::OSCBundle& bundle(size_t i) const { return datagrams[i].bundle; }
  size_t encodedBytes(size_t i) const { return datagrams[i].bytes; }

  struct Outcome
  {
    int written = 0, failed = 0;
    bool rosterWritten = true; // every datagram holding a roster name went out
  };
  // Writes the datagrams in order; applies the cache updates of each one
  // written whole.
  Outcome send(const std::function<bool(const juce::OSCBundle&)>& write);

private:
  struct Datagram
  {
    juce::OSCBundle bundle;
    std::vector<CacheUpdate> updates;
    size_t bytes = 0;
    bool holdsRoster = false;
  };
  void append(juce::OSCMessage&& message, size_t messageBytes, const CacheUpdate& update);

  std::vector<Datagram> datagrams;
  int messages = 0;
};

} // namespace sorvane::osc
