#pragma once

// The encoded bytes of one incoming stream on their way to its decoder.
//
// One producer (the session thread, writing what the server sends or what a
// file reader reads) and one consumer (the session thread while priming,
// then the audio thread after the hand-off). The buffer keeps the whole
// stream: it grows in fixed segments on the producer's side, so the audio
// thread never allocates, and a long lossless interval is never cut short.
// Segment storage is bounded per stream and process-wide; what does not fit
// is dropped and counted.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class alignas(64) DecodeMediaBuffer
{
public:
  static constexpr int kSegmentBytes = 64 * 1024;
  // Segments a recycled buffer keeps (about 1 MiB), so steady streams reuse memory.
  static constexpr int kKeepSegments = 16;
  // The largest stream accepted: a whole interval of well over a minute of
  // 48 kHz stereo lossless audio (about 190 KB/s at worst).
  static constexpr int64_t kMaxStreamBytes = 64ll * 1024 * 1024;
  static constexpr int kMaxSegments = (int)(kMaxStreamBytes / kSegmentBytes);
  // Segment memory of all buffers together, so a server cannot exhaust memory.
  static constexpr int64_t kMaxTotalBytes = 1024ll * 1024 * 1024;
  // Unit in which dropped bytes are counted.
  static constexpr int kDropUnit = 4096;
  // Owners sharing the budget: the 64 peer slots, and one for every user
  // without a slot. A buffer without an owner (-1) is bounded by the total only.
  static constexpr int kShareOwners = 65;
  static constexpr int kNoSlotOwner = kShareOwners - 1;

  DecodeMediaBuffer() = default;
  ~DecodeMediaBuffer();
  DecodeMediaBuffer(const DecodeMediaBuffer&) = delete;
  DecodeMediaBuffer& operator=(const DecodeMediaBuffer&) = delete;

  // Producer: appends len bytes, growing as needed. Returns the bytes
  // stored; the rest (over a limit, or out of memory) is dropped and counted.
  int Write(const void* data, int len);
  // Consumer: copies up to len unread bytes; 0 when nothing is waiting.
  int Read(void* dest, int len);

  // Producer side totals.
  int64_t BytesWritten() const { return m_bytes_written.load(std::memory_order_acquire); }
  int64_t WriteDrops() const { return m_write_drops.load(std::memory_order_relaxed); }
  // Consumer side position.
  int64_t BytesRead() const { return m_read_pos; }
  int64_t Unread() const { return BytesWritten() - m_read_pos; }
  int SegmentsHeld() const { return m_nsegs; }

  // Back to the empty state, keeping at most `keep` segments (session thread,
  // only when nobody reads the buffer). Clears the owner and the refusal.
  void Reset(int keep);

  // Producer, before the first write: whose share the stream's bytes count in.
  // Each owner has a reserve nobody else can take (budget / 128) and may
  // borrow beyond it from the rest of the budget, but never more than half
  // of that rest, so one peer cannot starve the others.
  void SetOwner(int owner);
  static int64_t OwnerBytes(int owner);
  static int64_t OwnerLimitBytes(); // the reserve plus the most one owner may borrow

  // Consumer: its decoder refused the stream, it reads no more. The producer
  // then frees the segments and stores nothing further.
  void Refuse() { m_refused.store(true, std::memory_order_release); }
  bool Refused() const { return m_refused.load(std::memory_order_acquire); }

  std::atomic<int32_t> m_refcnt{1};

  // Chunks (kDropUnit bytes) dropped by every buffer together.
  static std::atomic<int64_t> s_total_write_drops;
  // Segment bytes currently allocated by every buffer together, and the
  // most they may take (kMaxTotalBytes unless changed).
  static std::atomic<int64_t> s_total_bytes;
  static std::atomic<int64_t> s_total_budget;

private:
  void CountDrop(int64_t bytes);
  bool ChargeSegment();   // false: over the owner's share
  void UnchargeAll();
  void FreeAllSegments(); // producer, after a refusal

  static std::atomic<int64_t> s_owner_bytes[kShareOwners];

  // Producer line: published length of the stream.
  alignas(64) std::atomic<int64_t> m_bytes_written{0};
  std::atomic<int64_t> m_write_drops{0};
  int m_nsegs = 0; // producer only (and Reset)
  int m_owner = -1;
  int m_charged = 0; // segments counted in the owner's share
  std::atomic<bool> m_refused{false};

  // Consumer line.
  alignas(64) int64_t m_read_pos = 0;

  // Segment i holds bytes [i * kSegmentBytes, (i + 1) * kSegmentBytes). A
  // segment pointer is stored before the length that covers it is
  // published, so the consumer only looks at segments it may read.
  alignas(64) char* m_segs[kMaxSegments] = {};
};

void DecodeMediaBuffer_AddRef(DecodeMediaBuffer* buf);
// Drops one reference; the last one returns the buffer to the pool.
void DecodeMediaBuffer_ReleaseRef(DecodeMediaBuffer* buf);

// Process-wide recycling of decode buffers (session thread).
class DecodeMediaBufferPool
{
public:
  static constexpr int kMaxFree = 64;

  // A buffer with reference count 1, empty, counters zeroed; null only when
  // out of memory.
  static DecodeMediaBuffer* acquire();
  // Called by whoever dropped the last reference; null does nothing.
  static void release(DecodeMediaBuffer* buf);
  static int freeCount();

private:
  static std::vector<DecodeMediaBuffer*>& free_list();
  static std::mutex& mtx();
};
