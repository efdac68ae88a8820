/*
 * Turns raw MIDI bytes into an Event, and a normalised parameter value into the 0..127 step sent
 * back. Nothing is remembered between calls, so running status is not followed.
 */
#include "control/midi_messages.h"

#include <chrono>
#include <cmath>

namespace sorvane::midi
{

Event classify(const uint8_t* data, int size)
{
  // Starts out Rejected, so a return that sets no verdict reports a damaged message.
  Event e;
  if (data == nullptr || size < 1) return e;
  const int status = data[0];
  if (status < 0x80) return e; // a data byte first: a fragment of running status
  if (status >= 0xf0)
  {
    e.verdict = Verdict::Skipped;
    return e;
  }
  const int kind = status & 0xf0;
  const int length = kind == 0xc0 || kind == 0xd0 ? 2 : 3;
  if (size < length) return e;
  const bool mapped = kind == 0x80 || kind == 0x90 || kind == 0xb0;
  if (!mapped)
  {
    e.verdict = Verdict::Skipped;
    return e;
  }
  if (size != 3 || data[1] >= 0x80 || data[2] >= 0x80) return e;

  e.verdict = Verdict::Accepted;
  e.channel = (status & 0x0f) + 1;
  e.number = data[1];
  e.type = kind == 0xb0 ? MidiMsgType::CC : MidiMsgType::Note;
  e.value = kind == 0x80 ? 0 : data[2];
  return e;
}

int64_t monotonicMs()
{
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // The added 1 leaves 0 free to mean no message yet.
  return (int64_t)std::chrono::duration_cast<std::chrono::milliseconds>(now).count() + 1;
}

int feedbackValue(float normalised, bool isSwitch)
{
  if (!std::isfinite(normalised)) return -1;
  if (isSwitch) return normalised >= 0.5f ? 127 : 0;
  const float v = normalised < 0.0f ? 0.0f : (normalised > 1.0f ? 1.0f : normalised);
  // 0.5 gives 63.5, which goes to the even 64.
  return (int)std::nearbyint(v * 127.0f);
}

} // namespace sorvane::midi
