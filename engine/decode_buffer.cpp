/*
 * Keeps an encoded stream in fixed segments that one thread appends and another reads, while
 * counting the memory per owner and for the process. Write charges and allocates segments as the
 * stream reaches them, then publishes the new length; Read copies no further than that length.
 * When the last reference goes, the pool trims the buffer and parks it for a later acquire. Reset
 * clears the owner, so SetOwner has to be called again for each new stream.
 */
#include "engine/decode_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

std::atomic<int64_t> DecodeMediaBuffer::s_total_write_drops{0};
std::atomic<int64_t> DecodeMediaBuffer::s_total_bytes{0};
std::atomic<int64_t> DecodeMediaBuffer::s_total_budget{DecodeMediaBuffer::kMaxTotalBytes};
std::atomic<int64_t> DecodeMediaBuffer::s_owner_bytes[DecodeMediaBuffer::kShareOwners] = {};

namespace
{
constexpr int64_t kReserveDivisor = 128;

int64_t reserveFor(int64_t budget) { return budget / kReserveDivisor; }
// What is left once every owner's reserve is set aside; one owner may
// borrow at most half of it.
int64_t sharedFor(int64_t budget)
{
  // With the default budget of 1 GiB a reserve is 8 MiB; 65 of them take 520 MiB, which leaves 504
  // MiB to share.
  const int64_t s = budget - reserveFor(budget) * DecodeMediaBuffer::kShareOwners;
  return s > 0 ? s : 0;
}
int64_t borrowed(int64_t used, int64_t reserve) { return used > reserve ? used - reserve : 0; }
} // namespace

int64_t DecodeMediaBuffer::OwnerLimitBytes()
{
  const int64_t b = s_total_budget.load(std::memory_order_relaxed);
  // By default 8 MiB plus half of 504 MiB, so 260 MiB.
  return reserveFor(b) + sharedFor(b) / 2;
}

int64_t DecodeMediaBuffer::OwnerBytes(int owner)
{
  if (owner < 0 || owner >= kShareOwners) return 0;
  return s_owner_bytes[owner].load(std::memory_order_relaxed);
}

void DecodeMediaBuffer::SetOwner(int owner)
{
  // Must run before m_owner changes, so that the charges go back to the owner that carried them.
  UnchargeAll();
  m_owner = owner >= 0 && owner < kShareOwners ? owner : -1;
}

// Claims one more segment for the owner. m_owner must be a valid index, which Write ensures by
// calling this for owned streams only.
bool DecodeMediaBuffer::ChargeSegment()
{
  const int64_t budget = s_total_budget.load(std::memory_order_relaxed);
  const int64_t reserve = reserveFor(budget);
  const int64_t shared = sharedFor(budget);
  std::atomic<int64_t>& mine = s_owner_bytes[m_owner];
  // Adds first and checks afterwards, so owners charging at the same time see each other's claims;
  // a refusal takes the claim back.
  const int64_t after = mine.fetch_add(kSegmentBytes, std::memory_order_relaxed) + kSegmentBytes;
  if (after > reserve)
  {
    // Borrowing: within this owner's half of the rest, and within what all
    // borrowers together may take. (Engines in other threads may race past
    // by a segment; the bound stays.)
    int64_t total = 0;
    // The sum already includes the segment just claimed. Usage within a reserve adds nothing to
    // it.
    for (int i = 0; i < kShareOwners; i++) total += borrowed(s_owner_bytes[i].load(std::memory_order_relaxed), reserve);
    if (after - reserve > shared / 2 || total > shared)
    {
      mine.fetch_sub(kSegmentBytes, std::memory_order_relaxed);
      return false;
    }
  }
  m_charged++;
  return true;
}

void DecodeMediaBuffer::UnchargeAll()
{
  if (m_owner >= 0 && m_charged > 0)
    s_owner_bytes[m_owner].fetch_sub((int64_t)m_charged * kSegmentBytes, std::memory_order_relaxed);
  m_charged = 0;
}

