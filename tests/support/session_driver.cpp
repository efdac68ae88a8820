/*
 * Drives NJClient engines from two threads of the test's own: a session loop that calls Run under
 * a mutex, and an audio loop that calls AudioProc block by block. They meet in the engine's
 * m_cached_status: a session pass stores the status there, and the audio loop enters the engine
 * only when it reads 0. Session passes can also be made by hand, without the thread. Each driver's
 * Stop raises a flag its loop polls and then joins.
 */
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
  // Stop() leaves the flag true, so it must be cleared before the new thread reads it, or Loop
  // would end at once.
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

// Tests pred at least once, even with a zero timeout. The mutex is released before each sleep so
// the session thread can make its passes; a caller already holding it would keep that thread out
// for the whole wait.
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
    // Gives up the pass when a stop is wanted, so an engine that keeps returning 0 cannot hold up
    // the join. Status, hook, drains and the pass count are then skipped.
    if (m_stop.load(std::memory_order_relaxed)) return;
  }
  // Returns of 0, 0, 0, 1 make busy 3. Load and store need not be one atomic step, since passes
  // hold the mutex.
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
  : m_srate(srate), m_block(block_frames), m_inch(in_channels), m_outch(out_channels)
{
  AddClient(client, 0);
}

AudioDriver::~AudioDriver()
{
  Stop();
}

int AudioDriver::AddClient(NJClient* client, int64_t start_tick)
{
  Client c;
  c.client = client;
  c.start_tick = start_tick;
  // Growing the vector may move the earlier entries, which Loop walks without a lock, so this must
  // happen before the thread runs.
  m_clients.push_back(std::move(c));
  return (int)m_clients.size() - 1;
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

std::vector<AudioDriver::Boundary> AudioDriver::Boundaries(int index)
{
  std::lock_guard<std::mutex> lock(m_boundary_mutex);
  return m_clients[(size_t)index].boundaries;
}

void AudioDriver::RunBlock(Client& c, float** in, float** out)
{
  NJClient* cl = c.client;
  // Like the plug-in's audio path: enter the engine only while logged in.
  if (cl->m_cached_status.load(std::memory_order_acquire) != 0) return;
  const int64_t pos = c.pos->load(std::memory_order_relaxed);
  // The engines of one tick share these buffers, so the previous engine's input is wiped; without
  // a generator the input is silence.
  for (int ch = 0; ch < m_inch; ch++) std::fill(in[ch], in[ch] + m_block, 0.0f);
  if (c.gen) c.gen(in, m_inch, m_block, pos);

  const int count_before = cl->m_interval_count;
  cl->AudioProc(in, m_inch, out, m_outch, m_block, m_srate, false, true, false, -1.0);
  const int count_after = cl->m_interval_count;
  if (count_after != count_before)
  {
    int ipos = 0, ilen = 0;
    cl->GetPosition(&ipos, &ilen);
    Boundary b;
    // The boundary lies ipos frames before the block's end: pos 1000, a block of 512 and ipos 112
    // give frame 1400. The tick takes the same step back from the driver's clock.
    b.frame = pos + m_block - ipos;
    b.tick = m_tick.load(std::memory_order_relaxed) + m_block - ipos;
    b.interval_count = count_after;
    b.when = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_boundary_mutex);
    c.boundaries.push_back(b);
  }
  if (c.sink) c.sink(out, m_outch, m_block, pos);
  c.pos->store(pos + m_block, std::memory_order_release);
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
  bool started = false;

  while (!m_stop.load(std::memory_order_relaxed))
  {
    if (m_speed > 0)
    {
      std::this_thread::sleep_until(next);
      // A late wake-up moves the schedule: due at 100 ms with 10 ms blocks but awake at 125, the
      // next block is due at 125, not 110.
      next = std::max(next + block_time, clock::now());
    }
    if (!started)
    {
      // The block clock starts with the first engine's first block.
      if (m_clients[0].client->m_cached_status.load(std::memory_order_acquire) != 0)
      {
        // Without pacing nothing else sleeps here, so this keeps the wait for login from spinning.
        if (m_speed <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      started = true;
    }
    const int64_t tick = m_tick.load(std::memory_order_relaxed);
    // With blocks of 512 and start_tick 1000, an engine gets its first turn at tick 1024. The
    // clock moves on only after this loop, so the engines share one tick value.
    for (Client& c : m_clients)
      if (tick >= c.start_tick) RunBlock(c, inp.data(), outp.data());
    m_tick.store(tick + m_block, std::memory_order_release);
  }
}

} // namespace sorvane_test
