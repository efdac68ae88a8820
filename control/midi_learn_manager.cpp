/*
 * Passes one learned MIDI message from the receiving thread to the message thread. startLearning()
 * arms, tryLearn() stores the first message as a claim and disarms, and deliverClaimed() later
 * takes the claim and runs the callback. A spin lock guards the id, the callback and the claim.
 */
#include "control/midi_learn_manager.h"

#include <utility>

void MidiLearnManager::startLearning(const juce::String& id, Callback callback)
{
  // A waiting claim belongs to the old callback, so it is delivered before that one is replaced.
  deliverClaimed();
  Callback dropped;
  {
    const juce::SpinLock::ScopedLockType lock(learnLock);
    paramId = id;
    dropped = std::exchange(onLearned, std::move(callback));
    armed.store(true, std::memory_order_release);
  }
  // The replaced callback is destroyed here, outside the lock.
}

void MidiLearnManager::cancelLearning(const juce::String& id)
{
  Callback dropped;
  {
    const juce::SpinLock::ScopedLockType lock(learnLock);
    if (!armed.load(std::memory_order_relaxed) || paramId != id) return;
    armed.store(false, std::memory_order_release);
    dropped = std::move(onLearned);
    onLearned = nullptr;
    paramId = {};
  }
}

MidiLearnApi::State MidiLearnManager::learnState() const
{
  const juce::SpinLock::ScopedLockType lock(learnLock);
  State s;
  s.armed = armed.load(std::memory_order_relaxed);
  if (s.armed) s.paramId = paramId;
  return s;
}

bool MidiLearnManager::deliverClaimed()
{
  Callback callback;
  Claim taken;
  {
    const juce::SpinLock::ScopedLockType lock(learnLock);
    if (!claim.pending) return false;
    taken = claim;
    claim = {};
    callback = std::move(onLearned);
    onLearned = nullptr;
    paramId = {};
  }
  // Runs outside the lock, which is not re-entrant: the callback may call startLearning() itself.
  if (callback) callback(taken.number, taken.channel, taken.type);
  return true;
}

bool MidiLearnManager::tryLearn(int number, int channel, MidiMsgType type)
{
  // Never waits: if the lock is taken, this message is simply not learned.
  if (!learnLock.tryEnter()) return false;
  // Only plain stores while the lock is held: the string and the callback
  // are left for the message thread to release.
  const bool wasArmed = armed.load(std::memory_order_relaxed);
  if (wasArmed)
  {
    armed.store(false, std::memory_order_release);
    claim.pending = true;
    claim.number = number;
    claim.channel = channel;
    claim.type = type;
  }
  learnLock.exit();
  return wasArmed;
}
