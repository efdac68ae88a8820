#pragma once

// The small pure pieces of MIDI mapping: the mapping key, the reading of
// raw message bytes and the value a mapped parameter is fed back as. No
// allocation, no lock: the audio thread and the MIDI input thread use them.

#include <cstdint>

#include "control/midi_learn_api.h"

namespace sorvane::midi
{

// number | (channel - 1) << 7 | type << 11: one controller or note number on
// one channel. 4096 keys in all.
inline constexpr int kKeyCount = 4096;

constexpr int keyOf(int number, int channel, MidiMsgType type)
{
  return number | (channel - 1) << 7 | (int)type << 11;
}
constexpr int numberOfKey(int key) { return key & 0x7f; }
constexpr int channelOfKey(int key) { return ((key >> 7) & 0x0f) + 1; }
constexpr MidiMsgType typeOfKey(int key) { return (key & 0x800) != 0 ? MidiMsgType::Note : MidiMsgType::CC; }

enum class Verdict
{
  Accepted, // a controller change, note-on or note-off
  Skipped,  // valid MIDI that mapping does not use (sysex, system, other channel messages)
  Rejected, // not a whole message: a running-status fragment, a truncated or damaged event
};

struct Event
{
  Verdict verdict = Verdict::Rejected;
  MidiMsgType type = MidiMsgType::CC;
  int number = 0;
  int channel = 1;
  int value = 0; // controller value or velocity; 0 for a note-off
};

// Reads exactly `size` bytes (none when size < 1). Only three-byte 0x8n,
// 0x9n and 0xBn messages with both data bytes below 0x80 are accepted.
Event classify(const uint8_t* data, int size);

// Milliseconds of a clock that never goes back (the system's monotonic
// clock), always 1 or more. Any thread; no lock.
int64_t monotonicMs();

// The 0..127 value a parameter at `normalised` is fed back as: 127 or 0 for
// a switch, else the nearest step (halves to even). -1 for a value that is
// not a finite number.
int feedbackValue(float normalised, bool isSwitch);

} // namespace sorvane::midi
