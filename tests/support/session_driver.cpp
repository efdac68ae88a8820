#include "support/session_driver.h"

#include <algorithm>

#include "engine/njclient.h"

namespace sorvane_test
{

// ---------------------------------------------------------------- SessionDriver

SessionDriver::SessionDriver(NJClient* client) : m_client(client) {}

SessionDriver::~SessionDriver()
{
  Stop();
}

void SessionDriver::Start()
{
  if (m_thread.joinable()) return;
  m_stop.store(false);
  m_thread = std::thread([this] { Loop(); });
}

void SessionDriver::Stop()
{
  m_stop.store(true);
  if (m_thread.joinable()) m_thread.join();
}

void SessionDriver::SetPassHook(std::function<void(NJClient*)> hook)
{
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_hook = std::move(hook);
}

bool SessionDriver::WaitFor(const std::function<bool()>& pred, int timeout_ms)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;)
  {
    {
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      if (pred()) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void SessionDriver::Pass()
{
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  int64_t busy = 0;
  while (m_client->Run() == 0)
  {
    busy++;
    if (m_stop.load(std::memory_order_relaxed)) return;
  }
  if (busy > m_longest_busy.load(std::memory_order_relaxed))
    m_longest_busy.store(busy, std::memory_order_relaxed);

  m_client->m_cached_status.store(m_client->GetStatus(), std::memory_order_release);
  if (m_hook) m_hook(m_client);

  m_client->drainArmRequests();
  m_client->refillSessionmodeBuffers();
  m_client->drainDeferredDelete();
  m_client->drainLocalChannelDeferredDelete();
  m_client->drainRemoteUserDeferredDelete();
  m_client->drainBroadcastBlocks();
  m_client->drainWaveBlocks();
  m_passes.fetch_add(1, std::memory_order_relaxed);
}

bool SessionDriver::PumpUntil(const std::function<bool()>& pred, int timeout_ms)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;)
  {
    Pass();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void SessionDriver::PumpFor(int ms)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end)
  {
    Pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void SessionDriver::Loop()
{
  while (!m_stop.load(std::memory_order_relaxed))
  {
    Pass();
    const bool connected = m_client->m_cached_status.load(std::memory_order_acquire) == 0;
    const auto wait = std::chrono::milliseconds(connected ? 10 : 50);
    // Sleep in small steps so Stop() does not wait a whole period.
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!m_stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// ---------------------------------------------------------------- AudioDriver

AudioDriver::AudioDriver(NJClient* client, int srate, int block_frames, int in_channels,
                         int out_channels)
  : m_client(client), m_srate(srate), m_block(block_frames), m_inch(in_channels),
    m_outch(out_channels)
{
}

AudioDriver::~AudioDriver()
{
  Stop();
}

void AudioDriver::Start(double speed)
{
  if (m_thread.joinable()) return;
  m_speed = speed;
  m_stop.store(false);
  m_thread = std::thread([this] { Loop(); });
}

void AudioDriver::Stop()
{
  m_stop.store(true);
  if (m_thread.joinable()) m_thread.join();
}

std::vector<AudioDriver::Boundary> AudioDriver::Boundaries()
{
  std::lock_guard<std::mutex> lock(m_boundary_mutex);
  return m_boundaries;
}

void AudioDriver::Loop()
{
  std::vector<std::vector<float>> in((size_t)std::max(m_inch, 1), std::vector<float>((size_t)m_block));
  std::vector<std::vector<float>> out((size_t)std::max(m_outch, 1), std::vector<float>((size_t)m_block));
  std::vector<float*> inp, outp;
  for (auto& v : in) inp.push_back(v.data());
  for (auto& v : out) outp.push_back(v.data());

  using clock = std::chrono::steady_clock;
  const auto block_time = std::chrono::duration_cast<clock::duration>(
    std::chrono::duration<double>(m_speed > 0 ? (double)m_block / m_srate / m_speed : 0.0));
  auto next = clock::now();

  while (!m_stop.load(std::memory_order_relaxed))
  {
    if (m_speed > 0)
    {
      std::this_thread::sleep_until(next);
      next = std::max(next + block_time, clock::now() - block_time);
    }
    // Like the plug-in's audio path: enter the engine only while logged in.
    if (m_client->m_cached_status.load(std::memory_order_acquire) != 0)
    {
      if (m_speed <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const int64_t pos = m_pos.load(std::memory_order_relaxed);
    for (auto& v : in) std::fill(v.begin(), v.end(), 0.0f);
    if (m_gen) m_gen(inp.data(), m_inch, m_block, pos);

    const int count_before = m_client->m_interval_count;
    m_client->AudioProc(inp.data(), m_inch, outp.data(), m_outch, m_block, m_srate, false, true,
                        false, -1.0);
    const int count_after = m_client->m_interval_count;
    if (count_after != count_before)
    {
      int ipos = 0, ilen = 0;
      m_client->GetPosition(&ipos, &ilen);
      Boundary b;
      b.frame = pos + m_block - ipos;
      b.interval_count = count_after;
      b.when = clock::now();
      std::lock_guard<std::mutex> lock(m_boundary_mutex);
      m_boundaries.push_back(b);
    }
    if (m_sink) m_sink(outp.data(), m_outch, m_block, pos);
    m_pos.store(pos + m_block, std::memory_order_release);
  }
}

} // namespace sorvane_test