void DecodeMediaBuffer::FreeAllSegments()
{
  // Clears the storage but not the published length or the read position, so the consumer must not
  // call Read once it has refused the stream.
  for (int i = 0; i < m_nsegs && i < kMaxSegments; i++)
  {
    free(m_segs[i]);
    m_segs[i] = nullptr;
    s_total_bytes.fetch_sub(kSegmentBytes, std::memory_order_relaxed);
  }
  m_nsegs = 0;
  UnchargeAll();
}

DecodeMediaBuffer::~DecodeMediaBuffer() { Reset(0); }

void DecodeMediaBuffer::CountDrop(int64_t bytes)
{
  // Rounds up, so even one dropped byte counts: 4096 bytes make 1 unit, 4097 make 2.
  const int64_t units = (bytes + kDropUnit - 1) / kDropUnit;
  m_write_drops.fetch_add(units, std::memory_order_relaxed);
  s_total_write_drops.fetch_add(units, std::memory_order_relaxed);
}

int DecodeMediaBuffer::Write(const void* data, int len)
{
  if (!data || len <= 0) return 0;
  // Pairs with the release store in Refuse: the consumer's last reads are finished before the
  // segments are freed.
  if (m_refused.load(std::memory_order_acquire))
  {
    // Nobody will read this stream again: give its memory back, keep nothing.
    if (m_nsegs > 0) FreeAllSegments();
    return 0;
  }
  // Relaxed is enough, as the producer is the one that advances this value.
  const int64_t start = m_bytes_written.load(std::memory_order_relaxed);
  const char* src = static_cast<const char*>(data);
  int stored = 0;
  while (stored < len)
  {
    const int64_t pos = start + stored;
    // Also keeps seg below kMaxSegments, the size of m_segs.
    if (pos >= kMaxStreamBytes) break;
    // Position 70000 falls in segment 1 at offset 4464.
    const int seg = (int)(pos / kSegmentBytes);
    const int off = (int)(pos % kSegmentBytes);
    // An owned stream counts every segment it fills in its owner's share
    // (kept segments of a recycled buffer too); the share bounds it.
    const bool owned = m_owner >= 0;
    // Segments fill in order and are charged one at a time, so seg equals m_charged exactly when
    // the stream enters a segment it has not paid for.
    if (owned && seg >= m_charged && !ChargeSegment()) break;
    if (!m_segs[seg])
    {
      // Grow here, on the producer's thread; the reader never allocates.
      const int64_t total = s_total_bytes.fetch_add(kSegmentBytes, std::memory_order_relaxed) + kSegmentBytes;
      // The process total limits unowned streams only; an owned one has already passed its share
      // check.
      char* p = (!owned && total > s_total_budget.load(std::memory_order_relaxed))
                  ? nullptr
                  : static_cast<char*>(malloc(kSegmentBytes));
      if (!p)
      {
        s_total_bytes.fetch_sub(kSegmentBytes, std::memory_order_relaxed);
        break;
      }
      m_segs[seg] = p;
      m_nsegs++;
    }
    // Stops at the segment's end; the loop carries the rest into the next one.
    int n = kSegmentBytes - off;
    if (n > len - stored) n = len - stored;
    memcpy(m_segs[seg] + off, src + stored, (size_t)n);
    stored += n;
  }
  // Published after the copy, so a reader that sees the new length also sees the bytes and segment
  // pointers behind it. A partial write publishes the part that was stored.
  if (stored > 0) m_bytes_written.store(start + stored, std::memory_order_release);
  if (stored < len) CountDrop(len - stored);
  return stored;
}

