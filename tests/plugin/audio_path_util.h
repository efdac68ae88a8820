#pragma once

// A real processor in a room on the loopback NINJAM server, with the host's
// side played by the test: blocks in, blocks out, the session passes driven
// by hand under the processor's client mutex, and a plain engine as a second
// musician in the same room.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/njclient.h"
#include "plugin/processor.h"
#include "support/ninjam_server.h"
#include "tests/support/juce_test_env.h"

namespace audiopath
{

constexpr int kRate = 48000;

// The framework once per test executable.
inline void setParameter(LarkspanJuceProcessor& p, const char* id, float value)
{
  auto* param = p.parameters.getParameter(id);
  ASSERT_NE(param, nullptr) << id;
  param->setValueNotifyingHost(param->convertTo0to1(value));
}

// A different value at every frame, so any stretch of audio tells which
// frames it came from.
inline float frameValue(int64_t n, int channel)
{
  uint32_t h = (uint32_t)(n * 2654435761u) ^ (uint32_t)(channel * 9973u + 17u);
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  return (float)((int)(h % 20001u) - 10000) / 32768.0f;
}

// One session pass of the plug-in's session thread, for one engine.
inline void sessionPass(NJClient& c)
{
  while (c.Run() == 0)
  {
  }
  c.m_cached_status.store(c.GetStatus(), std::memory_order_release);
  c.drainArmRequests();
  c.drainDeferredDelete();
  c.drainLocalChannelDeferredDelete();
  c.drainRemoteUserDeferredDelete();
  c.drainBroadcastBlocks();
  c.drainWaveBlocks();
}

// What the session thread sets up once logged in: the metronome on pair 16
// and, unless listening only, local channel 0 from input pair 0, monitored on
// pair 0 and sent to the room.
inline void setUpLoggedIn(NJClient& c, bool localChannel)
{
  c.m_metro_output = 32;
  c.m_metro_default_output = 32;
  if (!localChannel) return;
  c.SetLocalChannelInfo(0, "Ch1", true, 0 | 0x400, true, 128, true, true, true, 0);
  c.NotifyServerOfChannelChange();
}

struct Room
{
  std::unique_ptr<sorvane_test::NinjamServer> server;
  std::unique_ptr<LarkspanJuceProcessor> proc;
  int block = 512;
  juce::AudioBuffer<float> buffer;
  juce::MidiBuffer midi;
  int64_t framesIn = 0; // frames the processor has been given

  // A second musician: a plain engine, its audio run in step with ours.
  std::unique_ptr<NJClient> other;
  std::vector<std::vector<float>> otherIn, otherOut;
  std::function<float(int64_t, int)> otherSignal;
  int64_t otherFrames = 0;

  Room(int bpm, int bpi, int blockFrames) : block(blockFrames)
  {
    sorvane_test::NinjamServer::Options o;
    o.auth = sorvane_test::NinjamServer::Auth::AcceptAll;
    o.bpm = bpm;
    o.bpi = bpi;
    server = std::make_unique<sorvane_test::NinjamServer>(o);
    proc = std::make_unique<LarkspanJuceProcessor>();
    proc->prepareToPlay(kRate, block);
    buffer.setSize(2, block);
  }
  ~Room()
  {
    if (proc)
    {
      proc->releaseResources();
      const juce::ScopedLock lock(proc->clientLock);
      proc->njClient->Disconnect();
      proc->njClient->m_cached_status.store(proc->njClient->GetStatus(), std::memory_order_release);
    }
    if (other) other->Disconnect();
  }

  NJClient& engine() { return *proc->njClient; }

  void pass()
  {
    {
      const juce::ScopedLock lock(proc->clientLock);
      sessionPass(engine());
    }
    if (other) sessionPass(*other);
  }

  bool pumpUntil(const std::function<bool()>& pred, int timeoutMs = 5000)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end)
    {
      pass();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  static bool loggedIn(NJClient& c) { return c.GetStatus() == 0 && c.m_room_config_received; }

  // Connects the processor's engine as the command handler would.
  bool connect(bool localChannel, unsigned codec = NJ_CODEC_FLAC)
  {
    {
      const juce::ScopedLock lock(proc->clientLock);
      engine().SetEncoderFormat(codec);
      engine().Connect(server->address().c_str(), "anna", "");
    }
    if (!pumpUntil([&] { return loggedIn(engine()); })) return false;
    const juce::ScopedLock lock(proc->clientLock);
    setUpLoggedIn(engine(), localChannel);
    return true;
  }

  // Brings in a second musician who plays signal(frame, channel).
  bool addMusician(std::function<float(int64_t, int)> signal, unsigned codec = NJ_CODEC_FLAC)
  {
    other = std::make_unique<NJClient>();
    other->SetMaxAudioBlockSize(std::min(block, 2048));
    other->m_metro_mute = true;
    other->SetEncoderFormat(codec);
    otherSignal = std::move(signal);
    otherIn.assign(2, std::vector<float>((size_t)block));
    otherOut.assign(34, std::vector<float>((size_t)block));
    other->Connect(server->address().c_str(), "bert", "");
    if (!pumpUntil([&] { return loggedIn(*other); })) return false;
    setUpLoggedIn(*other, true);
    return pumpUntil([&] { return engine().GetNumUsers() >= 1; });
  }

  // One host block: input from fill(frame, channel), then the other
  // musician's block, then a session pass. The caller reads `buffer`.
  void run(const std::function<float(int64_t, int)>& fill, bool pass_ = true)
  {
    buffer.setSize(2, block, false, false, true);
    for (int ch = 0; ch < 2; ++ch)
      for (int i = 0; i < block; ++i) buffer.setSample(ch, i, fill(framesIn + i, ch));
    proc->processBlock(buffer, midi);
    framesIn += block;
    runOther();
    if (pass_) pass();
  }

  void runOther()
  {
    if (!other) return;
    for (int off = 0; off < block; off += 2048)
    {
      const int n = std::min(2048, block - off);
      float* in[2];
      float* out[34];
      for (int ch = 0; ch < 2; ++ch)
      {
        for (int i = 0; i < n; ++i) otherIn[(size_t)ch][(size_t)i] = otherSignal(otherFrames + i, ch);
        in[ch] = otherIn[(size_t)ch].data();
      }
      for (int ch = 0; ch < 34; ++ch) out[ch] = otherOut[(size_t)ch].data();
      other->AudioProc(in, 2, out, 34, n, kRate, false, true, false, -1.0);
      otherFrames += n;
    }
  }
};

} // namespace audiopath
