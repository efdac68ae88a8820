#include "plugin/alignment.h"

#include <cmath>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/njclient.h"
#include "plugin/session_records.h"

namespace sorvane
{

namespace
{
constexpr int kIdle = (int)larkspan::DawSyncState::Idle;
constexpr int kWaiting = (int)larkspan::DawSyncState::Waiting;
constexpr int kActive = (int)larkspan::DawSyncState::Active;

// Largest sample offset we compute with; hosts can report absurd positions.
constexpr double kOffsetLimit = 1.0e15;
} // namespace

bool readHostTransport(juce::AudioPlayHead* head, HostTransport& out)
{
  if (!head) return false;
  const auto pos = head->getPosition();
  if (!pos.hasValue()) return false;

  out = HostTransport();
  out.playing = pos->getIsPlaying();
  if (const auto bpm = pos->getBpm()) { out.hasBpm = true; out.bpm = *bpm; }
  if (const auto ppq = pos->getPpqPosition()) { out.hasPpq = true; out.ppq = *ppq; }
  if (const auto bar = pos->getPpqPositionOfLastBarStart()) { out.hasBarStart = true; out.barStart = *bar; }
  if (const auto sig = pos->getTimeSignature())
  {
    out.hasTimeSignature = true;
    out.numerator = sig->numerator;
    out.denominator = sig->denominator;
  }
  return true;
}

HostTransport advanceHostTransport(const HostTransport& t, int numFrames, double sampleRate)
{
  HostTransport a = t;
  if (!t.playing || !t.hasPpq || !t.hasBpm || t.bpm <= 0.0 || sampleRate <= 0.0 || numFrames <= 0) return a;
  a.ppq = t.ppq + (double)numFrames / sampleRate * (t.bpm / 60.0);
  if (t.hasBarStart)
  {
    // Keep the bar start the one before the advanced position.
    const double bar = quarterNotesPerBar(t);
    const double bars = std::floor((a.ppq - t.barStart) / bar);
    if (bars >= 1.0 && std::isfinite(bars)) a.barStart = t.barStart + bars * bar;
  }
  return a;
}

double quarterNotesPerBar(const HostTransport& t)
{
  if (!t.hasTimeSignature || t.numerator <= 0) return 4.0;
  // A bar is numerator notes of 1/denominator each, in quarter notes.
  if (t.denominator <= 0) return (double)t.numerator;
  return (double)t.numerator * 4.0 / (double)t.denominator;
}

int alignedIntervalPosition(const HostTransport& t, double hostBpm, double sampleRate, int intervalLength)
{
  if (!(hostBpm > 0.0) || !(sampleRate > 0.0) || intervalLength < 1) return -1;
  const double ppq = t.hasPpq ? t.ppq : 0.0;
  const double barStart = t.hasBarStart ? t.barStart : 0.0;
  const double bar = quarterNotesPerBar(t);
  const double samplesPerBeat = sampleRate * 60.0 / hostBpm;

  double offset = 0.0; // samples; negative: the next bar line is that far ahead
  if (ppq <= 0.0)
    offset = std::trunc(ppq * samplesPerBeat); // at or before the host's start
  else
  {
    double into = ppq - barStart;
    // A bar start that does not precede the position is host nonsense; take
    // the position within its bar.
    if (into < 0.0 || into >= bar) into = std::fmod(std::fmod(into, bar) + bar, bar);
    offset = into > 1e-8 ? -std::trunc((bar - into) * samplesPerBeat) : 0.0;
  }
  if (!std::isfinite(offset)) return -1;
  if (offset > kOffsetLimit) offset = kOffsetLimit;
  if (offset < -kOffsetLimit) offset = -kOffsetLimit;

  const int64_t o = (int64_t)offset;
  const int64_t len = intervalLength;
  if (o > 0) return (int)(o % len);
  // The next bar line is -o samples ahead: the interval ends there. When that
  // is now (or a whole number of intervals away) the position is len itself,
  // which makes the engine begin a new interval at once; 0 would replay the
  // running interval from its start without a boundary.
  return (int)(len - ((-o) % len));
}

void HostAlignment::record(uint32_t reason)
{
  // Single writer: the value we stored last is the one we read back.
  const uint64_t prev = audioChange.load(std::memory_order_relaxed);
  const uint64_t count = (uint64_t)(uint32_t)(syncChangeCount(prev) + 1u);
  audioChange.store((count << 32) | reason, std::memory_order_release);
}

bool HostAlignment::step(const HostTransport* t, int n, double rate, NJClient& engine)
{
  if (!t) return true;

  const bool playing = t->playing;
  if (t->hasBpm) hostBpm.store((float)t->bpm, std::memory_order_relaxed);
  const bool justStarted = playing && !hostWasPlaying;
  hostWasPlaying = playing;

  const int s = syncState.load(std::memory_order_acquire);
  bool isPlaying = playing || s == kIdle;

  if (t->hasPpq)
  {
    if (playing)
    {
      const double d = t->ppq - lastHostPpq;
      const double bpm = hostBpm.load(std::memory_order_relaxed);
      const double blockBeats = rate > 0.0 ? (double)n / rate * (bpm / 60.0) : 0.0;
      if (d < -0.01 || d > blockBeats * 2.0 + 1.0)
      {
        int expected = kActive;
        if (syncState.compare_exchange_strong(expected, kIdle))
          record((uint32_t)larkspan::SyncReason::HostPositionJumped);
      }
    }
    lastHostPpq = t->ppq;
  }

  if (s == kWaiting)
  {
    isPlaying = false;
    if (justStarted || (playing && lastSyncState != kWaiting))
    {
      int len = 0;
      engine.GetPosition(nullptr, &len);
      const int pos = alignedIntervalPosition(*t, hostBpm.load(std::memory_order_relaxed), rate, len);
      if (pos >= 0) engine.m_interval_offset = pos;
      int expected = kWaiting;
      if (syncState.compare_exchange_strong(expected, kActive))
        record((uint32_t)larkspan::SyncReason::AlignedWithHost);
    }
  }

  lastSyncState = s;
  return isPlaying;
}

} // namespace sorvane