int DecodeMediaBuffer::Read(void* dest, int len)
{
  if (!dest || len <= 0) return 0;
  // The acquire load makes everything up to this length readable without a lock.
  const int64_t avail = m_bytes_written.load(std::memory_order_acquire) - m_read_pos;
  // Compared in 64 bits; the cast happens only when the value is below len and so fits an int.
  int want = avail < len ? (int)avail : len;
  char* out = static_cast<char*>(dest);
  int done = 0;
  while (done < want)
  {
    const int64_t pos = m_read_pos + done;
    const int seg = (int)(pos / kSegmentBytes);
    const int off = (int)(pos % kSegmentBytes);
    int n = kSegmentBytes - off;
    if (n > want - done) n = want - done;
    memcpy(out + done, m_segs[seg] + off, (size_t)n);
    done += n;
  }
  m_read_pos += done;
  return done;
}

void DecodeMediaBuffer::Reset(int keep)
{
  if (keep < 0) keep = 0;
  // Segments are allocated from the front without gaps, so those to free lie between keep and
  // m_nsegs.
  for (int i = keep; i < kMaxSegments && i < m_nsegs; i++)
  {
    free(m_segs[i]);
    m_segs[i] = nullptr;
    s_total_bytes.fetch_sub(kSegmentBytes, std::memory_order_relaxed);
  }
  if (m_nsegs > keep) m_nsegs = keep;
  // Kept segments stay in s_total_bytes but leave the owner's share; the next owner is charged as
  // its stream refills them. This has to precede clearing m_owner, which UnchargeAll needs.
  UnchargeAll();
  m_owner = -1;
  m_refused.store(false, std::memory_order_relaxed);
  m_bytes_written.store(0, std::memory_order_relaxed);
  m_write_drops.store(0, std::memory_order_relaxed);
  m_read_pos = 0;
  m_refcnt.store(1, std::memory_order_relaxed);
}

void DecodeMediaBuffer_AddRef(DecodeMediaBuffer* buf)
{
  if (buf) buf->m_refcnt.fetch_add(1, std::memory_order_relaxed);
}

void DecodeMediaBuffer_ReleaseRef(DecodeMediaBuffer* buf)
{
  if (!buf) return;
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes the other holders' work visible before the buffer is reset.
  if (buf->m_refcnt.fetch_sub(1, std::memory_order_acq_rel) == 1) DecodeMediaBufferPool::release(buf);
}

// ---------------------------------------------------------------- pool

std::vector<DecodeMediaBuffer*>& DecodeMediaBufferPool::free_list()
{
  // Never destroyed: buffers parked here stay reachable until the process ends.
  static auto* list = new std::vector<DecodeMediaBuffer*>();
  return *list;
}

std::mutex& DecodeMediaBufferPool::mtx()
{
  static std::mutex m;
  return m;
}

DecodeMediaBuffer* DecodeMediaBufferPool::acquire()
{
  DecodeMediaBuffer* b = nullptr;
  {
    std::lock_guard<std::mutex> lock(mtx());
    auto& list = free_list();
    if (!list.empty())
    {
      b = list.back();
      list.pop_back();
    }
  }
  if (b)
  {
    b->Reset(DecodeMediaBuffer::kKeepSegments);
    return b;
  }
  // A fresh buffer is allocated outside the lock; nothrow turns a failure into null.
  return new (std::nothrow) DecodeMediaBuffer();
}

void DecodeMediaBufferPool::release(DecodeMediaBuffer* buf)
{
  if (!buf) return;
  // Trim before parking it: the pool keeps about 1 MiB per buffer at most.
  buf->Reset(DecodeMediaBuffer::kKeepSegments);
  {
    std::lock_guard<std::mutex> lock(mtx());
    auto& list = free_list();
    if ((int)list.size() < kMaxFree)
    {
      list.push_back(buf);
      return;
    }
  }
  // Reached when the pool is full, after the lock is released; the destructor frees the segments
  // that were kept.
  delete buf;
}

int DecodeMediaBufferPool::freeCount()
{
  std::lock_guard<std::mutex> lock(mtx());
  return (int)free_list().size();
}
