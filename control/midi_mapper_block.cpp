// The audio thread's block step and the device input ring that feeds it.
// Nothing here locks, allocates or frees (appending feedback may grow the
// host's MIDI buffer, which keeps its size from block to block); the one
// lock taken is the parameter's own listener lock in setValueNotifyingHost,
// as for host automation.

#include "control/midi_mapper.h"

using sorvane::midi::Event;
using sorvane::midi::Verdict;

void MidiMapper::processMidiBlock(juce::MidiBuffer& midi, int numSamples)
{
  juce::ignoreUnused(numSamples);
  // Odd from here until the end: a table replaced meanwhile stays alive.
  blockEpoch.fetch_add(1, std::memory_order_seq_cst);
  const MappingTable* table = currentTable.load(std::memory_order_seq_cst);
  const bool mapped = table != nullptr && !table->keys.empty();
  const bool examine = mapped || (learn != nullptr && learn->isArmed());
  const int64_t now = sorvane::midi::monotonicMs();
  bool accepted = false;

  if (examine)
  {
    for (const auto meta : midi)
    {
      const Event e = sorvane::midi::classify(meta.data, meta.numBytes);
      if (e.verdict == Verdict::Rejected) badMessages.fetch_add(1, std::memory_order_relaxed);
      if (e.verdict != Verdict::Accepted) continue;
      accepted = true;
      applyMessage(*table, e);
    }
  }

  // The device's messages come after the host's; the ring is emptied in
  // every block, so a bypassed stretch never replays.
  while (const InputRecord* slot = inputRing.peek())
  {
    const InputRecord record = *slot;
    inputRing.consume();
    if (now - record.arrivedMs > kDeviceMessageMaxAgeMs)
    {
      staleDeviceMessages.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (!examine) continue;
    const Event e = sorvane::midi::classify(record.bytes, 3);
    if (e.verdict != Verdict::Accepted) continue;
    accepted = true;
    applyMessage(*table, e);
  }

  if (accepted) lastMidiActivityMs.store(now, std::memory_order_relaxed);
  if (mapped) appendHostFeedback(*table, midi);
  blockEpoch.fetch_add(1, std::memory_order_seq_cst);
}

void MidiMapper::applyMessage(const MappingTable& table, const Event& e)
{
  // A note-off or a note-on at velocity 0 never completes a learn; the
  // message that does is not applied.
  if (learn != nullptr && learn->isArmed() && (e.type == MidiMsgType::CC || e.value > 0)
      && learn->tryLearn(e.number, e.channel, e.type))
    return;

  const int key = sorvane::midi::keyOf(e.number, e.channel, e.type);
  const auto& target = table.targets[(size_t)key];
  if (target.parameter == nullptr) return;
  if (target.isSwitch)
  {
    // Toggles on a press; a release leaves it as it is.
    if (e.value > 0) target.parameter->setValueNotifyingHost(target.parameter->getValue() >= 0.5f ? 0.0f : 1.0f);
  }
  else
    target.parameter->setValueNotifyingHost((float)e.value / 127.0f);
  echoCountdown[(size_t)key].store(kEchoPasses, std::memory_order_relaxed);
}

int MidiMapper::takeFeedback(const MappingTable& table, int key)
{
  auto& echo = echoCountdown[(size_t)key];
  int left = echo.load(std::memory_order_relaxed);
  while (left >= 1)
    if (echo.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return -1;

  const auto& target = table.targets[(size_t)key];
  if (target.parameter == nullptr) return -1;
  const int out = sorvane::midi::feedbackValue(target.parameter->getValue(), target.isSwitch);
  if (out < 0) return -1;
  // Shared with the other feedback pass: a change goes out through the
  // first pass that sees it.
  auto& last = lastFeedbackValue[(size_t)key];
  if (last.load(std::memory_order_relaxed) == out) return -1;
  last.store(out, std::memory_order_relaxed);
  return out;
}

void MidiMapper::appendHostFeedback(const MappingTable& table, juce::MidiBuffer& midi)
{
  for (const int key : table.keys)
  {
    const int out = takeFeedback(table, key);
    if (out < 0) continue;
    const int status = sorvane::midi::typeOfKey(key) == MidiMsgType::CC ? 0xb0 : 0x90;
    const uint8_t bytes[3] = {(uint8_t)(status | (sorvane::midi::channelOfKey(key) - 1)),
                              (uint8_t)sorvane::midi::numberOfKey(key), (uint8_t)out};
    midi.addEvent(bytes, 3, 0);
  }
}

void MidiMapper::resetInputQueue()
{
  while (inputRing.peek() != nullptr) inputRing.consume();
}

void MidiMapper::handleIncomingMidiMessage(juce::MidiInput*, const juce::MidiMessage& message)
{
  handleIncomingBytes(message.getRawData(), message.getRawDataSize());
}

void MidiMapper::handleIncomingBytes(const uint8_t* data, int size)
{
  const Event e = sorvane::midi::classify(data, size);
  if (e.verdict == Verdict::Rejected) badMessages.fetch_add(1, std::memory_order_relaxed);
  if (e.verdict != Verdict::Accepted) return;
  InputRecord* slot = inputRing.producer_slot();
  if (slot == nullptr)
  {
    inputRingOverflows.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  for (int i = 0; i < 3; ++i) slot->bytes[i] = data[i];
  slot->arrivedMs = sorvane::midi::monotonicMs();
  inputRing.commit();
}
