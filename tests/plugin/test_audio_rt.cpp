// The audio path must be real-time safe: in steady state processBlock takes
// no lock and allocates nothing, connected with remote channels playing,
// during a listen-only visit and not connected. This executable replaces
// the global allocation functions and the pthread mutex entry points and
// counts every call made on the host's audio thread inside processBlock,
// while the session side runs on another thread as in the plug-in.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "tests/plugin/audio_path_util.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RT_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RT_SANITIZED 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RT_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define RT_TSAN 1
#endif

#ifdef RT_SANITIZED
#include <sanitizer/allocator_interface.h>
#endif

namespace
{

thread_local bool t_watched = false;
std::atomic<long> g_allocs{0};
std::atomic<long> g_frees{0};
std::atomic<long> g_locks{0};

inline void countAlloc()
{
  if (t_watched) g_allocs.fetch_add(1, std::memory_order_relaxed);
}
inline void countFree()
{
  if (t_watched) g_frees.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

#ifdef RT_SANITIZED
// The sanitizer owns malloc; its hooks see every allocation, operator new included.
namespace
{
void rtMallocHook(const volatile void*, size_t) { countAlloc(); }
void rtFreeHook(const volatile void*) { countFree(); }
struct InstallHooks
{
  InstallHooks() { __sanitizer_install_malloc_and_free_hooks(rtMallocHook, rtFreeHook); }
} g_install_hooks;
} // namespace
#else
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n)
{
  countAlloc();
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b)
{
  countAlloc();
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n)
{
  countAlloc();
  return __libc_realloc(p, n);
}
void free(void* p)
{
  if (p) countFree();
  __libc_free(p);
}
void* memalign(size_t a, size_t n)
{
  countAlloc();
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n)
{
  countAlloc();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n)
{
  countAlloc();
  void* p = __libc_memalign(a, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}

// Global operator new/delete, counted on their own as well.
void* operator new(size_t n)
{
  countAlloc();
  if (void* p = __libc_malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
  countAlloc();
  return __libc_malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(size_t n, std::align_val_t a)
{
  countAlloc();
  if (void* p = __libc_memalign((size_t)a, n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
  countAlloc();
  return __libc_memalign((size_t)a, n ? n : 1);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept { return operator new(n, a, t); }
void operator delete(void* p) noexcept
{
  if (p) countFree();
  __libc_free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
#endif

#ifndef RT_TSAN
// Every mutex the engine uses (WDL_Mutex over std::recursive_mutex, the
// decode-buffer pool's std::mutex) comes down to these.
namespace
{
using LockFn = int (*)(pthread_mutex_t*);
using RwFn = int (*)(pthread_rwlock_t*);
template <class F>
F realFn(const char* name)
{
  return (F)dlsym(RTLD_NEXT, name);
}
} // namespace

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* m)
{
  static LockFn real = realFn<LockFn>("pthread_mutex_lock");
  if (t_watched) g_locks.fetch_add(1, std::memory_order_relaxed);
  return real(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m)
{
  static LockFn real = realFn<LockFn>("pthread_mutex_trylock");
  if (t_watched) g_locks.fetch_add(1, std::memory_order_relaxed);
  return real(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l)
{
  static RwFn real = realFn<RwFn>("pthread_rwlock_rdlock");
  if (t_watched) g_locks.fetch_add(1, std::memory_order_relaxed);
  return real(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l)
{
  static RwFn real = realFn<RwFn>("pthread_rwlock_wrlock");
  if (t_watched) g_locks.fetch_add(1, std::memory_order_relaxed);
  return real(l);
}
}
#define RT_COUNTS_LOCKS 1
#endif

namespace
{

using audiopath::Room;

[[maybe_unused]] ::testing::Environment* const g_juce =
  ::testing::AddGlobalTestEnvironment(new audiopath::JuceEnvironment);

struct Counts
{
  long allocs, frees, locks;
};
Counts snapshot() { return {g_allocs.load(), g_frees.load(), g_locks.load()}; }

// A host transport that plays on, block after block.
struct PlayingHead : juce::AudioPlayHead
{
  std::atomic<double> ppq{0.0};
  juce::Optional<PositionInfo> getPosition() const override
  {
    PositionInfo info;
    info.setIsPlaying(true);
    info.setBpm(240.0);
    info.setPpqPosition(ppq.load());
    info.setPpqPositionOfLastBarStart(std::floor(ppq.load() / 4.0) * 4.0);
    info.setTimeSignature(juce::AudioPlayHead::TimeSignature{4, 4});
    return info;
  }
};

enum class Mode
{
  Connected,
  Listening,
  NotConnected
};

struct RtCase
{
  const char* name;
  Mode mode;
  int block;
};

void PrintTo(const RtCase& c, std::ostream* os) { *os << c.name; }

class AudioPathRealtimeThreadTest : public ::testing::TestWithParam<RtCase>
{
};

// The host's audio thread runs our processBlock and, in step, the other
// musician's engine; this thread runs both session sides meanwhile.
TEST_P(AudioPathRealtimeThreadTest, ProcessBlockTakesNoLockAndAllocatesNothingInSteadyState)
{
  const RtCase& c = GetParam();
  constexpr int kInterval = 24000; // 240 BPM, 2 beats
  constexpr int kWarmIntervals = 3;
  constexpr int kWatchIntervals = 5;
  Room room(240, 2, c.block);
  LarkspanJuceProcessor& p = *room.proc;
  PlayingHead head;
  p.setPlayHead(&head);
  p.drumMachine.playing = true; // keeps the offline clock running
  p.dawSyncState = 1;           // armed: the first playing block aligns
  if (c.mode != Mode::NotConnected)
  {
    p.prelistenActive = c.mode == Mode::Listening;
    ASSERT_TRUE(room.connect(c.mode == Mode::Connected, NJ_CODEC_VORBIS));
    // The room plays FLAC: libvorbis grows the block storage of every new
    // stream while decoding it, inside the decoder, which the engine allows
    // and which would hide what this test looks for.
    ASSERT_TRUE(room.addMusician(
      [](int64_t n, int ch) { return 0.3f * (float)std::sin(0.01 * (double)n + ch) + audiopath::frameValue(n, ch) * 0.05f; },
      NJ_CODEC_FLAC));
    // A second remote channel, mono, from the same musician.
    room.other->SetLocalChannelInfo(1, "Ch2", true, 1, true, 64, true, true, true, 0);
    room.other->NotifyServerOfChannelChange();
  }

  std::atomic<bool> done{false};
  Counts from{}, to{};
  long watchedBlocks = 0, loudBlocks = 0;
  const long warmBlocks = (long)kWarmIntervals * kInterval / c.block;
  const long totalBlocks = warmBlocks + (long)kWatchIntervals * kInterval / c.block;

  std::thread audio([&] {
    juce::AudioBuffer<float> buffer(2, c.block);
    juce::MidiBuffer midi;
    int64_t frame = 0;
    for (long k = 0; k < totalBlocks; ++k)
    {
      for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < c.block; ++i) buffer.setSample(ch, i, 0.1f * (float)std::sin(0.003 * (double)(frame + i)));
      if (k == warmBlocks) from = snapshot();
      t_watched = k >= warmBlocks;
      p.processBlock(buffer, midi);
      t_watched = false;
      frame += c.block;
      head.ppq = head.ppq.load() + (double)c.block / audiopath::kRate * 4.0;
      room.runOther();
      if (k >= warmBlocks)
      {
        ++watchedBlocks;
        if (std::fabs(buffer.getSample(0, c.block / 2)) > 1e-4f) ++loudBlocks;
      }
      // About four times real time: the room's streams have time to travel.
      std::this_thread::sleep_for(std::chrono::microseconds(c.block * 1000000LL / audiopath::kRate / 4));
    }
    to = snapshot();
    done.store(true, std::memory_order_release);
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
  {
    room.pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  audio.join();
  p.setPlayHead(nullptr);
  ASSERT_TRUE(done.load());

  EXPECT_GT(watchedBlocks, 0);
  EXPECT_GT(loudBlocks, watchedBlocks * 9 / 10) << "something was playing";
  EXPECT_EQ(to.allocs - from.allocs, 0) << "allocations on the audio thread";
  EXPECT_EQ(to.frees - from.frees, 0) << "frees on the audio thread";
#ifdef RT_COUNTS_LOCKS
  EXPECT_EQ(to.locks - from.locks, 0) << "mutex locks on the audio thread";
#endif
  if (c.mode != Mode::NotConnected)
  {
    EXPECT_EQ(p.dawSyncState.load(), 2) << "aligned with the host on the way";
    EXPECT_EQ(room.engine().bq_drops.load(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
  Modes, AudioPathRealtimeThreadTest,
  ::testing::Values(RtCase{"ConnectedWithRemoteChannels", Mode::Connected, 512},
                    RtCase{"ConnectedSmallBlocks", Mode::Connected, 64},
                    RtCase{"ConnectedLongHostBlocks", Mode::Connected, 4096},
                    RtCase{"ListenOnlyVisit", Mode::Listening, 512},
                    RtCase{"NotConnected", Mode::NotConnected, 512}),
  [](const ::testing::TestParamInfo<RtCase>& i) { return std::string(i.param.name); });

} // namespace
