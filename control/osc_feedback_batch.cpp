#include "control/osc_feedback_batch.h"

namespace sorvane::osc
{
namespace
{
constexpr size_t kBundleHeaderBytes = 16; // "#bundle", time tag
constexpr size_t kElementSizeBytes = 4;
constexpr size_t kTypeTagBytes = 4; // ",f" / ",i" / ",s" padded

size_t paddedString(size_t bytes) { return (bytes + 4) & ~(size_t)3; }
} // namespace

FeedbackAddress::FeedbackAddress(const juce::String& address)
  : pattern(address), encodedBytes(paddedString(address.getNumBytesAsUTF8()))
{
}

void FeedbackBatch::clear()
{
  datagrams.clear();
  messages = 0;
}

void FeedbackBatch::append(juce::OSCMessage&& message, size_t messageBytes, const CacheUpdate& update)
{
  const size_t elementBytes = kElementSizeBytes + messageBytes;
  if (datagrams.empty() || datagrams.back().bytes + elementBytes > kMaxFeedbackDatagramBytes)
  {
    datagrams.emplace_back();
    datagrams.back().bundle.setTimeTag(juce::OSCTimeTag::immediately);
    datagrams.back().bytes = kBundleHeaderBytes;
  }
  auto& d = datagrams.back();
  d.bundle.addElement(std::move(message));
  d.bytes += elementBytes;
  if (update.kind == CacheUpdate::Kind::Roster)
    d.holdsRoster = true;
  else if (update.kind != CacheUpdate::Kind::None)
    d.updates.push_back(update);
  ++messages;
}

void FeedbackBatch::add(const FeedbackAddress& address, float value, CacheUpdate update)
{
  juce::OSCMessage m(address.pattern);
  m.addFloat32(value);
  append(std::move(m), address.encodedBytes + kTypeTagBytes + 4, update);
}

void FeedbackBatch::add(const FeedbackAddress& address, int value, CacheUpdate update)
{
  juce::OSCMessage m(address.pattern);
  m.addInt32(value);
  append(std::move(m), address.encodedBytes + kTypeTagBytes + 4, update);
}

void FeedbackBatch::add(const FeedbackAddress& address, const juce::String& text, CacheUpdate update)
{
  juce::OSCMessage m(address.pattern);
  m.addString(text);
  append(std::move(m), address.encodedBytes + kTypeTagBytes + paddedString(text.getNumBytesAsUTF8()), update);
}

FeedbackBatch::Outcome FeedbackBatch::send(const std::function<bool(const juce::OSCBundle&)>& write)
{
  Outcome outcome;
  for (auto& d : datagrams)
  {
    if (!write(d.bundle))
    {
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
